#pragma once

// Heap bytes held, counted per thread. Included by one source of a benchmark program: it
// replaces the program's operator new and delete with ones that count the bytes a counting
// thread allocates and releases; other threads (the timed loops) pay nothing for it. Objects
// that come from the block pools are read from the pools.

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <set>

#include "common/memory/block_pool.h"

namespace pv_bench {

inline thread_local bool t_counting = false;
inline thread_local int64_t t_live_bytes = 0;
// The most t_live_bytes reached while counting: what an operation that gives back all it takes
// held at once. Reset it with t_live_bytes.
inline thread_local int64_t t_peak_bytes = 0;

// What the pools of the classes T... (block_pool.h) hold: their blocks in use and the chunks
// they took, which the counter sees as one allocation each. The bytes held between two readings
// are the counted bytes, less the chunks taken, plus the blocks taken.
template <typename... T>
class pool_reading_t {
 public:
  pool_reading_t() {
    std::set<pv_block_pool_t*> pools = {&pv_block_pool_of_size<sizeof(T)>()...,
                                        &pv_block_pool_of_size<sizeof(T), true>()...};
    for (pv_block_pool_t* pool : pools) {
      block_bytes += static_cast<int64_t>(pool->blocks_in_use() * pool->block_size());
      chunk_bytes += static_cast<int64_t>(pool->chunk_bytes());
    }
  }
  static int64_t held_between(const pool_reading_t& before, const pool_reading_t& after, int64_t counted) {
    return counted - (after.chunk_bytes - before.chunk_bytes) + (after.block_bytes - before.block_bytes);
  }

 private:
  int64_t block_bytes = 0;
  int64_t chunk_bytes = 0;
};

}  // namespace pv_bench

// Every form that its deletes can release is replaced: std::stable_sort takes its buffer with
// the nothrow form and gives it back with the plain sized delete, so a nothrow form left to the
// runtime (a sanitizer's, which keeps its own books) would be freed here by free(). The forms
// call malloc and free through these two, not through each other, so that the compiler sees
// every block freed as it was taken.
namespace pv_bench {

inline void* counted_allocate(size_t size) noexcept {
  void* p = malloc(size == 0 ? 1 : size);
  if (p != nullptr && t_counting) {
    t_live_bytes += static_cast<int64_t>(malloc_usable_size(p));
    if (t_live_bytes > t_peak_bytes) t_peak_bytes = t_live_bytes;
  }
  return p;
}

inline void counted_release(void* p) noexcept {
  if (p == nullptr) return;
  if (t_counting) t_live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  free(p);
}

}  // namespace pv_bench

void* operator new(size_t size, const std::nothrow_t&) noexcept { return pv_bench::counted_allocate(size); }
void* operator new(size_t size) {
  void* p = pv_bench::counted_allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { pv_bench::counted_release(p); }
void operator delete(void* p, size_t) noexcept { pv_bench::counted_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { pv_bench::counted_release(p); }
