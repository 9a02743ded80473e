#include "common/util/small_blocks.h"

#include <array>
#include <cstdint>
#include <new>
#include <utility>

#include "common/util/block_pool.h"

namespace {

// Powers of two: a name map's block is a multiple of 40 bytes and a compact list's one of 8, so
// finer classes would fit some better and others no better, and every class used holds a chunk.
constexpr size_t kClassSizes[] = {16, 32, 64, 128, 256, 512, kPVSmallBlockMax};
constexpr size_t kNbClasses = std::size(kClassSizes);

template <size_t size>
struct alignas(alignof(std::max_align_t)) sized_block_t {
  unsigned char bytes[size];
};

template <size_t size>
void* take_block() {
  return pv_cached_pooled_new<sized_block_t<size>>(size);
}

template <size_t size>
void give_block(void* block) noexcept {
  pv_cached_pooled_delete<sized_block_t<size>>(block, size);
}

template <size_t... index>
constexpr auto take_table(std::index_sequence<index...>) {
  return std::array<void* (*)(), kNbClasses>{&take_block<kClassSizes[index]>...};
}

template <size_t... index>
constexpr auto give_table(std::index_sequence<index...>) {
  return std::array<void (*)(void*) noexcept, kNbClasses>{&give_block<kClassSizes[index]>...};
}

constexpr auto kTake = take_table(std::make_index_sequence<kNbClasses>());
constexpr auto kGive = give_table(std::make_index_sequence<kNbClasses>());

// The class of a request of 1 to kPVSmallBlockMax bytes.
inline size_t class_of(size_t bytes) {
  if (bytes <= kClassSizes[0]) return 0;
  return static_cast<size_t>(64 - __builtin_clzll(static_cast<unsigned long long>(bytes - 1))) - 4;
}

static_assert(kClassSizes[0] == 16 && kClassSizes[kNbClasses - 1] == size_t{16} << (kNbClasses - 1));

}  // namespace

void* pv_small_block_new(size_t bytes) {
  if (bytes > kPVSmallBlockMax) return ::operator new(bytes);
  return kTake[class_of(bytes)]();
}

void pv_small_block_delete(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes > kPVSmallBlockMax) {
    ::operator delete(block);
    return;
  }
  kGive[class_of(bytes)](block);
}
