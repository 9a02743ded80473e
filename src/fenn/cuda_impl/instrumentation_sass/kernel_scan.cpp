/*
 * Gathers into one record which registers of a kernel are off limits and which of its code the
 * graph does not reach. pv_sass_kernel_scan fills the facts first, and a failure there ends the
 * scan; then it collects unguarded writes instruction by instruction, marks the unreached indices
 * and takes the matrix registers in flight. The walks made here are reported to
 * pv_sass_count_kernel_walk.
 */
#include "fenn/cuda_impl/instrumentation_sass/kernel_scan.h"

#include <algorithm>

#include "common/kernel/cfg.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_call_convention.h"

namespace {

// An instruction without a dst_wr_sb modifier adds nothing, whereas one whose modifier holds no
// value, or a value that is no scoreboard index, counts as unguarded.
void add_unguarded_writes(const PVInstruction* instruction, std::set<uint64_t>& general,
                          std::set<uint64_t>& uniform) {
  auto sb = instruction->map_modifiers.find("dst_wr_sb");
  if (sb == instruction->map_modifiers.end() || sb->second == nullptr) return;
  if (sb->second->has_value && (sb->second->value.u64 & 7) < PVInstrumentCxt_CUDA::kNbScoreboards) return;
  for (const auto& [name, operand] : instruction->map_operands) {
    if (operand == nullptr || operand->get_def() == nullptr || !operand->has_value) continue;
    const PVOperandDef* def = operand->get_def();
    if (def->optype.find('w') == std::string::npos) continue;
    const int class_index = pv_sass_register_class_index_of_type(def->type);
    std::set<uint64_t>* target = class_index == 0 ? &general : class_index == 2 ? &uniform : nullptr;
    if (target == nullptr) continue;
    // A 64- or 128-bit result covers the registers after the first.
    uint64_t width = 1;
    auto opcode = instruction->map_operands.find("Opcode");
    if (opcode != instruction->map_operands.end()) {
      if (const auto* op = dynamic_cast<const PVOperand_SASS*>(opcode->second)) {
        auto sz = op->map_constrains.find("sz");
        if (sz != op->map_constrains.end() && sz->second != nullptr && sz->second->has_value) {
          width = sz->second->value.u64 == 5 ? 2 : sz->second->value.u64 == 6 ? 4 : 1;
        }
      }
    }
    // The opcode's sz sets one width for every written operand: sz 6 with destination 4 adds 4, 5,
    // 6 and 7, and an opcode without sz adds just the first register.
    for (uint64_t i = 0; i < width; ++i) target->insert(operand->value.u64 + i);
  }
}

// Marks each origin index that no block reached from the entry covers (a block covers the pcs
// from its base to its end, both included).
void mark_unreached(const PVKernelDef& def, std::vector<bool>& only_through_registers) {
  const auto* sass = dynamic_cast<const PVKernelDef_CUDA_SASS*>(&def);
  only_through_registers.clear();
  if (sass == nullptr || def.cfg == nullptr || def.cfg->list_basic_blocks.empty()) return;
  const uint64_t n = def.list_instructions.size();
  const bool calls_through_registers = !pv_sass_unknown_calls(*sass).empty();
  pv_sass_count_kernel_walk(n);
  // The vector stays empty here, which only_through_registers() reads as false for every index.
  if (!calls_through_registers) return;
  const uint64_t size = def.cfg->instruction_size;
  only_through_registers.assign(n, true);
  for (const PVBasicBlock* block : def.cfg->get_dfs_sequence(true)) {
    if (block->list_instructions.empty() || n == 0) continue;
    if (size == 0) {  // every index sits at pc 0
      if (block->base_pc == 0) only_through_registers.assign(n, false);
      continue;
    }
    // The base rounds up and the end rounds down: with size 16, a block from 0x28 to 0x48 covers
    // indices 3 and 4. The clamp keeps an end past the kernel inside the vector.
    const uint64_t first = (block->base_pc + size - 1) / size;
    const uint64_t last = std::min(block->end_pc / size, n - 1);
    for (uint64_t index = first; index <= last; ++index) only_through_registers[index] = false;
  }
}

}  // namespace

pv_retval_t pv_sass_kernel_scan(const PVKernelDef* def, pv_sass_kernel_scan_t& out) {
  out = {};
  pv_retval_t retval = pv_sass_kernel_facts(def, out.facts);
  if (retval != PV_SUCCESS) return retval;
  // The facts call has rejected a null def and an empty instruction list, so def can be
  // dereferenced from here on; on its failure def and cfg stay null in out.
  out.def = def;
  out.cfg = def->cfg;
  for (const PVInstruction* instruction : def->list_instructions) {
    add_unguarded_writes(instruction, out.unguarded_general, out.unguarded_uniform);
  }
  pv_sass_count_kernel_walk(def->list_instructions.size());
  mark_unreached(*def, out.reached_only_through_registers);
  out.in_flight = pv_matrix_in_flight(*def);
  return PV_SUCCESS;
}
