#pragma once

// A standard allocator for the node containers that come and go by the million: the live
// register sets of every instruction of a kernel, made together by its liveness and freed
// together with it. From the heap their nodes were most of the liveness's cost (malloc and free
// of one node at a time). Single nodes come from the transient block pools through the
// per-thread cache, as decoded instructions and operands do (block_pool.h); a request for more
// than one object goes to the heap.

#include <cstddef>
#include <functional>
#include <memory>
#include <set>

#include "common/util/block_pool.h"

template <typename T>
class pv_pool_allocator_t {
 public:
  using value_type = T;

  pv_pool_allocator_t() noexcept = default;
  template <typename U>
  pv_pool_allocator_t(const pv_pool_allocator_t<U>&) noexcept {}  // NOLINT: rebinding converts implicitly

  T* allocate(size_t count) {
    if (count == 1) return static_cast<T*>(pv_cached_pooled_new<T>(sizeof(T)));
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* block, size_t count) noexcept {
    if (count == 1) {
      pv_cached_pooled_delete<T>(block, sizeof(T));
    } else {
      std::allocator<T>().deallocate(block, count);
    }
  }

  // Every allocator of the family frees what any other made: the pools are per size, not per
  // allocator.
  template <typename U>
  bool operator==(const pv_pool_allocator_t<U>&) const noexcept {
    return true;
  }
};

// An ordered set whose nodes come from the pools.
template <typename K>
using pv_pooled_set_t = std::set<K, std::less<K>, pv_pool_allocator_t<K>>;
