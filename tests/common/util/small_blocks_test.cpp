// Small blocks by size class: every request gets room for what it asked, a block can be written
// whole and is given back under any size of its class, and the requests beyond the classes go to
// the heap; a vector over the allocator grows through the classes and past them.

#include "common/util/small_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(SmallBlocks, EveryRequestGetsAWholeAlignedBlockOfItsRoom) {
  // Sizes at and around every class edge, zero and the first beyond the classes.
  std::vector<size_t> sizes = {0, 1, kPVSmallBlockMax, kPVSmallBlockMax + 1, 3 * kPVSmallBlockMax};
  for (size_t edge = 16; edge <= kPVSmallBlockMax; edge *= 2) {
    for (size_t size : {edge - 1, edge, edge + 1}) sizes.push_back(size);
  }
  std::vector<std::pair<uint8_t*, size_t>> blocks;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t room = pv_small_block_room(sizes[i]);
    EXPECT_GE(room, sizes[i]);
    EXPECT_GE(room, 16u);
    if (sizes[i] > kPVSmallBlockMax) {
      EXPECT_EQ(room, sizes[i]);
    }
    // Two blocks each, filled whole, must not overlap.
    for (int copy = 0; copy < 2; ++copy) {
      auto* block = static_cast<uint8_t*>(pv_small_block_new(sizes[i]));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
      std::memset(block, static_cast<int>(blocks.size()), room);
      blocks.emplace_back(block, room);
    }
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    const auto [block, room] = blocks[b];
    for (size_t i = 0; i < room; ++i) ASSERT_EQ(block[i], static_cast<uint8_t>(b)) << "block " << b;
    // Given back under its room rather than the size asked for: both name the same class.
    pv_small_block_delete(block, room);
  }
  pv_small_block_delete(nullptr, 8);
}

TEST(SmallBlocks, AVectorGrowsThroughTheClassesAndBeyond) {
  std::vector<std::pair<std::string, int>, pv_small_block_allocator_t<std::pair<std::string, int>>> entries;
  for (int i = 0; i < 200; ++i) entries.emplace_back("entry number " + std::to_string(i), i);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(entries[i].first, "entry number " + std::to_string(i));
    EXPECT_EQ(entries[i].second, i);
  }
  entries.shrink_to_fit();
  entries.resize(3);
  entries.shrink_to_fit();
  EXPECT_EQ(entries.back().second, 2);
}

}  // namespace
