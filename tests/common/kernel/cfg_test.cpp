/*
 * Exercises the control-flow graph itself: finding blocks by pc or id, adding and clearing edges,
 * numbering blocks and walking depth first. Edge maps hold the edges as added, while the successor
 * and predecessor lists are derived from them by a separate sort step and stay stale until it
 * runs. The walks depend on block ids lying within the number of blocks, so ids must be assigned
 * before walking.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/kernel/cfg.h"
#include "support/kernel_kit.h"

namespace {

using pv_test::KernelKit;

// Joins the block names into one string, so that a single comparison checks both the members and
// their order.
std::string names(const KernelKit& kit, const std::vector<PVBasicBlock*>& blocks) {
  std::string out;
  for (const PVBasicBlock* block : blocks) out += kit.name_of(block);
  return out;
}

TEST(CfgTest, LookupByPc) {
  KernelKit kit;
  PVCFG* cfg = kit.build("A:2; B; C:3");  // A 0x00-0x10, B 0x20, C 0x30-0x50 (pcs of 16 bytes)
  // A block's end is the start of its last instruction, inclusive. So 0x10 still finds A, but
  // 0x18, inside that instruction, finds nothing, and 0x51 is just past the end of C.
  struct {
    uint64_t pc;
    const char* block;
  } cases[] = {{0x00, "A"}, {0x10, "A"}, {0x18, ""}, {0x20, "B"}, {0x50, "C"}, {0x51, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(kit.name_of(cfg->get_basic_block_by_pc(c.pc)), c.block) << c.pc;
  }
  EXPECT_EQ(cfg->get_basic_block_by_id(2), kit.block("C"));
  EXPECT_EQ(cfg->get_basic_block_by_id(3), nullptr);

  // A graph without an instruction size finds nothing.
  cfg->instruction_size = 0;
  EXPECT_EQ(cfg->get_basic_block_by_pc(0x00), nullptr);
}

TEST(CfgTest, EdgesKeepTheFirstPcsAndNeighbourListsFollowTheMaps) {
  KernelKit kit;
  PVCFG* cfg = kit.build("A:2; B; C");
  PVBasicBlock *a = kit.block("A"), *b = kit.block("B"), *c = kit.block("C");
  cfg->add_bb_edge(a, c, 0x10, 0x30);
  // A second edge between the same two blocks is ignored, so the pcs 0x10 and 0x30 stay on both
  // sides.
  cfg->add_bb_edge(a, c, 0x00, 0x99);
  cfg->add_bb_edge(a, b, 0x10, 0x20);
  // An edge with a null end is dropped without a crash, and b gains no outgoing entry.
  cfg->add_bb_edge(nullptr, b, 0, 0);
  cfg->add_bb_edge(b, nullptr, 0, 0);
  EXPECT_EQ(a->map_outgoing_edges.at(c), std::make_pair(uint64_t{0x10}, uint64_t{0x30}));
  EXPECT_EQ(c->map_incoming_edges.at(a), std::make_pair(uint64_t{0x10}, uint64_t{0x30}));
  EXPECT_EQ(b->map_outgoing_edges.size(), 0u);
  EXPECT_TRUE(a->list_successors.empty());  // stale until derived

  cfg->__sort_bb_edges();
  // C was added first, yet B leads: the derived list does not follow the order of insertion.
  EXPECT_EQ(names(kit, a->list_successors), "BC");
  EXPECT_EQ(names(kit, c->list_predecessors), "A");

  cfg->clear_edges();
  EXPECT_TRUE(a->map_outgoing_edges.empty() && c->map_incoming_edges.empty());
  // Clearing touches the maps only. A caller that reads the lists before sorting again still sees
  // the old neighbours.
  EXPECT_EQ(names(kit, a->list_successors), "BC");
  cfg->__sort_bb_edges();
  EXPECT_TRUE(a->list_successors.empty() && c->list_predecessors.empty());
}

TEST(CfgTest, AssignIdsNumbersInPcOrder) {
  PVCFG cfg(16);
  for (uint64_t pc : {0x40, 0x00, 0x20}) {
    PVBasicBlock* block = cfg.add_bb_node();
    block->base_pc = block->end_pc = pc;
    EXPECT_EQ(block->instruction_size, 16u);
  }
  cfg.assign_ids();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cfg.list_basic_blocks[i]->id, i);
    // The list itself is reordered along with the ids: blocks added at 0x40, 0x00 and 0x20 end up
    // at 0x00, 0x20 and 0x40.
    EXPECT_EQ(cfg.list_basic_blocks[i]->base_pc, i * 0x20);
  }
}

TEST(CfgTest, DepthFirstSequences) {
  // The first row shows that postorder does not promise successors before their predecessors: C is
  // a successor of both A and B, and B still comes before C.
  struct {
    const char* recipe;
    const char* preorder;
    const char* postorder;
  } cases[] = {
      {"A>B,C; B>C; C", "ABC", "BCA"},
      {"A>B; B>C; C", "ABC", "CBA"},
      {"A>C; B>C; C", "AC", "CA"},  // B has no predecessor and is not first
      {"A>B; B>A,C; C>C", "ABC", "CBA"},
      {"A", "A", "A"},
  };
  for (const auto& c : cases) {
    KernelKit kit;
    PVCFG* cfg = kit.build(c.recipe);
    EXPECT_EQ(names(kit, cfg->get_dfs_sequence(true)), c.preorder) << c.recipe;
    EXPECT_EQ(names(kit, cfg->get_dfs_sequence(false)), c.postorder) << c.recipe;
  }
  PVCFG empty(16);
  EXPECT_TRUE(empty.get_dfs_sequence(true).empty());
}

TEST(CfgTest, WalkSkipsBlocksWhoseIdIsOutOfRange) {
  KernelKit kit;
  PVCFG* cfg = kit.build("A>B,C; B; C");
  // With three blocks the valid ids are 0 to 2. B is left out, and C is still reached directly
  // from A.
  kit.block("B")->id = 1000;
  EXPECT_EQ(names(kit, cfg->get_dfs_sequence(true)), "AC");
  EXPECT_EQ(names(kit, cfg->get_dfs_sequence(false)), "CA");
  // 3 is the first id out of range. As A is where the walk starts, nothing is visited at all.
  kit.block("A")->id = 3;
  EXPECT_TRUE(cfg->get_dfs_sequence(false).empty());
}

}  // namespace
