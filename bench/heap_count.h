#pragma once

// Heap bytes held, counted per thread. Included by one source of a benchmark program: it
// replaces the program's operator new and delete with ones that count the bytes a counting
// thread allocates and releases; other threads (the timed loops) pay nothing for it.

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace pv_bench {

inline thread_local bool t_counting = false;
inline thread_local int64_t t_live_bytes = 0;

}  // namespace pv_bench

// Every form that its deletes can release is replaced: std::stable_sort takes its buffer with
// the nothrow form and gives it back with the plain sized delete, so a nothrow form left to the
// runtime (a sanitizer's, which keeps its own books) would be freed here by free(). The forms
// call malloc and free through these two, not through each other, so that the compiler sees
// every block freed as it was taken.
namespace pv_bench {

inline void* counted_allocate(size_t size) noexcept {
  void* p = malloc(size == 0 ? 1 : size);
  if (p != nullptr && t_counting) t_live_bytes += static_cast<int64_t>(malloc_usable_size(p));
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
