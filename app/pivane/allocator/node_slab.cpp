#include "node_slab.h"

#include <sys/mman.h>

namespace pivane {
namespace slab_detail {
namespace {

constexpr unsigned kChunkShift = 16;
constexpr uintptr_t kChunkBytes = uintptr_t{1} << kChunkShift;
constexpr uintptr_t kChunkBlocks = kChunkBytes / kSlabBlockBytes;
constexpr uint32_t kNoChunk = UINT32_MAX;

// What the owner knows of a chunk that is not at hand: the blocks released into it, how many
// are in use, and its place on the list of chunks that blocks came back to.
struct chunk_t {
  free_block_t* free;
  uint32_t used;
  uint32_t next_listed;
  bool listed;
};

// The owner's bookkeeping: one entry per chunk of the range (zeroed pages, taken when touched).
chunk_t* chunks = nullptr;
uint32_t nb_chunks = 0;
uint32_t nb_chunks_cut = 0;
uint32_t chunk_at_hand = kNoChunk;
uint32_t first_listed = kNoChunk;

// Blocks that other threads released, for the owner to take in.
std::atomic<free_block_t*> foreign_blocks{nullptr};

uintptr_t chunk_start(uint32_t index) {
  return range_begin.load(std::memory_order_relaxed) + (uintptr_t{index} << kChunkShift);
}

// Makes a chunk the one at hand, and takes its first block: from its start again when none of
// its blocks is in use, else from the blocks released into it.
void* take_chunk(uint32_t index) {
  chunk_at_hand = index;
  chunk_t& chunk = chunks[index];
  free_block_t* released = chunk.free;
  chunk.free = nullptr;
  current.used = chunk.used + 1;
  if (chunk.used == 0) {
    const uintptr_t start = chunk_start(index);
    current.free = nullptr;
    current.next = start + kSlabBlockBytes;
    current.end = start + kChunkBlocks * kSlabBlockBytes;
    return reinterpret_cast<void*>(start);
  }
  current.free = released->next;
  return released;
}

}  // namespace

void give_own(void* block, uintptr_t offset) noexcept {
  const auto index = static_cast<uint32_t>(offset >> kChunkShift);
  chunk_t& chunk = chunks[index];
  auto* released = static_cast<free_block_t*>(block);
  released->next = chunk.free;
  chunk.free = released;
  if (index == chunk_at_hand) {
    --current.used;
    return;
  }
  --chunk.used;
  if (!chunk.listed) {
    chunk.listed = true;
    chunk.next_listed = first_listed;
    first_listed = index;
  }
}

void give_foreign(void* block) noexcept {
  auto* released = static_cast<free_block_t*>(block);
  released->next = foreign_blocks.load(std::memory_order_relaxed);
  while (!foreign_blocks.compare_exchange_weak(released->next, released, std::memory_order_release,
                                               std::memory_order_relaxed)) {
  }
}

void* take_from_next_chunk() noexcept {
  for (free_block_t* block = foreign_blocks.exchange(nullptr, std::memory_order_acquire); block != nullptr;) {
    free_block_t* next = block->next;
    give_own(block, reinterpret_cast<uintptr_t>(block) - range_begin.load(std::memory_order_relaxed));
    block = next;
  }
  if (chunk_at_hand != kNoChunk) {
    // Blocks released into the chunk at hand while it was being cut come first; with none of
    // its blocks in use, it is cut again.
    chunk_t& chunk = chunks[chunk_at_hand];
    chunk.used = current.used;
    if (chunk.free != nullptr || current.used == 0) return take_chunk(chunk_at_hand);
  }
  if (first_listed != kNoChunk) {
    const uint32_t index = first_listed;
    first_listed = chunks[index].next_listed;
    chunks[index].listed = false;
    return take_chunk(index);
  }
  if (nb_chunks_cut == nb_chunks) return nullptr;
  return take_chunk(nb_chunks_cut++);
}

}  // namespace slab_detail

bool start_node_slab(void* range, size_t bytes) noexcept {
  using namespace slab_detail;
  if (range_bytes.load(std::memory_order_relaxed) != 0) return false;
  const size_t count = bytes >> kChunkShift;
  if (count == 0 || count >= kNoChunk) return false;
  void* table = mmap(nullptr, count * sizeof(chunk_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  if (table == MAP_FAILED) return false;
  chunks = static_cast<chunk_t*>(table);
  nb_chunks = static_cast<uint32_t>(count);
  owner = true;
  range_begin.store(reinterpret_cast<uintptr_t>(range), std::memory_order_relaxed);
  range_bytes.store(count << kChunkShift, std::memory_order_release);
  return true;
}

}  // namespace pivane
