/*
 * Covers the launch object and the kernel definition it points to. A launch holds dimensions and
 * two launch fields, and copies them together with the pointer to its definition. The base
 * definition starts empty, and its placeholder operations return "not implemented" without
 * touching their outputs. The last tests settle ownership: a definition owns its graph, blocks and
 * line records, but only refers to instructions.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "support/kernel_kit.h"

namespace {

using pv_test::KernelKit;
using pv_test::KitKernelDef;

TEST(KernelTest, NewLaunchIsOneThreadAndAssignCopiesEverything) {
  KitKernelDef def;
  PVKernel kernel(&def);
  // A product of 1 stands for all six dimensions being 1; a single dimension left at 0 would make
  // it 0.
  EXPECT_EQ(kernel.grid_dim_x * kernel.grid_dim_y * kernel.grid_dim_z * kernel.block_dim_x *
                kernel.block_dim_y * kernel.block_dim_z,
            1u);
  EXPECT_EQ(kernel.launch_value, 0u);
  EXPECT_EQ(kernel.launch_handle, 0u);
  EXPECT_EQ(kernel.get_def(), &def);

  PVKernel other(nullptr);
  other.grid_dim_x = 4;
  other.block_dim_z = 3;
  other.launch_value = 7;
  other.launch_handle = 0x1234;
  KitKernelDef other_def;
  // The other launch was made without a definition, so this pointer has to be set by hand to show
  // that it is copied too.
  other._def = &other_def;
  kernel.assign(other);
  EXPECT_EQ(kernel.grid_dim_x, 4u);
  EXPECT_EQ(kernel.block_dim_z, 3u);
  EXPECT_EQ(kernel.launch_value, 7u);
  EXPECT_EQ(kernel.launch_handle, 0x1234u);
  // The launch now points to the same definition object as the other one, not to a copy of it.
  EXPECT_EQ(kernel.get_def(), &other_def);
}

TEST(KernelDefTest, BasePlaceholdersReturnNotImplemented) {
  KitKernelDef def;
  EXPECT_TRUE(def.mangled_prototype.empty() && def.list_param_sizes.empty() &&
              def.list_param_sizes_reversed.empty() && def.list_param_offsets_reversed.empty() &&
              def.list_instructions.empty() && def.map_pc_instruction.empty() &&
              def.binary_bytes.empty() && def.set_filepaths.empty() &&
              def.map_ptx_line_metadata.empty());
  EXPECT_FALSE(def.is_register_liveness_parsed);
  EXPECT_EQ(def.cfg, nullptr);

  std::vector<PVBasicBlock*> blocks;
  PVBasicBlock* block = nullptr;
  nlohmann::json out;
  PVKernelDef::register_op_trace_t trace;
  // The buffer holds no real code. It only gives the placeholder a valid pointer and length.
  uint8_t bytes[4] = {};
  EXPECT_EQ(def.parse_instructions(bytes, sizeof(bytes)), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(def.parse_cfg(), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(def.parse_register_liveness(), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(def.get_all_basic_blocks(blocks), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(def.get_basic_block_by_pc(0, block), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(def.serialize_instrutions(out), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(def.serialize_cfg(out), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(def.serialize_register_op_trace("general", out), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(def.get_register_op_trace("general", trace), PV_FAILED_NOT_IMPLEMENTED);
  // The three serialize calls above share this value, so it stays null only if none of them wrote
  // to it.
  EXPECT_TRUE(out.is_null());
}

TEST(KernelDefTest, BlockListWithoutAGraphIsOneSharedEmptyList) {
  KitKernelDef a, b;
  EXPECT_TRUE(a.list_basic_blocks().empty());
  // Callers receive a reference, so there must be a lasting list behind it even without a graph.
  // Returning a temporary one would leave them with a dangling reference.
  EXPECT_EQ(&a.list_basic_blocks(), &b.list_basic_blocks());

  KernelKit kit;
  kit.build("A>B; B");
  // Once a graph exists, the reference is to the graph's own list and not to a copy, so later
  // changes to the graph show through it.
  EXPECT_EQ(&kit.kernel().list_basic_blocks(), &kit.kernel().cfg->list_basic_blocks);
  EXPECT_EQ(kit.kernel().list_basic_blocks().size(), 2u);
  EXPECT_EQ(kit.block("A")->idom, nullptr);
}

TEST(KernelDefTest, DestroyingADefinitionDestroysItsGraphButNoInstruction) {
  // Both objects live outside the inner scope, so they outlast the kernel definition that refers
  // to them.
  pv_test::KitInstructionDef def("op");
  pv_test::KitInstruction instruction(&def);
  {
    auto kernel = std::make_unique<KitKernelDef>();
    // The same instruction is listed by the definition and by a block. Deleting it from either
    // list would free memory that was never allocated with new.
    kernel->list_instructions.push_back(&instruction);
    // The definition takes over this raw pointer and deletes the graph, which in turn deletes its
    // blocks.
    kernel->cfg = new PVCFG(16);
    kernel->cfg->add_bb_node()->list_instructions.push_back(&instruction);
    kernel->cfg->add_bb_node();
    kernel->set_debug_info({{0x10, {"a.cu", 3}}}, {});
  }  // the sanitizers see a leaked block or record, or a freed instruction
  // Reading the instruction after the definition is gone confirms that it is still intact.
  EXPECT_EQ(instruction.get_def(), &def);
}

}  // namespace
