#pragma once

// Heap blocks of a few bytes to a kilobyte for the containers that a decoded instruction is made
// of: the blocks of its compact lists (sub-operands, constraints) and of its name maps (operands,
// modifiers, constraints by name). A decoded word made half a dozen of them in as many sizes, and
// a kernel releases all of them together: from the heap they cost more than the objects they
// belong to, and glibc spent its time merging and splitting the freed chunks of mixed sizes.
// A request is rounded up to one of a few size classes, each served by the per-thread cache of
// a transient pool (block_pool.h); a larger one goes to the heap. The size given back must be the
// size asked for.

#include <cstddef>

#include "common/util/policy_allocator.h"

// The largest request the size classes serve.
inline constexpr size_t kPVSmallBlockMax = 1024;

// The bytes a request of bytes is given: its class's size, or bytes itself beyond the classes.
inline size_t pv_small_block_room(size_t bytes) {
  if (bytes <= 16) return 16;
  if (bytes > kPVSmallBlockMax) return bytes;
  return size_t{1} << (64 - __builtin_clzll(static_cast<unsigned long long>(bytes - 1)));
}

// A block of at least bytes bytes, aligned for any object; throws std::bad_alloc. Zero bytes
// give a block of the smallest class.
void* pv_small_block_new(size_t bytes);
// Gives back a block of pv_small_block_new(bytes), or of any request of the same room (null is
// ignored).
void pv_small_block_delete(void* block, size_t bytes) noexcept;

// The rule of a standard allocator over them, for vectors: the requests the classes serve.
struct pv_small_block_rule_t {
  template <typename T>
  static bool pools(size_t count) {
    return count <= kPVSmallBlockMax / sizeof(T);
  }
  template <typename T>
  static void* take(size_t count) {
    return pv_small_block_new(count * sizeof(T));
  }
  template <typename T>
  static void give(void* block, size_t count) noexcept {
    pv_small_block_delete(block, count * sizeof(T));
  }
};

template <typename T>
using pv_small_block_allocator_t = pv_policy_allocator_t<T, pv_small_block_rule_t>;
