// Pooled storage: blocks are distinct, aligned and reused once released; a class that takes its
// storage from a pool is created and deleted as before, including through a base pointer and
// for a subclass of another size.

#include "common/memory/block_pool.h"
#include "common/memory/resident_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(BlockPool, BlocksAreDistinctAlignedAndReusedAcrossChunks) {
  pv_block_pool_t pool(40);
  EXPECT_EQ(pool.block_size() % alignof(std::max_align_t), 0u);
  // Enough blocks to need several chunks.
  const size_t count = 3 * pv_block_pool_t::kChunkBytes / pool.block_size();
  std::set<uintptr_t> seen;
  std::vector<void*> blocks;
  for (size_t i = 0; i < count; ++i) {
    void* block = pool.allocate();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    std::memset(block, static_cast<int>(i), pool.block_size());
    seen.insert(reinterpret_cast<uintptr_t>(block));
    blocks.push_back(block);
  }
  EXPECT_EQ(seen.size(), count);
  // No block overlaps the next one.
  for (auto it = seen.begin(); std::next(it) != seen.end(); ++it) EXPECT_GE(*std::next(it) - *it, pool.block_size());

  pool.release(blocks[5]);
  pool.release(blocks[9]);
  pool.release(nullptr);
  const std::set<void*> reused = {pool.allocate(), pool.allocate()};
  EXPECT_EQ(reused, (std::set<void*>{blocks[5], blocks[9]}));
}

TEST(BlockPool, BlocksLargerThanAChunkTakeAChunkEach) {
  pv_block_pool_t pool(kPVHugePageBytes + 1);
  auto* first = static_cast<uint8_t*>(pool.allocate());
  auto* second = static_cast<uint8_t*>(pool.allocate());
  std::memset(first, 1, pool.block_size());
  std::memset(second, 2, pool.block_size());
  EXPECT_EQ(first[pool.block_size() - 1], 1);
  EXPECT_EQ(second[0], 2);
  EXPECT_GE(pool.chunk_bytes(), 2 * pool.block_size());
  pool.release(first);
  pool.release(second);
}

// A process-wide pool is never destroyed: chunks whose blocks were all given back must still be
// held by it (reachable, or a leak checker reports them at exit) and serve later blocks.
TEST(BlockPool, ReleasedChunksOfAProcessWidePoolStayReachable) {
  pv_block_pool_t& pool = pv_block_pool_of_size<1000>();
  const size_t in_use = pool.blocks_in_use();
  std::vector<void*> blocks(3 * pv_block_pool_t::kChunkBytes / pool.block_size());
  for (void*& block : blocks) block = pool.allocate();
  const size_t chunk_bytes = pool.chunk_bytes();
  EXPECT_GE(chunk_bytes, 3 * pv_block_pool_t::kChunkBytes);
  for (void* block : blocks) pool.release(block);
  EXPECT_EQ(pool.blocks_in_use(), in_use);
  EXPECT_EQ(pool.chunk_bytes(), chunk_bytes);
  // The same number of blocks again comes from the chunks already taken.
  for (void*& block : blocks) block = pool.allocate();
  EXPECT_EQ(pool.chunk_bytes(), chunk_bytes);
  for (void* block : blocks) pool.release(block);
}

TEST(BlockPool, ThreadsAllocateAndReleaseWithoutSharingABlock) {
  pv_block_pool_t pool(64);
  auto work = [&pool](uint8_t mark) {
    for (int round = 0; round < 200; ++round) {
      std::vector<uint8_t*> mine;
      for (int i = 0; i < 50; ++i) {
        auto* block = static_cast<uint8_t*>(pool.allocate());
        std::memset(block, mark, 64);
        mine.push_back(block);
      }
      for (uint8_t* block : mine) {
        for (int b = 0; b < 64; ++b) ASSERT_EQ(block[b], mark);
        pool.release(block);
      }
    }
  };
  std::vector<std::thread> threads;
  for (uint8_t mark = 1; mark <= 4; ++mark) threads.emplace_back(work, mark);
  for (std::thread& thread : threads) thread.join();
}

// A polymorphic class whose blocks come from its pool, straight or through its thread's cache,
// and a subclass of another size, which the global operator new serves.
template <bool kThroughCache>
struct pooled_object_t {
  virtual ~pooled_object_t() = default;
  static void* operator new(size_t size) {
    return kThroughCache ? pv_cached_pooled_new<pooled_object_t>(size) : pv_pooled_new<pooled_object_t>(size);
  }
  static void operator delete(void* block, size_t size) noexcept {
    if constexpr (kThroughCache) {
      pv_cached_pooled_delete<pooled_object_t>(block, size);
    } else {
      pv_pooled_delete<pooled_object_t>(block, size);
    }
  }
  std::string name = "a name longer than the string's own buffer";
};

template <bool kThroughCache>
struct larger_object_t : pooled_object_t<kThroughCache> {
  char extra[200] = {};
};

using pooled_base_t = pooled_object_t<false>;
using larger_t = larger_object_t<false>;
using cached_base_t = pooled_object_t<true>;
using cached_larger_t = larger_object_t<true>;

TEST(BlockPool, PooledClassAndALargerSubclassAreCreatedAndDeletedAsUsual) {
  auto* first = new pooled_base_t;
  delete first;
  // The released block is the next one handed out for the same size.
  auto* second = new pooled_base_t;
  EXPECT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  EXPECT_EQ(second->name, "a name longer than the string's own buffer");

  // Through the global operator new, and back to it through the base's virtual destructor.
  std::unique_ptr<pooled_base_t> larger = std::make_unique<larger_t>();
  larger->name += " and then some";
  larger.reset();
  delete second;
}

// Blocks come from the transient pool of the class's size, which counts them.
struct cached_t {
  char bytes[72];
};

TEST(BlockPool, BatchesOfBlocksAreTakenAndGivenBackWhole) {
  pv_block_pool_t pool(48);
  const size_t count = pv_block_pool_t::kChunkBytes / pool.block_size() + 10;  // over a chunk's end
  std::vector<void*> blocks(count);
  pool.allocate_many(blocks.data(), count);
  const std::set<void*> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), count);
  EXPECT_EQ(pool.blocks_in_use(), count);
  pool.release_many(blocks.data(), count);
  EXPECT_EQ(pool.blocks_in_use(), 0u);
  // The last one given back is the first handed out again.
  EXPECT_EQ(pool.allocate(), blocks.back());
}

TEST(BlockCache, ReusesWhatItsThreadReleasedAndGivesTheRestBackToThePool) {
  using cache_t = pv_block_cache_t<cached_t>;
  pv_block_pool_t& pool = pv_block_pool_of_size<sizeof(cached_t), true>();
  const size_t in_use = pool.blocks_in_use();
  std::thread([&] {
    cache_t& cache = cache_t::of_thread();
    std::vector<void*> blocks(2 * cache_t::kCachedBlocks + 3);
    for (void*& block : blocks) {
      block = cache.allocate();
      std::memset(block, 0x5a, sizeof(cached_t));
    }
    // Taken from the pool a batch at a time.
    EXPECT_GE(pool.blocks_in_use(), in_use + blocks.size());
    EXPECT_LT(pool.blocks_in_use(), in_use + blocks.size() + cache_t::kRefillBlocks);
    EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
    // The cache keeps as many as it may; the rest go back to the pool.
    for (void* block : blocks) cache.release(block);
    const size_t kept = pool.blocks_in_use() - in_use;
    EXPECT_LE(kept, cache_t::kCachedBlocks);
    EXPECT_GE(kept, cache_t::kCachedBlocks / 2);
    // The last released is the first handed out again, without the pool.
    void* again = cache.allocate();
    EXPECT_EQ(again, blocks.back());
    EXPECT_EQ(pool.blocks_in_use(), in_use + kept);
    cache.release(again);
  }).join();
  // A thread that ends gives back every block it kept.
  EXPECT_EQ(pool.blocks_in_use(), in_use);
}

TEST(BlockCache, CachedClassAndALargerSubclassAreCreatedAndDeletedAsUsual) {
  std::vector<std::unique_ptr<cached_base_t>> objects;
  for (int i = 0; i < 100; ++i) {
    objects.push_back(i % 3 == 0 ? std::make_unique<cached_larger_t>() : std::make_unique<cached_base_t>());
    objects.back()->name += std::to_string(i);
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(objects[i]->name, "a name longer than the string's own buffer" + std::to_string(i));
  objects.clear();
  auto fresh = std::make_unique<cached_base_t>();
  EXPECT_EQ(fresh->name, "a name longer than the string's own buffer");
}

}  // namespace
