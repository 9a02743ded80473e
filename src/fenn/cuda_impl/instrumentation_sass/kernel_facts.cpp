#include "fenn/cuda_impl/instrumentation_sass/kernel_facts.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "common/model/operand.h"
#include "fenn/cuda_impl/analysis/register_budget.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

// A block may hold 1024 threads and an SM gives a block at most 64K registers: a count up to 64
// launches whatever block shape the host picks, so raising a count to it never turns a launch
// that worked into one that fails.
constexpr uint64_t kCountForAnyBlock = 64;

std::atomic<uint64_t> g_kernel_walk_steps{0};

// The smallest register budget a warp of the kernel switches to (USETMAXREG), or UINT64_MAX
// for a kernel without switches. A warp that lowered its budget owns no register past it.
uint64_t smallest_budget(const PVKernelDef& def) {
  uint64_t smallest = UINT64_MAX;
  for (const PVInstruction* instruction : def.list_instructions) {
    const std::optional<uint64_t> count = pv_register_budget_switch(instruction);
    if (count.has_value()) smallest = std::min(smallest, *count);
  }
  pv_sass_count_kernel_walk(def.list_instructions.size());
  return smallest;
}

}  // namespace

pv_retval_t pv_sass_kernel_facts(const PVKernelDef* def, pv_sass_kernel_facts_t& out) {
  const auto* sass = dynamic_cast<const PVKernelDef_CUDA_SASS*>(def);
  if (sass == nullptr || sass->list_instructions.empty()) return PV_FAILED_INVALID_INPUT;
  out.arch = sass->params()->arch_version;
  out.set = PVKernelDef_CUDA_SASS::find_instruction_set(out.arch);
  if (out.set == nullptr) return PV_FAILED_NOT_EXIST;
  out.nb_general_registers = sass->nb_reg_per_thread;
  // The per-thread limit of the architecture is the id of RZ: counts stay below it.
  auto limit = out.set->arch_metadata.find("max_general_reg_per_thread");
  const uint64_t per_thread = limit != out.set->arch_metadata.end() && limit->second.is_number_unsigned()
                                  ? limit->second.get<uint64_t>()
                                  : 0;
  const uint64_t budget = smallest_budget(*sass);
  if (budget != UINT64_MAX) {
    // Budgets are set against the count the kernel was built with; it stays.
    out.general_register_limit = std::min(out.nb_general_registers, budget);
  } else if (out.nb_general_registers == 0) {
    out.general_register_limit = 0;  // no count recorded: nothing is known to be the kernel's
  } else {
    out.general_register_limit = std::max(out.nb_general_registers, std::min(per_thread, kCountForAnyBlock));
  }
  return PV_SUCCESS;
}

uint64_t pv_sass_kernel_walk_steps() { return g_kernel_walk_steps.load(std::memory_order_relaxed); }

void pv_sass_count_kernel_walk(uint64_t nb_instructions) {
  g_kernel_walk_steps.fetch_add(nb_instructions, std::memory_order_relaxed);
}
