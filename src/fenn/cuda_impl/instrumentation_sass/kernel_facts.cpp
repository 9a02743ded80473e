#include "fenn/cuda_impl/instrumentation_sass/kernel_facts.h"

#include "common/kernel/kernel_def.h"
#include "common/model/operand.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

pv_retval_t pv_sass_kernel_facts(const PVKernelDef* def, pv_sass_kernel_facts_t& out) {
  if (def == nullptr || def->list_instructions.empty()) return PV_FAILED_INVALID_INPUT;
  const auto* first = dynamic_cast<const PVInstruction_SASS*>(def->list_instructions.front());
  if (first == nullptr || first->get_def() == nullptr) return PV_FAILED_INVALID_INPUT;
  out.arch = first->get_def_sass()->params().arch;
  out.set = PVKernelDef_CUDA_SASS::find_instruction_set(out.arch);
  if (out.set == nullptr) return PV_FAILED_NOT_EXIST;
  // The allocation holds at least every register the code names; counting only those keeps
  // the pools inside it.
  uint64_t highest = 0;
  bool any = false;
  for (const PVInstruction* instruction : def->list_instructions) {
    for (const auto& [name, operand] : instruction->map_operands) {
      if (operand == nullptr || operand->get_def() == nullptr || !operand->has_value) continue;
      if (operand->get_def()->type != "Register" || operand->value.u64 >= 255) continue;
      highest = std::max(highest, operand->value.u64);
      any = true;
    }
  }
  out.nb_general_registers = any ? highest + 1 : 0;
  return PV_SUCCESS;
}
