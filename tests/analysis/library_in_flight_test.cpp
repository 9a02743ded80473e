// Warpgroup matrix words with A in registers in cuBLASLt's Hopper cubins: how many have an A
// register that the liveness reports dead before the wait that retires the word, and how many
// once the registers in flight count as taken. The wait is found by a walk of its own, in pc
// order from the word: the word's group closes at the first gsb0 word from it on, and the first
// WARPGROUP.DEPBAR.LE gsb0, N behind at least N newer closed groups retires it.
// Each such kernel is also planned for (ten values in R2 to R11, and a predicate, a uniform and a
// general value at the top of the file) and the plans checked by the value tracker.
// A measure, run on demand (PV_MATRIX_FIGURES=N: the first N such cubins): it prints the figures.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/kernel/basic_block.h"
#include "common/kernel/live_registers.h"
#include "fenn/cuda_impl/analysis/matrix_in_flight.h"
#include "fenn/cuda_impl/analysis/register_migration.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "sass90/sm90_kit.h"
#include "support/library_cubins.h"
#include "support/value_tracker.h"

namespace {

struct figures_t {
  uint64_t words = 0;        // matrix words with A in registers
  uint64_t dead_before = 0;  // ... with an A register dead to the liveness before their wait
  uint64_t dead_after = 0;   // ... and in flight nowhere there either
  uint64_t plans = 0;        // plans the value tracker checked
  uint64_t checks = 0;       // register names and moves it checked
  uint64_t movs = 0;
  uint64_t failed_values = 0;
};

void plan_and_track(const PVKernelDef_CUDA_SASS& def, figures_t& figures) {
  using HeldValue = PVRegisterMigrationPlanner::HeldValue;
  std::vector<HeldValue> low;
  for (uint64_t reg = 2; reg < 12; ++reg) low.push_back({reg, "r" + std::to_string(reg), "general", reg});
  const std::vector<HeldValue> top = {{0, "p", "predicate", 0},
                                      {1, "u", "uniform_general", 4},
                                      {2, "g", "general", def.nb_reg_per_thread - 1}};
  // Traced where blocks start and where the matrix words and their waits are.
  std::set<uint64_t> pcs;
  for (const PVBasicBlock* block : def.list_basic_blocks()) pcs.insert(block->base_pc);
  for (uint64_t i = 0; i < def.list_instructions.size(); ++i) {
    const std::string& name = def.list_instructions[i]->get_def()->readable_name;
    if (pv_is_matrix_word(def.list_instructions[i]) || name.rfind("WARPGROUP", 0) == 0) pcs.insert(i * 16);
  }
  for (const std::vector<HeldValue>* values : {static_cast<const std::vector<HeldValue>*>(&low), &top}) {
    PVRegisterMigrationPlanner planner;
    PVMigrationResult result;
    EXPECT_EQ(planner.plan(&def, *values, pcs, 16, result), PV_SUCCESS);
    const pv_test::value_tracker_report_t report = pv_test::track_values(def, 16, *values, result);
    for (const std::string& error : report.errors) ADD_FAILURE() << def.mangled_prototype << ": " << error;
    ++figures.plans;
    figures.checks += report.nb_checks;
    figures.movs += result.list_movs.size();
    figures.failed_values += result.list_failures.size();
  }
}

uint64_t field(const PVInstruction* instruction, const char* name, uint64_t otherwise) {
  auto it = instruction->map_operands.find(name);
  return it == instruction->map_operands.end() || it->second == nullptr ? otherwise : it->second->value.u64;
}

void measure(const PVKernelDef_CUDA_SASS& def, figures_t& figures) {
  const pv_matrix_in_flight_t in_flight = pv_matrix_in_flight(def);
  const auto& list = def.list_instructions;
  for (size_t w = 0; w < list.size(); ++w) {
    if (!pv_is_matrix_word(list[w]) || list[w]->map_operands.count("Ra") == 0) continue;
    std::vector<uint64_t> a_regs;
    for (const auto& [name, operand] : list[w]->map_operands) {
      if (name == "Ra" || name.rfind("Ra_", 0) == 0) {
        if (operand->get_def() != nullptr && operand->get_def()->type == "Register") a_regs.push_back(operand->value.u64);
      }
    }
    // Closed groups newer than the word's, once its own has closed.
    bool closed = false;
    uint64_t newer = 0;
    size_t wait = list.size();
    for (size_t i = w; i < list.size(); ++i) {
      const std::string& name = list[i]->get_def()->readable_name;
      if (pv_is_matrix_word(list[i]) && (field(list[i], "gsb", 7) == 0 || field(list[i], "label_84_86", 7) == 0)) {
        if (closed) ++newer;
        closed = true;
      } else if (closed && name.rfind("WARPGROUP.depbar", 0) == 0 && field(list[i], "gsb", 1) == 0 &&
                 newer >= field(list[i], "Sb", 0)) {
        wait = i;
        break;
      }
    }
    ++figures.words;
    bool dead = false;
    bool free = false;
    for (size_t i = w + 1; i <= wait && i < list.size(); ++i) {
      for (uint64_t reg : a_regs) {
        const std::optional<bool> live = pv_instruction_register_live(list[i], "general", false, reg);
        if (live.has_value() && !*live) {
          dead = true;
          free = free || !in_flight.in_flight(i, reg);
        }
      }
    }
    figures.dead_before += dead ? 1 : 0;
    figures.dead_after += free ? 1 : 0;
  }
}

TEST(LibraryFigures, MatrixWordsInFlight) {
  const char* wanted = std::getenv("PV_MATRIX_FIGURES");
  if (wanted == nullptr) GTEST_SKIP() << "a measure: set PV_MATRIX_FIGURES to the number of cubins";
  const uint64_t nb_cubins = std::strtoull(wanted, nullptr, 10);
  PVInstructionSet_SASS* set = sm90_kit::sm90_set();
  ASSERT_NE(set, nullptr);
  PVKernelDef_CUDA_SASS::register_instruction_set("90a", set);
  figures_t total;
  uint64_t nb_seen = 0;
  ASSERT_NO_FATAL_FAILURE(pv_test::visit_library_cubins({"libcublasLt.so."}, 0, [&](pv_test::library_cubin_t& cubin) {
    if (nb_seen >= nb_cubins) {
      cubin.leave_library = true;
      return;
    }
    // sm_90a only, told from the ELF header before the kernels are read.
    PVBinaryImage_CUDACubin image;
    image.fill(cubin.bytes.data(), cubin.bytes.size());
    std::string arch;
    if (image.get_arch_version_from_byte_sequence(arch) != PV_SUCCESS || arch != "90a") return;
    testing::internal::CaptureStderr();
    const bool parsed = image.parse() == PV_SUCCESS;
    figures_t figures;
    std::map<std::string, PVKernelDef*> defs = parsed ? image.get_map_kernel_def() : std::map<std::string, PVKernelDef*>();
    for (auto& [name, def] : defs) {
      auto* sass = dynamic_cast<PVKernelDef_CUDA_SASS*>(def);
      bool has_register_a = false;
      for (const PVInstruction* instruction : sass->list_instructions) {
        has_register_a = has_register_a || (pv_is_matrix_word(instruction) && instruction->map_operands.count("Ra") != 0);
      }
      if (has_register_a && sass->parse_cfg() == PV_SUCCESS && sass->parse_register_liveness() == PV_SUCCESS) {
        measure(*sass, figures);
        plan_and_track(*sass, figures);
      }
      delete def;
    }
    testing::internal::GetCapturedStderr();
    if (figures.words == 0) return;
    ++nb_seen;
    printf("%s entry %lu of container at %lu: %lu words with A in registers, %lu with an A register dead before "
           "their wait, %lu free; %lu plans, %lu checks, %lu moves, %lu values given up\n",
           cubin.library.c_str(), static_cast<uint64_t>(cubin.entry.entry.index),
           static_cast<uint64_t>(cubin.entry.container.offset), figures.words,
           figures.dead_before, figures.dead_after, figures.plans, figures.checks, figures.movs, figures.failed_values);
    total.words += figures.words;
    total.dead_before += figures.dead_before;
    total.dead_after += figures.dead_after;
    total.plans += figures.plans;
    total.checks += figures.checks;
  }));
  printf("%lu cubins: %lu words with A in registers, %lu with an A register dead before their wait, %lu free; %lu "
         "plans, %lu checks\n",
         nb_seen, total.words, total.dead_before, total.dead_after, total.plans, total.checks);
  EXPECT_EQ(total.dead_after, 0u);
}

}  // namespace
