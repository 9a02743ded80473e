#pragma once

// A standard allocator for the node containers that come and go by the million with a kernel:
// its instructions' register-operand sets and live register sets, its blocks' dominator and
// live register sets and define/use records, made by its decode and analyses and freed together
// with it. From the heap their nodes were most of the analyses' cost (malloc and free of one
// node at a time). Single nodes come from the transient block pools through the per-thread
// cache, as decoded instructions and operands do (block_pool.h); a request for more than one
// object goes to the heap.

#include <cstddef>
#include <functional>
#include <set>

#include "common/util/block_pool.h"
#include "common/util/policy_allocator.h"

struct pv_single_object_rule_t {
  template <typename T>
  static bool pools(size_t count) {
    return count == 1;
  }
  template <typename T>
  static void* take(size_t) {
    return pv_cached_pooled_new<T>(sizeof(T));
  }
  template <typename T>
  static void give(void* block, size_t) noexcept {
    pv_cached_pooled_delete<T>(block, sizeof(T));
  }
};

template <typename T>
using pv_pool_allocator_t = pv_policy_allocator_t<T, pv_single_object_rule_t>;

// An ordered set whose nodes come from the pools.
template <typename K>
using pv_pooled_set_t = std::set<K, std::less<K>, pv_pool_allocator_t<K>>;
