/*
 * Pins the exact JSON of basic blocks and control-flow graphs. Blocks are joined by pointer, so
 * the tests make sure that neither allocation order nor numbering leaks into the output: edges and
 * dominators must come out in a fixed order. Small graphs are built from text recipes or by hand,
 * serialized, and compared as text or as a tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/kernel/block_json.h"
#include "common/kernel/cfg.h"
#include "common/util/json_writer.h"
#include "support/kernel_kit.h"

namespace {

using pv_test::KernelKit;

TEST(CfgJsonTest, EmptyBlockAndEmptyGraph) {
  PVBasicBlock block(16);
  block.id = 4;
  // No define or use set has been asked for yet, so the keys for those records are absent, whereas
  // the empty edge and register maps are still written.
  EXPECT_EQ(block.serialize().dump(),
            R"({"id":4,"incoming_edges":[],"instructions":[],"map_registers_in":{},)"
            R"("map_registers_out":{},"outgoing_edges":[]})");
  PVCFG cfg(16);
  EXPECT_EQ(cfg.serialize().dump(), R"({"basic_blocks":[],"instruction_size":16,"nb_basic_blocks":0})");
}

TEST(CfgJsonTest, BlockWithInstructionsEdgesAndRegisters) {
  KernelKit kit;
  kit.build("A>B; B:3>B,C; C");
  PVBasicBlock* b = kit.block("B");
  // Instruction pcs follow this new base, 0x100 or 256 and up. The edges keep the pcs they were
  // added with, such as 48 to 16 for the self-loop.
  b->base_pc = 0x100;
  kit.fill(b, {"w1", "r1", "r2 w3"});
  b->map_registers_in["general"] = {2, 1};
  std::set<uint64_t> ignored;
  // Each query leaves a record for both define and use, listed in the order asked, so 272 comes
  // before 256. From 0x110 on, registers 1 and 2 are read before any write. From 0x100 on, w1
  // comes first and only 2 remains a use.
  b->get_registers_define_set("general", 0x110, ignored);
  b->get_registers_use_set("general", 0x100, ignored);
  EXPECT_EQ(b->serialize().dump(),
            R"({"id":1,"incoming_edges":[{"from_bb_id":0,"from_pc":0,"to_pc":16},)"
            R"({"from_bb_id":1,"from_pc":48,"to_pc":16}],)"
            R"("instructions":[{"decode":"op w0=1","pc":256},{"decode":"op r0=1","pc":272},)"
            R"({"decode":"op r0=2 w1=3","pc":288}],)"
            R"("map_registers_define":{"general":[{"base_pc":272,"set_reg_idx":[3]},)"
            R"({"base_pc":256,"set_reg_idx":[1,3]}]},"map_registers_in":{"general":[1,2]},)"
            R"("map_registers_out":{},"map_registers_use":{"general":[{"base_pc":272,)"
            R"("set_reg_idx":[1,2]},{"base_pc":256,"set_reg_idx":[2]}]},)"
            R"("outgoing_edges":[{"from_pc":48,"to_bb_id":1,"to_pc":16},)"
            R"({"from_pc":48,"to_bb_id":2,"to_pc":64}]})");
}

// The same graph built with its blocks allocated in opposite orders gives the same bytes.
TEST(CfgJsonTest, SameGraphGivesTheSameBytesWhereverBlocksLie) {
  auto build = [](bool reversed) {
    auto cfg = std::make_unique<PVCFG>(16);
    std::vector<PVBasicBlock*> blocks(6);
    for (size_t k = 0; k < blocks.size(); ++k) {
      // Only the order of allocation changes: block i gets the same pc and the same edges in both
      // builds.
      size_t i = reversed ? blocks.size() - 1 - k : k;
      blocks[i] = cfg->add_bb_node();
      blocks[i]->base_pc = blocks[i]->end_pc = i * 16;
    }
    // Edges are listed out of order on purpose, such as 0 to 5 before 0 to 1, so insertion order
    // cannot pass for sorted order.
    const std::pair<int, int> edges[] = {{0, 5}, {0, 1}, {1, 3}, {1, 2}, {2, 4}, {3, 4},
                                         {4, 1}, {4, 5}};
    for (auto [from, to] : edges) {
      cfg->add_bb_edge(blocks[from], blocks[to], blocks[from]->end_pc, blocks[to]->base_pc);
    }
    // Numbering goes by pc, so block i receives id i however the blocks were allocated.
    cfg->assign_ids();
    cfg->__sort_bb_edges();
    return cfg->serialize().dump();
  };
  const std::string forward = build(false);
  EXPECT_EQ(forward, build(true));
  // Block 4's incoming edges come from blocks 2 and 3, in that order.
  EXPECT_NE(forward.find(R"("id":4,"incoming_edges":[{"from_bb_id":2,"from_pc":32,"to_pc":64},)"
                         R"({"from_bb_id":3,"from_pc":48,"to_pc":64}])"),
            std::string::npos);
}

// A block's "dominators" are its dominators' ids in ascending order, however the blocks were
// numbered: by position (the graph's own numbering), far apart, or by hand with an id repeated.
TEST(CfgJsonTest, DominatorIdsAscendWhateverTheNumbering) {
  const std::vector<std::vector<uint64_t>> numberings = {{0, 1, 2}, {5000, 3, 64}, {2, 2, 1}, {7, 0, 130}};
  for (const std::vector<uint64_t>& ids : numberings) {
    KernelKit kit;
    kit.build("A>B; B>C; C");
    PVBasicBlock* chain[] = {kit.block("A"), kit.block("B"), kit.block("C")};
    for (size_t i = 0; i < 3; ++i) {
      chain[i]->id = ids[i];
      chain[i]->idom = i > 0 ? chain[i - 1] : nullptr;
      // The pointer range gives each block itself and those before it in the chain, so C holds all
      // three. Setting this by hand makes the test independent of the dominator analysis.
      chain[i]->set_dominators = {chain, chain + i + 1};
    }
    nlohmann::json out;
    pv_json_tree_writer_t writer(out);
    pv_write_block_json(writer, *chain[2], chain[0]);
    // Sorting keeps repeats, so the ids 2, 2, 1 must be written as 1, 2, 2. An output that merged
    // equal ids would lose a dominator.
    std::vector<uint64_t> expected = ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(out["dominators"], nlohmann::json(expected)) << nlohmann::json(ids).dump();
  }
}

}  // namespace
