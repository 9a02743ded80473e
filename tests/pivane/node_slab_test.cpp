// pivane's slab of 40-byte blocks: it serves the thread that started it from one range, a chunk
// at a time, takes back what any thread releases, and cuts a chunk whose blocks all came back
// again from its start. Each test runs in a process of its own (one slab per process).

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "allocator/node_slab.h"

namespace {

constexpr size_t kChunkBytes = size_t{64} << 10;
constexpr size_t kChunkBlocks = kChunkBytes / pivane::kSlabBlockBytes;

// A range of count chunks, the slab started over it on this thread.
char* started_range(size_t count) {
  void* range = mmap(nullptr, count * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(range, MAP_FAILED);
  EXPECT_TRUE(pivane::start_node_slab(range, count * kChunkBytes));
  return static_cast<char*>(range);
}

// Every block the slab serves until it refuses, in the order served.
std::vector<char*> take_all() {
  std::vector<char*> blocks;
  while (void* block = pivane::take_slab_block()) blocks.push_back(static_cast<char*>(block));
  return blocks;
}

}  // namespace

TEST(PivaneNodeSlab, ServesItsWholeRangeOnceThenRefusesAndServesWhatCameBack) {
  char* range = started_range(3);
  const std::vector<char*> blocks = take_all();
  ASSERT_EQ(blocks.size(), 3 * kChunkBlocks);
  std::set<char*> distinct;
  for (char* block : blocks) {
    ASSERT_GE(block, range);
    ASSERT_LE(block + pivane::kSlabBlockBytes, range + 3 * kChunkBytes);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    ASSERT_TRUE(distinct.insert(block).second) << "served twice";
    std::memset(block, 0xa5, pivane::kSlabBlockBytes);
  }
  EXPECT_FALSE(pivane::start_node_slab(range, 3 * kChunkBytes)) << "started twice";
  int elsewhere = 0;
  EXPECT_FALSE(pivane::give_slab_block(&elsewhere));
  for (char* block : blocks) ASSERT_TRUE(pivane::give_slab_block(block));
  const std::vector<char*> again = take_all();
  EXPECT_EQ(std::set<char*>(again.begin(), again.end()), distinct);
}

TEST(PivaneNodeSlab, AChunkWhoseBlocksAllCameBackIsCutAgainFromItsStart) {
  char* range = started_range(4);
  // Two chunks whole and a few blocks of the third.
  std::vector<char*> blocks;
  for (size_t i = 0; i < 2 * kChunkBlocks + 10; ++i) blocks.push_back(static_cast<char*>(pivane::take_slab_block()));
  // The second chunk comes back in a scattered order, the first only in part.
  for (size_t i = 0; i < kChunkBlocks; i += 2) pivane::give_slab_block(blocks[kChunkBlocks + i]);
  for (size_t i = 1; i < kChunkBlocks; i += 2) pivane::give_slab_block(blocks[kChunkBlocks + i]);
  for (size_t i = 0; i < kChunkBlocks; i += 3) pivane::give_slab_block(blocks[i]);
  // The third chunk is cut to its end, then the chunk the last block came back to (the first)
  // serves its released blocks, then the second is cut again in address order.
  for (size_t i = 10; i < kChunkBlocks; ++i) {
    ASSERT_EQ(pivane::take_slab_block(), range + 2 * kChunkBytes + i * pivane::kSlabBlockBytes);
  }
  std::set<char*> released_of_first;
  for (size_t i = 0; i < kChunkBlocks; i += 3) released_of_first.insert(blocks[i]);
  std::set<char*> served;
  for (size_t i = 0; i < released_of_first.size(); ++i) served.insert(static_cast<char*>(pivane::take_slab_block()));
  EXPECT_EQ(served, released_of_first);
  for (size_t i = 0; i < kChunkBlocks; ++i) {
    ASSERT_EQ(pivane::take_slab_block(), range + kChunkBytes + i * pivane::kSlabBlockBytes) << "block " << i;
  }
}

TEST(PivaneNodeSlab, OtherThreadsTakeNoneAndWhatTheyReleaseServesTheOwnerAgain) {
  started_range(1);
  const std::vector<char*> blocks = take_all();
  ASSERT_EQ(blocks.size(), kChunkBlocks);
  std::thread other([&] {
    EXPECT_EQ(pivane::take_slab_block(), nullptr);
    for (char* block : blocks) EXPECT_TRUE(pivane::give_slab_block(block));
  });
  other.join();
  EXPECT_EQ(take_all(), blocks) << "the chunk is cut again from its start";
}
