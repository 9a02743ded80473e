// An allocator under a rule: the requests the rule pools reach it, with the type and count the
// container asked for, also through a rebound allocator (a set's nodes); the others reach the
// heap; and each block goes back the way it came.

#include "common/util/policy_allocator.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <utility>
#include <vector>

namespace {

// Pools requests of up to two objects from the heap, keeping the blocks it has out with the
// object size and count each was taken for.
struct recording_rule_t {
  struct taken_t {
    size_t object_size;
    size_t count;
  };
  static std::map<void*, taken_t>& out() {
    static std::map<void*, taken_t> blocks;
    return blocks;
  }
  static inline size_t nb_taken = 0;

  template <typename T>
  static bool pools(size_t count) {
    return count <= 2;
  }
  template <typename T>
  static void* take(size_t count) {
    void* block = ::operator new(count * sizeof(T));
    out()[block] = {sizeof(T), count};
    ++nb_taken;
    return block;
  }
  template <typename T>
  static void give(void* block, size_t count) noexcept {
    auto it = out().find(block);
    EXPECT_NE(it, out().end()) << "a block the rule never gave out came back to it";
    if (it == out().end()) return;
    EXPECT_EQ(it->second.object_size, sizeof(T));
    EXPECT_EQ(it->second.count, count);
    out().erase(it);
    ::operator delete(block);
  }
};

template <typename T>
using recording_allocator_t = pv_policy_allocator_t<T, recording_rule_t>;

TEST(PolicyAllocator, TheRuleServesItsRequestsAndTakesBackWhatItGave) {
  recording_rule_t::nb_taken = 0;
  {
    // A set's allocator is rebound to its node type: every node is a request of one.
    std::set<int, std::less<int>, recording_allocator_t<int>> numbers;
    for (int i = 0; i < 50; ++i) numbers.insert(i);
    EXPECT_EQ(recording_rule_t::nb_taken, 50u);
    EXPECT_EQ(recording_rule_t::out().size(), 50u);
    for (auto it = recording_rule_t::out().begin(); it != recording_rule_t::out().end(); ++it) {
      EXPECT_GT(it->second.object_size, sizeof(int));
    }
    numbers.erase(7);
    EXPECT_EQ(recording_rule_t::out().size(), 49u);

    // A vector's blocks of one and two objects are the rule's, the larger ones the heap's.
    std::vector<std::pair<int, int>, recording_allocator_t<std::pair<int, int>>> pairs;
    for (int i = 0; i < 40; ++i) pairs.emplace_back(i, -i);
    EXPECT_EQ(recording_rule_t::nb_taken, 52u);
    EXPECT_EQ(recording_rule_t::out().size(), 49u);
    pairs.resize(2);
    pairs.shrink_to_fit();
    EXPECT_EQ(recording_rule_t::out().size(), 50u);
    EXPECT_EQ(pairs.back(), std::make_pair(1, -1));

    EXPECT_TRUE(recording_allocator_t<int>() == recording_allocator_t<double>());
  }
  EXPECT_TRUE(recording_rule_t::out().empty());
}

}  // namespace
