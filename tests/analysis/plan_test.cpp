// Register migration plans of real kernels, checked by the value tracker on every path: values
// in registers that the kernels overwrite in diamonds, loops, BSSY regions and joins, or that
// a register-budget switch takes back; and the held values that no plan can honour.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fenn/cuda_impl/analysis/register_migration.h"
#include "planner_kit.h"
#include "support/value_tracker.h"

namespace {

using HeldValue = PVRegisterMigrationPlanner::HeldValue;

struct setup_t {
  const char* name;
  // Values by class and register; a register of -1 stands for the kernel's last register.
  std::vector<std::pair<const char*, int64_t>> registers;
};

// Values in registers the kernels use everywhere, alone and several at once.
const setup_t k_setups[] = {
    {"one low general", {{"general", 2}}},
    {"generals across the file", {{"general", 0}, {"general", 3}, {"general", 6}, {"general", -1}}},
    {"uniform and general", {{"uniform_general", 4}, {"uniform_general", 5}, {"general", 4}}},
    {"predicate", {{"predicate", 0}}},
    {"ten low generals",
     {{"general", 2}, {"general", 3}, {"general", 4}, {"general", 5}, {"general", 6}, {"general", 7}, {"general", 8},
      {"general", 9}, {"general", 10}, {"general", 11}}},
};

std::vector<HeldValue> values_of(const setup_t& setup, const PVKernelDef_CUDA_SASS& def) {
  std::vector<HeldValue> values;
  for (const auto& [cls, reg] : setup.registers) {
    const uint64_t id = values.size();
    const uint64_t init = reg < 0 ? def.nb_reg_per_thread - 1 : static_cast<uint64_t>(reg);
    values.push_back({id, std::string(cls) + "_" + std::to_string(init), cls, init});
  }
  return values;
}

std::set<uint64_t> every_pc(const PVKernelDef_CUDA_SASS& def) {
  std::set<uint64_t> pcs;
  for (uint64_t i = 0; i < def.list_instructions.size(); ++i) pcs.insert(i * 16);
  return pcs;
}

struct totals_t {
  uint64_t movs = 0;
  uint64_t exit_movs = 0;       // at a block's end, or before its closing transfer
  uint64_t back_edge_movs = 0;  // at the end of a block with an edge back to an earlier one
  uint64_t bssy_movs = 0;       // before a BSSY
  uint64_t switch_movs = 0;     // before a register-budget switch
  std::map<uint32_t, uint64_t> failures;  // by mode
};

// Plans, then checks the plan against the tracker and the register limits.
PVMigrationResult plan_and_track(const PVKernelDef_CUDA_SASS& def, const std::vector<HeldValue>& values,
                                 const std::set<uint64_t>& trace_pcs, totals_t& totals) {
  PVRegisterMigrationPlanner planner;
  PVMigrationResult result;
  testing::internal::CaptureStderr();
  EXPECT_EQ(planner.plan(&def, values, trace_pcs, 16, result), PV_SUCCESS);
  testing::internal::GetCapturedStderr();

  const pv_test::value_tracker_report_t report = pv_test::track_values(def, 16, values, result);
  for (const std::string& error : report.errors) ADD_FAILURE() << error;
  EXPECT_GT(report.nb_states, 0u);

  const auto& blocks = def.list_basic_blocks();
  for (const PVMigrationMOV& move : result.list_movs) {
    if (move.reg_type == "general") {
      EXPECT_LT(move.dst_reg, def.nb_reg_per_thread);
    }
    if (move.reg_type == "uniform_general") {
      EXPECT_LT(move.dst_reg, 63u) << "URZ";
    }
    EXPECT_GE(move.dst_reg, 2u);
    EXPECT_NE(move.src_reg, move.dst_reg);
    const uint64_t n = blocks.at(move.bb_idx)->list_instructions.size();
    EXPECT_LE(move.insert_idx, n);
    if (move.insert_idx + 1 >= n) {
      ++totals.exit_movs;
      const PVBasicBlock* block = blocks.at(move.bb_idx);
      for (const auto& [to, pcs] : block->map_outgoing_edges) {
        if (to->base_pc <= block->base_pc && move.insert_idx + 1 >= n) ++totals.back_edge_movs;
      }
    }
    const PVInstruction* at = move.insert_idx < n ? blocks.at(move.bb_idx)->list_instructions[move.insert_idx] : nullptr;
    if (at != nullptr && at->get_def()->readable_name == "BSSY") ++totals.bssy_movs;
    if (at != nullptr && at->get_def()->readable_name.rfind("USETMAXREG", 0) == 0) ++totals.switch_movs;
  }
  totals.movs += result.list_movs.size();
  for (const PVMigrationFailure& failure : result.list_failures) ++totals.failures[failure.mode];

  // A kept value is known at every trace pc a path reaches; a failed one at none.
  std::set<uint64_t> failed;
  for (const PVMigrationFailure& failure : result.list_failures) {
    EXPECT_TRUE(failed.insert(failure.value_id).second) << "a value fails once";
    EXPECT_EQ(result.map_value_movs.count(failure.value_id), 0u);
  }
  EXPECT_EQ(result.map_value_movs.size() + failed.size(), values.size());
  for (uint64_t pc : trace_pcs) {
    if (report.set_pc_reached.count(pc) == 0) continue;
    auto entry = result.map_trace_pc_regs.find(pc);
    for (const auto& [value, movs] : result.map_value_movs) {
      EXPECT_TRUE(movs.empty());
      EXPECT_TRUE(entry != result.map_trace_pc_regs.end() && entry->second.count(value)) << "value " << value
                                                                                          << " at pc " << pc;
    }
    if (entry == result.map_trace_pc_regs.end()) continue;
    for (uint64_t value : failed) EXPECT_EQ(entry->second.count(value), 0u) << "failed value at pc " << pc;
  }
  return result;
}

TEST(MigrationPlan, TrackerAgreesOnEveryKernelAndSetup) {
  totals_t totals;
  for (const char* name :
       {"k_diamond", "k_loop", "k_region", "k_join", "k_warp_spec", "k_release", "k_wgmma", "k_call", "k_switch"}) {
    const PVKernelDef_CUDA_SASS* def = planner_kit::kernel(name);
    ASSERT_NE(def, nullptr);
    ASSERT_GT(def->nb_reg_per_thread, 8u) << name;
    for (const setup_t& setup : k_setups) {
      SCOPED_TRACE(std::string(name) + ": " + setup.name);
      plan_and_track(*def, values_of(setup, *def), every_pc(*def), totals);
    }
  }
  EXPECT_GT(totals.movs, 0u);
  EXPECT_GT(totals.exit_movs, 0u);
  // The shapes were planned for, not only passed through: joins, loop back edges, BSSY regions.
  EXPECT_GT(totals.back_edge_movs, 0u);
  EXPECT_GT(totals.bssy_movs, 0u);
  EXPECT_GT(totals.switch_movs, 0u) << "values leave the registers a switch gives back";
  EXPECT_GT(totals.failures[PV_MIGRATION_CHAIN_STEP], 0u) << "a predicate has no dead register to go to";
}

// Where the plan cannot be sound it refuses instead of guessing.
TEST(MigrationPlan, RefusesWithoutGraphOrLiveness) {
  const PVKernelDef_CUDA_SASS* real = planner_kit::kernel("k_diamond");
  ASSERT_NE(real, nullptr);
  PVRegisterMigrationPlanner planner;
  PVMigrationResult result;
  result.list_movs.resize(2);
  const std::vector<HeldValue> values{{0, "v", "general", 2}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(planner.plan(nullptr, values, {0}, 16, result), PV_FAILED_INVALID_INPUT);
  EXPECT_TRUE(result.list_movs.empty()) << "reset first";
  std::unique_ptr<PVKernelDef> copy(real->clone());
  delete copy->cfg;
  copy->cfg = nullptr;
  EXPECT_EQ(planner.plan(copy.get(), values, {0}, 16, result), PV_FAILED_NOT_READY) << "no graph";
  ASSERT_EQ(copy->parse_cfg(), PV_SUCCESS);
  EXPECT_EQ(planner.plan(copy.get(), values, {0}, 16, result), PV_FAILED_NOT_READY) << "no liveness";
  EXPECT_TRUE(result.map_value_movs.empty());
  ASSERT_EQ(copy->parse_register_liveness(), PV_SUCCESS);
  EXPECT_EQ(planner.plan(copy.get(), {}, {0}, 16, result), PV_SUCCESS);
  EXPECT_TRUE(result.map_trace_pc_regs.empty());
  EXPECT_EQ(planner.plan(copy.get(), values, {0}, 16, result), PV_SUCCESS);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.map_trace_pc_regs.at(0).at(0), 2u);
}

// A value whose register an instruction writes: the trace entry at that pc still names the
// old register, the move goes before the instruction, and the next pc names the new one.
TEST(MigrationPlan, OverwriteAtATracePc) {
  const PVKernelDef_CUDA_SASS* def = planner_kit::kernel("k_diamond");
  ASSERT_NE(def, nullptr);
  const PVBasicBlock* entry = def->list_basic_blocks().front();
  PVRegisterMigrationPlanner planner;
  uint64_t j = 0;
  uint64_t reg = 0;
  for (; j + 1 < entry->list_instructions.size(); ++j) {
    const std::set<uint64_t> written = planner._get_def_set(entry->list_instructions[j], "general");
    auto found = std::find_if(written.begin(), written.end(), [&](uint64_t r) { return r >= 2 && r < 255; });
    if (found != written.end()) {
      reg = *found;
      break;
    }
  }
  ASSERT_LT(j + 1, entry->list_instructions.size()) << "the entry block writes a register";
  const uint64_t pc = j * 16;
  const std::vector<HeldValue> values{{7, "stamp", "general", reg}};
  totals_t totals;
  const PVMigrationResult result = plan_and_track(*def, values, {pc, pc + 16}, totals);
  EXPECT_EQ(result.map_trace_pc_regs.at(pc).at(7), reg);
  ASSERT_FALSE(result.list_movs.empty());
  const PVMigrationMOV& move = result.list_movs.front();
  EXPECT_EQ(move.bb_idx, 0u);
  EXPECT_EQ(move.insert_idx, j);
  EXPECT_EQ(move.src_reg, reg);
  EXPECT_EQ(result.map_trace_pc_regs.at(pc + 16).at(7), move.dst_reg);
  EXPECT_EQ(move.value_id, 7u);
}

// Only the producer's switch block and the next one traced, as a tool that watches the
// producer would: a value that comes from the entry in a high register is named below 40 at
// every traced pc, the WARPSYNC before the switch included, since that block is the producer's.
TEST(MigrationPlan, ValuesTracedAroundTheProducersSwitch) {
  const PVKernelDef_CUDA_SASS* def = planner_kit::kernel("k_warp_spec");
  ASSERT_NE(def, nullptr);
  const auto& blocks = def->list_basic_blocks();
  auto holder = std::find_if(blocks.begin(), blocks.end(), [](const PVBasicBlock* block) {
    return std::any_of(block->list_instructions.begin(), block->list_instructions.end(), [](const PVInstruction* at) {
      return at->get_def()->readable_name.rfind("USETMAXREG", 0) == 0 && at->map_operands.at("Sb")->value.u64 == 40;
    });
  });
  ASSERT_NE(holder, blocks.end());
  ASSERT_NE(std::next(holder), blocks.end());
  std::set<uint64_t> trace_pcs;
  for (uint64_t pc = (*holder)->base_pc; pc <= (*std::next(holder))->end_pc; pc += 16) trace_pcs.insert(pc);
  const std::vector<HeldValue> values{{0, "high", "general", def->nb_reg_per_thread - 1}, {1, "low", "general", 4}};
  totals_t totals;
  const PVMigrationResult result = plan_and_track(*def, values, trace_pcs, totals);
  EXPECT_EQ(result.map_value_movs.size(), 2u);
  EXPECT_EQ(result.map_trace_pc_regs.size(), trace_pcs.size());
  for (const auto& [pc, regs] : result.map_trace_pc_regs) {
    for (const auto& [value, reg] : regs) EXPECT_LT(reg, 40u) << "value " << value << " at pc " << std::hex << pc;
  }
}

// Values that name no register a thread has, or one register twice, are refused before any
// planning; entries of one id are one value, and one register number in two classes is two
// registers.
TEST(MigrationPlan, RefusesValuesNoPlanCanHonour) {
  const PVKernelDef_CUDA_SASS* def = planner_kit::kernel("k_loop");
  ASSERT_NE(def, nullptr);
  struct case_t {
    const char* name;
    std::vector<HeldValue> values;
    pv_retval_t retval;
    const char* message;  // in the warning of a refusal
    uint64_t nb_planned;  // values kept or given up when planned
  };
  const case_t cases[] = {
      {"general in RZ", {{0, "a", "general", 255}}, PV_FAILED_INVALID_INPUT, "'a' is in R255", 0},
      {"general past RZ", {{0, "a", "general", 1000}}, PV_FAILED_INVALID_INPUT, "'a' is in R1000", 0},
      {"uniform in URZ", {{0, "a", "uniform_general", 63}}, PV_FAILED_INVALID_INPUT, "'a' is in UR63", 0},
      {"predicate in PT", {{0, "a", "predicate", 7}}, PV_FAILED_INVALID_INPUT, "'a' is in P7", 0},
      {"unknown class", {{0, "a", "general", 3}, {1, "b", "bogus", 2}}, PV_FAILED_INVALID_INPUT,
       "'b' has no register class 'bogus'", 0},
      {"two values in R30", {{0, "a", "general", 30}, {1, "b", "general", 30}}, PV_FAILED_INVALID_INPUT,
       "values 'a' and 'b' are both in R30", 0},
      {"an id that moves onto another value", {{0, "a", "general", 30}, {1, "b", "general", 31}, {0, "a", "general", 31}},
       PV_FAILED_INVALID_INPUT, "both in R31", 0},
      {"an id that moves off", {{0, "a", "general", 30}, {0, "a", "general", 31}, {1, "b", "general", 30}}, PV_SUCCESS,
       nullptr, 2},
      {"one number in two classes", {{0, "a", "general", 30}, {1, "b", "uniform_general", 30}, {2, "c", "predicate", 6}},
       PV_SUCCESS, nullptr, 3},
  };
  PVRegisterMigrationPlanner planner;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    PVMigrationResult result;
    result.list_movs.resize(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(planner.plan(def, c.values, every_pc(*def), 16, result), c.retval);
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.retval == PV_SUCCESS) {
      EXPECT_EQ(result.map_value_movs.size() + result.list_failures.size(), c.nb_planned);
      continue;
    }
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_TRUE(result.list_movs.empty() && result.map_value_movs.empty() && result.map_trace_pc_regs.empty());
  }
}

TEST(MigrationPlan, TracePcsOutsideTheKernelAndDuplicateValues) {
  const PVKernelDef_CUDA_SASS* def = planner_kit::kernel("k_loop");
  ASSERT_NE(def, nullptr);
  PVRegisterMigrationPlanner planner;
  PVMigrationResult result;
  testing::internal::CaptureStderr();
  EXPECT_EQ(planner.plan(def, {{0, "a", "general", 2}, {1, "b", "general", 3}}, {0x7fff0}, 16, result), PV_SUCCESS);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.map_value_movs.size(), 2u) << "nothing to keep: every value is fine";
  EXPECT_TRUE(result.list_movs.empty());
  EXPECT_TRUE(result.map_trace_pc_regs.empty());

  testing::internal::CaptureStderr();
  EXPECT_EQ(planner.plan(def, {{0, "a", "general", 2}, {3, "c", "general", 4}, {0, "a2", "general", 5}}, {0}, 16, result),
            PV_SUCCESS);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.map_trace_pc_regs.at(0), (std::map<uint64_t, uint64_t>{{0, 5}, {3, 4}}));
  EXPECT_NE(log.find("migration planner: " + std::to_string(def->list_basic_blocks().size()) + " BBs, 3 values, 1 trace PCs"),
            std::string::npos);
  EXPECT_NE(log.find("migration: trace PC 0x0: v0=R5 v3=R4 \n"), std::string::npos);
  EXPECT_NE(log.find("migration: value 'a2' OK"), std::string::npos);
}

}  // namespace
