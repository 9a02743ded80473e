// Copies of SASS kernel definitions and their JSON exports.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/kernel/cfg.h"
#include "common/util/json_writer.h"
#include "sass_kernel_kit.h"

namespace {

using namespace sass_kernel_kit;

// The source is parsed, exported and cloned, then destroyed before the clone is exported, so a
// pointer still leading from the copy into the source would be followed after its target is gone.
TEST(SassKernelClone, CopyIsIndependentAndKeepsTheGraph) {
  auto source = decode_kernel("k_loop");
  ASSERT_NE(source, nullptr);
  source->nb_reg_per_thread = 24;
  source->set_debug_info({{0, {"a.cu", 3}}}, {{{"a.cu", 3}, true}});
  // The PTX line records are set only so that their absence from the clone can be seen; the source
  // line records set just above are carried over.
  source->set_ptx_debug_info({{0, {"a.ptx", 9}}}, {{{"a.ptx", 9}, true}});
  ASSERT_EQ(source->parse_cfg(), PV_SUCCESS);
  ASSERT_EQ(source->parse_dominator(), PV_SUCCESS);
  ASSERT_EQ(source->parse_register_liveness(), PV_SUCCESS);
  nlohmann::json source_cfg;
  ASSERT_EQ(source->serialize_cfg(source_cfg), PV_SUCCESS);
  // The blocks' cached define/use records are not carried over.
  for (auto& block : source_cfg["blocks"]) {
    // The copy's blocks export without these two keys, so they must leave the source's tree for
    // the whole-tree comparison at the end to hold.
    block.erase("map_registers_define");
    block.erase("map_registers_use");
  }
  nlohmann::json source_instructions;
  ASSERT_EQ(source->serialize_instrutions(source_instructions), PV_SUCCESS);

  // clone() hands back a raw pointer the caller owns, hence the unique_ptr.
  std::unique_ptr<PVKernelDef_CUDA_SASS> copy(static_cast<PVKernelDef_CUDA_SASS*>(source->clone()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->nb_reg_per_thread, 24u);
  EXPECT_EQ(copy->params()->arch_version, "90");
  // The flag is down in the copy although the live-in maps of its blocks, compared below, equal
  // the source's.
  EXPECT_FALSE(copy->is_register_liveness_parsed);
  EXPECT_TRUE(copy->PVKernelDef::map_address_to_ptx_line.empty());
  ASSERT_EQ(copy->map_line_metadata().size(), 1u);
  // The qualified name reaches the base's field, which holds pointers, while map_line_metadata()
  // is a call returning records. Unequal pointers show that the copy has a record of its own.
  EXPECT_NE(copy->PVKernelDef::map_line_metadata.begin()->second, source->PVKernelDef::map_line_metadata.begin()->second);
  ASSERT_EQ(copy->list_instructions.size(), source->list_instructions.size());
  // Instructions are reachable from the kernel's list and from each block's list, so both are
  // checked against the source's addresses.
  std::set<const PVInstruction*> originals(source->list_instructions.begin(), source->list_instructions.end());
  for (const PVInstruction* instruction : copy->list_instructions) EXPECT_FALSE(originals.count(instruction));
  ASSERT_NE(copy->cfg, nullptr);
  EXPECT_EQ(copy->cfg->exit_block, copy->cfg->list_basic_blocks.back());
  for (size_t b = 0; b < copy->cfg->list_basic_blocks.size(); ++b) {
    const PVBasicBlock* original = source->cfg->list_basic_blocks[b];
    const PVBasicBlock* copied = copy->cfg->list_basic_blocks[b];
    EXPECT_EQ(copied->map_registers_in, original->map_registers_in);
    EXPECT_EQ(copied->list_predecessors.size(), original->list_predecessors.size());
    // The entry block and unreached blocks have no immediate dominator. For the others ids are
    // compared, as the pointers belong to different graphs.
    if (original->idom != nullptr) {
      ASSERT_NE(copied->idom, nullptr);
      EXPECT_EQ(copied->idom->id, original->idom->id) << "dominators of the copy equal the original's";
    }
    for (const PVInstruction* instruction : copied->list_instructions) EXPECT_FALSE(originals.count(instruction));
  }

  // The copy outlives its source and exports the same graph and text.
  source.reset();
  nlohmann::json copy_cfg;
  ASSERT_EQ(copy->serialize_cfg(copy_cfg), PV_SUCCESS);
  EXPECT_EQ(copy_cfg, source_cfg);
  nlohmann::json copy_instructions;
  ASSERT_EQ(copy->serialize_instrutions(copy_instructions), PV_SUCCESS);
  EXPECT_EQ(copy_instructions["instructions"].size(), source_instructions["instructions"].size());
  for (size_t i = 0; i < copy_instructions["instructions"].size(); ++i) {
    EXPECT_EQ(copy_instructions["instructions"][i]["exp"], source_instructions["instructions"][i]["exp"]);
  }
  // Liveness can still be computed with the source gone, from what the copy holds itself.
  EXPECT_EQ(copy->parse_register_liveness(), PV_SUCCESS);
}

// A refused export leaves the caller's JSON as it was, while a successful one replaces it whole.
// get_register_op_trace differs: it adds to the map it is given.
TEST(SassKernelExport, InstructionsCfgAndRegisterTraces) {
  PVKernelDef_CUDA_SASS empty;
  nlohmann::json untouched = {{"kept", 1}};
  EXPECT_EQ(empty.serialize_instrutions(untouched), PV_FAILED_NOT_READY);
  EXPECT_EQ(empty.serialize_cfg(untouched), PV_FAILED_NOT_READY);
  EXPECT_EQ(empty.serialize_register_op_trace("uniform", untouched), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(untouched, (nlohmann::json{{"kept", 1}}));

  auto def = decode_kernel("k_loop");
  ASSERT_NE(def, nullptr);
  nlohmann::json out = {{"stale", true}};
  ASSERT_EQ(def->serialize_instrutions(out), PV_SUCCESS);
  EXPECT_FALSE(out.contains("stale"));
  EXPECT_EQ(out["mangled_prototype"], "k_loop");
  // Each instruction takes 16 bytes, so index 2 lies at 2 * 16 = 32.
  EXPECT_EQ(out["instructions"][2]["pc"], 32u);

  PVKernelDef::register_op_trace_t trace;
  ASSERT_EQ(def->get_register_op_trace("general", trace), PV_SUCCESS);
  // The repeated call into the same map is deliberate: each register's list must end up twice as
  // long as in the single-call map below.
  ASSERT_EQ(def->get_register_op_trace("general", trace), PV_SUCCESS);
  PVKernelDef::register_op_trace_t once;
  ASSERT_EQ(def->get_register_op_trace("general", once), PV_SUCCESS);
  ASSERT_FALSE(once.empty());
  for (const auto& [reg, accesses] : once) {
    EXPECT_EQ(trace.at(reg).size(), 2 * accesses.size()) << "appended to what the map held";
    // Equal neighbours are allowed, since one instruction can touch a register through several
    // operands.
    for (size_t i = 1; i < accesses.size(); ++i) EXPECT_LE(accesses[i - 1].first, accesses[i].first);
  }
  ASSERT_EQ(def->serialize_register_op_trace("general", out), PV_SUCCESS);
  // There is one key per register plus one more, which leaves no room for both keys read from the
  // earlier instruction export.
  EXPECT_EQ(out.size(), once.size() + 1);
  EXPECT_EQ(out["255"].size(), once.at(255).size()) << "RZ is listed as read";
  // The accesses of one instruction come in the order of its operands' names, not of where the
  // operands happen to lie in memory, so a clone (its operands elsewhere) lists the same trace.
  std::unique_ptr<PVKernelDef> copy(def->clone());
  PVKernelDef::register_op_trace_t copied;
  ASSERT_EQ(copy->get_register_op_trace("general", copied), PV_SUCCESS);
  EXPECT_EQ(copied, once);
}

// The streamed text of the graph is the tree's text, handed over a block at a time; with the
// dominators, each block adds its "dominators" and "idom", an unreached block listing itself.
TEST(SassKernelExport, CfgTextStreamsTheTreeAndAddsDominators) {
  std::string out = "kept";
  std::vector<std::string> pieces;
  // The text is copied and then emptied, so each piece holds only what was written since the last
  // hand-over.
  const auto sink = [&](std::string& text) {
    pieces.push_back(text);
    text.clear();
  };
  PVKernelDef_CUDA_SASS empty;
  EXPECT_EQ(empty.cfg_json_text(false, 1, 1, out, sink), PV_FAILED_NOT_READY);
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(pieces.empty());

  auto def = decode_kernel("k_loop");
  ASSERT_NE(def, nullptr);
  ASSERT_EQ(def->parse_cfg(), PV_SUCCESS);
  ASSERT_EQ(def->parse_dominator(), PV_SUCCESS);
  ASSERT_EQ(def->parse_register_liveness(), PV_SUCCESS);
  const std::vector<PVBasicBlock*>& blocks = def->cfg->list_basic_blocks;
  nlohmann::json tree;
  ASSERT_EQ(def->serialize_cfg(tree), PV_SUCCESS);
  std::string expected;
  // The reference text uses the same 1, 1 arguments as the streaming call, as the two are compared
  // character by character.
  pv_json_text_writer_t(expected, 1, 1).value_tree(tree);

  // The string still holds "kept" from the refused call, which must not end up ahead of the
  // graph's text.
  out.clear();
  ASSERT_EQ(def->cfg_json_text(false, 1, 1, out, sink), PV_SUCCESS);
  // One piece comes per block and one more besides, so 5 blocks would give 6 pieces.
  EXPECT_EQ(pieces.size(), blocks.size() + 1);
  std::string streamed;
  for (const std::string& piece : pieces) streamed += piece;
  EXPECT_EQ(streamed, expected);

  pieces.clear();
  ASSERT_EQ(def->cfg_json_text(true, 1, 1, out, sink), PV_SUCCESS);
  streamed.clear();
  for (const std::string& piece : pieces) streamed += piece;
  nlohmann::json with = nlohmann::json::parse(streamed);
  ASSERT_EQ(with["blocks"].size(), blocks.size());
  size_t unreached = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    nlohmann::json& listed = with["blocks"][i];
    std::vector<uint64_t> ids;
    // Block 0 is the entry and has no idom though it is reached; in any later block a null idom
    // means unreached.
    if (i == 0 || blocks[i]->idom != nullptr) {
      for (const PVBasicBlock* dominator : blocks[i]->set_dominators) ids.push_back(dominator->id);
      // The set is ordered by pointer, which says nothing about ids, so they are sorted to match
      // the exported order.
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(listed["idom"], i == 0 ? nlohmann::json() : nlohmann::json(blocks[i]->idom->id)) << i;
    } else {
      EXPECT_EQ(blocks[i]->set_dominators, std::set<PVBasicBlock*>{blocks[i]}) << i;
      ids = {blocks[i]->id};
      EXPECT_TRUE(listed["idom"].is_null()) << i;
      ++unreached;
    }
    EXPECT_EQ(listed["dominators"], nlohmann::json(ids)) << i;
    // With the two added keys gone, the rest must equal the plain tree.
    listed.erase("dominators");
    listed.erase("idom");
  }
  // This makes sure the branch for unreached blocks above was really taken.
  EXPECT_GE(unreached, 1u) << "the branch to itself after the last EXIT";
  EXPECT_EQ(with, tree);
}

}  // namespace
