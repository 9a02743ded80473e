#pragma once

// A standard allocator whose blocks come from a pool where its rule says so and from the heap
// otherwise. The allocators of the project differ only in that rule: which requests a pool
// serves, and how it serves them. A rule is a type with three static member templates, for
// requests of count objects of type T:
//   template <typename T> static bool pools(size_t count);
//   template <typename T> static void* take(size_t count);                // throws std::bad_alloc
//   template <typename T> static void give(void* block, size_t count) noexcept;
// A block is given back the way it was taken, since the standard containers deallocate with the
// count they allocated with.

#include <cstddef>
#include <memory>

template <typename T, typename Rule>
class pv_policy_allocator_t {
 public:
  using value_type = T;

  pv_policy_allocator_t() noexcept = default;
  template <typename U>
  pv_policy_allocator_t(const pv_policy_allocator_t<U, Rule>&) noexcept {}  // NOLINT: rebinding converts implicitly

  T* allocate(size_t count) {
    if (Rule::template pools<T>(count)) return static_cast<T*>(Rule::template take<T>(count));
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* block, size_t count) noexcept {
    if (Rule::template pools<T>(count)) {
      Rule::template give<T>(block, count);
    } else {
      std::allocator<T>().deallocate(block, count);
    }
  }

  // Every allocator of a rule frees what any other made: the pools are the rule's, not the
  // allocator's.
  template <typename U>
  bool operator==(const pv_policy_allocator_t<U, Rule>&) const noexcept {
    return true;
  }
};
