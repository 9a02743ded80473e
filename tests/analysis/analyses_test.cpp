// The planner's analyses on small kernels built from recipes, and its BSSY regions and the
// registers in flight for warpgroup matrix words on real ones.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/kernel/live_registers.h"
#include "fenn/cuda_impl/analysis/matrix_in_flight.h"
#include "fenn/cuda_impl/analysis/register_migration.h"
#include "planner_kit.h"
#include "support/kernel_kit.h"

namespace {

using Region = PVRegisterMigrationPlanner::DivergenceRegion;

// The half-open interval from first up to but not including end: range(0, 7) holds 0 to 6, and the
// set is empty when end is not above first.
std::set<uint64_t> range(uint64_t first, uint64_t end) {
  std::set<uint64_t> ids;
  for (uint64_t id = first; id < end; ++id) ids.insert(id);
  return ids;
}

// All rows search at instruction 0 of one block, so they differ only in the register class, the
// count and the two sets passed in.
TEST(MigrationAnalyses, FindDeadRegister) {
  pv_test::KernelKit kit;
  kit.build("A:1");
  PVBasicBlock* block = kit.block("A");
  // R3 is the one live general register. No other class gets an entry, which is what the predicate
  // row relies on.
  block->list_instructions[0]->map_register_set_IN["general"] = {3};
  PVRegisterMigrationPlanner planner;
  struct case_t {
    const char* name;
    std::set<uint64_t> allocated;
    std::set<uint64_t> excluded;
    uint64_t nb_reg;
    const char* reg_type;
    bool found;
    uint64_t out;  // 99 when unchanged
  };
  // In the first row R3 is live, so the search from the top settles on R2. Excluding R2 leaves
  // only R0 and R1, which are refused, so the search fails. In the fourth row 254 comes back
  // although the count is 10, and 255 is passed over as RZ.
  const case_t cases[] = {
      {"highest dead below the live one", {0, 1, 2, 3}, {}, 256, "general", true, 2},
      {"R0 and R1 are never taken", {0, 1}, {}, 256, "general", false, 99},
      {"every candidate excluded", {0, 1, 2, 3}, {2}, 256, "general", false, 99},
      {"the count is not consulted", range(0, 256), {}, 10, "general", true, 254},
      {"RZ is no candidate", {255, 254}, {}, 256, "general", true, 254},
      {"no liveness for the class", range(0, 7), {}, 7, "predicate", false, 99},
  };
  for (const case_t& c : cases) {
    // Set again for each row, so that a failed search has to leave 99 behind and cannot pass on
    // the result of the row before.
    uint64_t out = 99;
    EXPECT_EQ(planner._find_dead_reg(block, 0, c.reg_type, c.nb_reg, c.excluded, c.allocated, out), c.found)
        << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
  uint64_t out = 99;
  // R5 is neither live nor reserved, so only the index, one past the single instruction, can make
  // this fail.
  EXPECT_FALSE(planner._find_dead_reg(block, 1, "general", 256, {}, {5}, out)) << "index past the block";
}

TEST(MigrationAnalyses, DominatorTreeOfADiamondWithAnUnreachableBlock) {
  pv_test::KernelKit kit;
  // A branches to B and C, which meet in D. U also leads to D, but nothing leads to U, so D has a
  // predecessor that no path from A passes through.
  kit.build("A>B,C; B>D; C>D; D; U>D");
  PVRegisterMigrationPlanner planner;
  std::map<PVBasicBlock*, PVBasicBlock*> idom;
  std::vector<PVBasicBlock*> rpo;
  planner._build_dominator_tree(kit.kernel().list_basic_blocks(), idom, rpo);
  // Four of the five blocks: U is left out. The order of B and C between the two ends is not fixed
  // by the test.
  ASSERT_EQ(rpo.size(), 4u);
  EXPECT_EQ(rpo.front(), kit.block("A"));
  EXPECT_EQ(rpo.back(), kit.block("D"));
  // Neither B nor C lies on both paths to D, so its dominator is A. If U counted as a predecessor,
  // A would not dominate D.
  EXPECT_EQ(idom.at(kit.block("D")), kit.block("A"));
  EXPECT_EQ(idom.at(kit.block("B")), kit.block("A"));
  // The entry is its own immediate dominator, so a walk up the tree has to stop there and not wait
  // for a null.
  EXPECT_EQ(idom.at(kit.block("A")), kit.block("A"));
  EXPECT_EQ(idom.count(kit.block("U")), 0u);

  // An empty block list must return without clearing the order passed in; the one element put here
  // shows that.
  std::vector<PVBasicBlock*> untouched{kit.block("A")};
  planner._build_dominator_tree({}, idom, untouched);
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(MigrationAnalyses, DivergencePcsAndInnermostRegion) {
  // Two nested regions, each given as BSSY pc, reconvergence pc and barrier register.
  const std::vector<Region> regions{{0x100, 0x400, 0}, {0x200, 0x300, 1}};
  struct case_t {
    uint64_t pc;
    bool divergent;
    uint64_t bssy;
  };
  // Both ends of a region are outside it. At 0x200 the inner BSSY still belongs to the outer
  // region, and at 0x300 the inner region is already over, so both give 0x100. Inside both, as at
  // 0x210, the inner one wins. A pc in no region gives 0.
  const case_t cases[] = {{0x100, false, 0}, {0x110, true, 0x100}, {0x200, true, 0x100},
                          {0x210, true, 0x200}, {0x300, true, 0x100}, {0x400, false, 0}};
  for (const case_t& c : cases) {
    EXPECT_EQ(PVRegisterMigrationPlanner::_is_pc_divergent(c.pc, regions), c.divergent) << c.pc;
    EXPECT_EQ(PVRegisterMigrationPlanner::_find_bssy_pc_for(c.pc, regions), c.bssy) << c.pc;
  }
}

TEST(MigrationAnalyses, WrittenRegistersAndAllocatedSets) {
  pv_test::KernelKit kit;
  kit.build("A:1");
  PVRegisterMigrationPlanner planner;
  // R7 is both read and written and so counts as written; R2 is only read, and the uniform
  // register 9 belongs to another class.
  EXPECT_EQ(planner._get_def_set(kit.instruction("w5 r2 rw7 @3 uw9"), "general"), (std::set<uint64_t>{5, 7}));
  EXPECT_EQ(planner._get_def_set(kit.instruction("w5 uw9"), "uniform_general"), (std::set<uint64_t>{9}));
  EXPECT_TRUE(planner._get_def_set(nullptr, "general").empty());

  PVWarpSpecInfo specialisation;
  // Without a detected specialisation the whole general file of 256 registers counts as allocated.
  EXPECT_EQ(planner._get_allocated_regs(kit.block("A"), specialisation, "general", 0).size(), 256u);
  specialisation.detected = true;
  specialisation.set_producer_reg_idx = {4, 5};
  // The block's role selects the register set. Only the general class is narrowed by it: the
  // predicate query below still gets 0 to 63.
  specialisation.map_bb_role[kit.block("A")->id] = PV_WARP_ROLE_PRODUCER;
  EXPECT_EQ(planner._get_allocated_regs(kit.block("A"), specialisation, "general", 0), specialisation.set_producer_reg_idx);
  EXPECT_EQ(planner._get_allocated_regs(kit.block("A"), specialisation, "predicate", 0), range(0, 64));
}

// Budget switches put into recipe kernels: "sw240" a switch to 240 registers, "sw" one
// without a count operand.
class WarpSpec : public testing::Test {
 protected:
  // The operand definition is taken from _switch, so _switch has to be declared before _count:
  // members are initialised in the order of their declaration.
  WarpSpec() : _switch("usetmaxreg_dealloc__I_I"), _count(_switch.add_operand_def("Sb", "Immediate", "r")) {}

  // Builds the recipe, then replaces the first instruction of the named blocks with switches.
  void build(const std::string& recipe, const std::vector<std::pair<std::string, int64_t>>& switches) {
    _kit.build(recipe);
    for (const auto& [name, count] : switches) {
      auto instruction = std::make_unique<pv_test::KitInstruction>(&_switch);
      // A negative count leaves the switch without its Sb operand.
      if (count >= 0) instruction->add_operand(_count, static_cast<uint64_t>(count));
      PVBasicBlock* block = _kit.block(name);
      block->list_instructions[0] = instruction.get();
      // The block and the kernel hold separate lists of the same instructions, so both entries
      // must be replaced. Instructions are 16 bytes long: a block at pc 0x20 starts at index 2.
      _kit.kernel().list_instructions[block->base_pc / 16] = instruction.get();
      // The lists hold plain pointers, so the fixture keeps the switches alive. Those of an
      // earlier build stay here until the test ends.
      _owned.push_back(std::move(instruction));
    }
  }

  PVWarpSpecInfo detect() {
    // Keeps the planner's reports out of the test output; the text is dropped.
    testing::internal::CaptureStderr();
    PVWarpSpecInfo info = _planner._detect_warp_spec(&_kit.kernel(), 16);
    testing::internal::GetCapturedStderr();
    return info;
  }

  PVWarpRole role(const std::string& block, const PVWarpSpecInfo& info) {
    // A block without a role makes at() throw, so it cannot pass for a common one.
    return info.map_bb_role.at(_kit.block(block)->id);
  }

  pv_test::KernelKit _kit;
  pv_test::KitInstructionDef _switch;
  pv_test::KitOperandDef* _count;
  std::vector<std::unique_ptr<pv_test::KitInstruction>> _owned;
  PVRegisterMigrationPlanner _planner;
};

TEST_F(WarpSpec, ConsumerAndProducerBlocks) {
  build("E:2>S1; S1:1>C; C:2>S2; S2:2>P; P:3", {{"S1", 240}, {"S2", 40}});
  // This goes into the block's list only, not the kernel's, so the register sets checked below
  // must have been gathered through the blocks.
  _kit.block("C")->list_instructions[1] = _kit.instruction("w7 r9");
  _kit.block("P")->list_instructions[1] = _kit.instruction("w3 r255");
  PVWarpSpecInfo info = detect();
  ASSERT_TRUE(info.detected);
  EXPECT_EQ(info.nb_consumer_reg, 240u);
  EXPECT_EQ(info.nb_producer_reg, 40u);
  EXPECT_EQ(info.nb_min_reg, 40u);
  EXPECT_EQ(role("E", info), PV_WARP_ROLE_COMMON);
  EXPECT_EQ(role("S1", info), PV_WARP_ROLE_COMMON) << "the first switch alone";
  EXPECT_EQ(role("C", info), PV_WARP_ROLE_CONSUMER);
  EXPECT_EQ(role("S2", info), PV_WARP_ROLE_PRODUCER);
  EXPECT_EQ(role("P", info), PV_WARP_ROLE_PRODUCER);
  EXPECT_EQ(info.set_consumer_reg_idx, (std::set<uint64_t>{7, 9}));
  EXPECT_EQ(info.set_producer_reg_idx, (std::set<uint64_t>{3})) << "RZ is no register of a role";
  EXPECT_TRUE(info.set_common_reg_idx.empty()) << "a recipe kernel has no register count";
}

TEST_F(WarpSpec, SwitchCounts) {
  build("A:2; B:2; C:2", {{"B", 64}});
  EXPECT_FALSE(detect().detected) << "one switch";
  // The third switch has the highest count; were it considered, the consumer would have 300
  // registers and not 64.
  build("A:2; B:2; C:2", {{"A", 64}, {"B", 64}, {"C", 300}});
  PVWarpSpecInfo equal = detect();
  EXPECT_EQ(role("B", equal), PV_WARP_ROLE_PRODUCER) << "the first of equal counts is the consumer";
  EXPECT_EQ(equal.nb_consumer_reg, 64u) << "only the first two count";
  // The switch in A counts as 0, so the 32 of the later switch is the larger count and becomes the
  // consumer's.
  build("A:2; B:2", {{"A", -1}, {"B", 32}});
  PVWarpSpecInfo missing = detect();
  EXPECT_EQ(missing.nb_consumer_reg, 32u);
  EXPECT_EQ(missing.nb_producer_reg, 0u) << "a switch without a count sets 0";
}

// nvcc puts a WARPSYNC before each switch of a warp-specialised kernel, so the block that holds
// one starts in the old role; the block takes the role of its switch all the same.
TEST(MigrationAnalyses, WarpRolesOfARealKernelFollowTheSwitch) {
  const PVKernelDef_CUDA_SASS* def = planner_kit::kernel("k_warp_spec");
  ASSERT_NE(def, nullptr);
  PVRegisterMigrationPlanner planner;
  testing::internal::CaptureStderr();
  const PVWarpSpecInfo info = planner._detect_warp_spec(def, 16);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(info.detected);
  EXPECT_EQ(info.nb_consumer_reg, 232u);
  EXPECT_EQ(info.nb_producer_reg, 40u);
  uint64_t nb_switches = 0;
  for (const PVBasicBlock* block : def->list_basic_blocks()) {
    for (uint64_t j = 0; j < block->list_instructions.size(); ++j) {
      const PVInstruction* instruction = block->list_instructions[j];
      // A prefix test, since the readable name may carry modifiers after the opcode.
      if (instruction->get_def()->readable_name.rfind("USETMAXREG", 0) != 0) continue;
      ++nb_switches;
      EXPECT_EQ(block->list_instructions[0]->get_def()->readable_name.rfind("WARPSYNC", 0), 0u);
      // In this kernel the switch down to 40 registers starts the producer part, and the other
      // one, to 232, the consumer part.
      const bool releases = instruction->map_operands.at("Sb")->value.u64 == 40;
      EXPECT_EQ(info.map_bb_role.at(block->id), releases ? PV_WARP_ROLE_PRODUCER : PV_WARP_ROLE_CONSUMER)
          << std::hex << block->base_pc;
    }
  }
  EXPECT_EQ(nb_switches, 2u);
  ASSERT_FALSE(info.set_producer_reg_idx.empty());
  // The set is ordered, so its last element is the highest register: with 40 kept, that is at most
  // R39.
  EXPECT_LT(*info.set_producer_reg_idx.rbegin(), 40u) << "producer blocks use only what they keep";
}

// BSSY regions of a real kernel: each reconverges right after the BSYNC of its barrier
// register, which is read from the operand the description gives it.
TEST(MigrationAnalyses, DivergenceRegionsOfARealKernel) {
  const PVKernelDef_CUDA_SASS* real = planner_kit::kernel("k_region");
  ASSERT_NE(real, nullptr);
  // The test changes an operand below, so it works on a copy and leaves the kit's kernel as it
  // was.
  std::unique_ptr<PVKernelDef> def(real->clone());
  PVRegisterMigrationPlanner planner;
  // Looks the operand up by its type, so the test does not depend on the name the description
  // gives it. Null when there is none.
  auto barrier_of = [](const PVInstruction* instruction) -> PVOperand* {
    for (const auto& [name, operand] : instruction->map_operands) {
      if (operand->get_def()->type == "BarrierRegister") return operand;
    }
    return nullptr;
  };
  // The first BSSY now uses barrier register 1.
  for (PVInstruction* instruction : def->list_instructions) {
    if (instruction->get_def()->readable_name != "BSSY") continue;
    ASSERT_NE(barrier_of(instruction), nullptr);
    // Changing the operand's value shows where the planner takes the barrier from: the first
    // region and the log line must both name B1.
    barrier_of(instruction)->value.u64 = 1;
    break;
  }
  testing::internal::CaptureStderr();
  const std::vector<Region> regions = planner._detect_divergence_regions(def.get(), 16);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(regions.empty());
  EXPECT_NE(log.find("divergence: detected " + std::to_string(regions.size()) + " BSSY regions"), std::string::npos);
  EXPECT_NE(log.find("  BSSY B1 @ 0x"), std::string::npos);
  for (const Region& region : regions) {
    const PVInstruction* bssy = def->map_pc_instruction.at(region.bssy_pc);
    // A region ends at the instruction after its BSYNC, so the BSYNC is one instruction, 16 bytes,
    // before: a reconvergence pc of 0x90 means a BSYNC at 0x80.
    const PVInstruction* sync = def->map_pc_instruction.at(region.reconverge_pc - 16);
    EXPECT_EQ(bssy->get_def()->readable_name, "BSSY");
    EXPECT_EQ(sync->get_def()->readable_name, "BSYNC") << std::hex << region.reconverge_pc;
    EXPECT_EQ(region.barrier_id, barrier_of(bssy)->value.u64);
  }
  EXPECT_EQ(regions.front().barrier_id, 1u);
}

}  // namespace

// The registers a warpgroup matrix word reads and writes stay in flight from the fence before it
// until the wait that retires its group: wait_group 1 retires the first of two groups only, and
// nothing is in flight before the first fence or after the last wait.
TEST(MigrationAnalyses, MatrixWordsInFlightUntilTheirWait) {
  const PVKernelDef_CUDA_SASS* def = planner_kit::kernel("k_wgmma");
  ASSERT_NE(def, nullptr);
  const auto& list = def->list_instructions;
  const auto [fences, words, waits] = planner_kit::matrix_pipeline(*def);
  ASSERT_EQ(fences.size(), 2u);
  ASSERT_EQ(words.size(), 2u);
  ASSERT_EQ(waits.size(), 2u);
  // The expectations below hold for this order only: both words are issued before the first wait,
  // so their groups overlap.
  ASSERT_TRUE(fences[0] < words[0] && words[0] < fences[1] && fences[1] < words[1] && words[1] < waits[0] &&
              waits[0] < waits[1]);
  const pv_matrix_in_flight_t in_flight = pv_matrix_in_flight(*def);
  for (uint64_t w = 0; w < 2; ++w) {
    SCOPED_TRACE("word " + std::to_string(w));
    const uint64_t a = list[words[w]]->map_operands.at("Ra")->value.u64;
    const uint64_t accumulator = list[words[w]]->map_operands.at("Rd")->value.u64;
    // The first wait leaves one newer group open and retires word 0; word 1 stays in flight until
    // the second.
    const uint64_t retired = waits[w == 0 ? 0 : 1];
    // At the index of the fence itself nothing of this word is in flight yet; for word 1 this also
    // shows that its A registers are not those of word 0.
    EXPECT_FALSE(in_flight.in_flight(fences[w], a + 3)) << "before the fence";
    // The wait's own index is included: the registers are released only from the instruction after
    // it. The offsets 3 and 7 reach past the first register, as the operands span several.
    for (uint64_t i = fences[w] + 1; i <= retired; ++i) {
      EXPECT_TRUE(in_flight.in_flight(i, a) && in_flight.in_flight(i, a + 3) && in_flight.in_flight(i, accumulator + 7))
          << "at index " << i;
    }
    EXPECT_FALSE(in_flight.in_flight(retired + 1, a)) << "after its wait";
    EXPECT_FALSE(in_flight.in_flight(0, a));
  }
  // The liveness lets the A fragment go when the word issues: the planner must not.
  const uint64_t a0 = list[words[0]]->map_operands.at("Ra")->value.u64;
  // Unknown liveness is turned into true and fails here, so the register has to be reported dead,
  // not merely be without an answer.
  EXPECT_FALSE(pv_instruction_register_live(list[words[0] + 1], "general", false, a0).value_or(true));
  EXPECT_FALSE(in_flight.empty());
  EXPECT_TRUE(pv_matrix_in_flight(*planner_kit::kernel("k_loop")).empty());
}
