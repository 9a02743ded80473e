// The compact list against std::vector: the same operations must leave the same elements.

#include "common/util/compact_list.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using list_t = pv_compact_list_t<int*>;

std::vector<int*> elements(const list_t& list) { return std::vector<int*>(list.begin(), list.end()); }

TEST(CompactList, EmptyListTakesOneWordAndHoldsNothing) {
  static_assert(sizeof(list_t) == sizeof(void*));
  list_t list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  list.clear();
  list.reserve(0);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.capacity(), 0u);
}

// Random pushes, inserts (single and ranges, at both ends and inside), erases, resizes and
// copies, each applied to a vector too.
TEST(CompactList, RandomOperationsMatchAVector) {
  int pool[16];
  std::mt19937 rng(7);
  list_t list;
  std::vector<int*> model;
  for (int step = 0; step < 4000; ++step) {
    int* value = &pool[rng() % 16];
    const size_t at = model.empty() ? 0 : rng() % (model.size() + 1);
    switch (rng() % 8) {
      case 0:
      case 1:
        list.push_back(value);
        model.push_back(value);
        break;
      case 2:
        list.insert(list.begin() + at, value);
        model.insert(model.begin() + static_cast<ptrdiff_t>(at), value);
        break;
      case 3: {
        const std::vector<int*> range(rng() % 4, value);
        list.insert(list.begin() + at, range.begin(), range.end());
        model.insert(model.begin() + static_cast<ptrdiff_t>(at), range.begin(), range.end());
        break;
      }
      case 4:
        if (at < model.size()) {
          list.erase(list.begin() + at);
          model.erase(model.begin() + static_cast<ptrdiff_t>(at));
        }
        break;
      case 5: {
        const size_t count = rng() % 6;
        list.resize(count, value);
        model.resize(count, value);
        break;
      }
      case 6: {
        list_t copy(list);
        list = list_t();
        list = copy;
        break;
      }
      default:
        if (!model.empty()) {
          // An element of the list itself pushed while the block may move.
          list.push_back(list.back());
          model.push_back(model.back());
        }
        break;
    }
    ASSERT_EQ(elements(list), model) << "step " << step;
  }
}

TEST(CompactList, CopiesAreIndependentAndMovesEmptyTheSource) {
  int a = 0, b = 0;
  list_t first{&a, &b};
  list_t copy = first;
  copy[0] = &b;
  EXPECT_EQ(first[0], &a);
  EXPECT_FALSE(copy == first);
  list_t moved = std::move(first);
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): a moved list is empty
  EXPECT_EQ(elements(moved), (std::vector<int*>{&a, &b}));
  EXPECT_THROW(moved.at(2), std::out_of_range);
}

}  // namespace
