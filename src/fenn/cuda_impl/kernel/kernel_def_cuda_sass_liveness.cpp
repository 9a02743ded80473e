// Register liveness of a SASS kernel over its control-flow graph, for the classes "general"
// and "uniform_general": per block (live-in and live-out) and per instruction (live before and
// after it). Every register an operand covers counts, since decoding made each one an operand.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/base/report.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

using reg_set_t = std::set<uint64_t>;

// What one instruction reads and kills, by the rules of the blocks' define/use records: reads
// (and "rw") first; an unguarded write ("w", "rw") kills, a guarded one keeps the old value
// alive; an instruction that never runs touches nothing.
void use_define_of(const PVInstruction* instruction, const std::string& reg_class, reg_set_t& use, reg_set_t& def) {
  use.clear();
  def.clear();
  if (instruction == nullptr) return;
  auto operands = instruction->map_register_operands.find(reg_class);
  if (operands == instruction->map_register_operands.end()) return;
  // Only the guard "Pg" decides: the other predicate slots of most classes are inputs.
  bool predicated = false;
  auto pg = instruction->map_operands.find("Pg");
  if (pg != instruction->map_operands.end() && pg->second != nullptr && pg->second->get_def() != nullptr &&
      pg->second->get_def()->type.find("Predicate") != std::string::npos) {
    if (pg->second->value.u64 != 7) {
      predicated = true;
    } else {
      auto negation = instruction->map_operands.find("Pg@not");
      if (negation != instruction->map_operands.end() && negation->second != nullptr &&
          negation->second->value.u64 != 0) {
        return;  // never runs
      }
    }
  }
  for (const PVOperand* operand : operands->second) {
    if (operand == nullptr || operand->get_def() == nullptr) continue;
    const std::string& access = operand->get_def()->optype;
    if (access == "r" || access == "rw") use.insert(operand->value.u64);
  }
  for (const PVOperand* operand : operands->second) {
    if (operand == nullptr || operand->get_def() == nullptr) continue;
    const std::string& access = operand->get_def()->optype;
    if (access != "w" && access != "rw") continue;
    if (predicated) {
      use.insert(operand->value.u64);
    } else {
      def.insert(operand->value.u64);
    }
  }
}

}  // namespace

pv_retval_t PVKernelDef_CUDA_SASS::parse_register_liveness() {
  if (is_register_liveness_parsed) return PV_SUCCESS;
  if (list_instructions.empty()) {
    PV_WARN_M("failed to parse register liveness, instructions haven't parsed");
    return PV_FAILED_NOT_READY;
  }
  if (cfg == nullptr || cfg->list_basic_blocks.empty()) {
    PV_WARN_M("failed to parse register liveness, CFG haven't parsed");
    return PV_FAILED_NOT_READY;
  }
  const std::vector<PVBasicBlock*>& blocks = cfg->list_basic_blocks;

  for (const char* reg_class : {"general", "uniform_general"}) {
    // Block level: iterate to the fixed point, walking the blocks backwards so that most sets
    // settle in one pass.
    std::map<const PVBasicBlock*, reg_set_t> use_of, def_of, live_in, live_out;
    for (PVBasicBlock* block : blocks) {
      pv_retval_t retval = PV_SUCCESS;
      if (PV_CALL_FAILED(retval, block->get_registers_use_set(reg_class, block->base_pc, use_of[block]))) {
        PV_WARN_M("failed to obtain USE set of basic block: base_pc(0x%lx), jump_pc(0x%lx)", block->base_pc,
                  block->base_pc);
        return retval;
      }
      if (PV_CALL_FAILED(retval, block->get_registers_define_set(reg_class, block->base_pc, def_of[block]))) {
        PV_WARN_M("failed to obtain DEF set of basic block: base_pc(0x%lx), jump_pc(0x%lx)", block->base_pc,
                  block->base_pc);
        return retval;
      }
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        const PVBasicBlock* block = *it;
        reg_set_t out;
        for (const auto& [target, pcs] : block->map_outgoing_edges) {
          const reg_set_t& in = live_in[target];
          out.insert(in.begin(), in.end());
        }
        reg_set_t in = use_of[block];
        const reg_set_t& def = def_of[block];
        for (uint64_t reg : out) {
          if (def.count(reg) == 0) in.insert(reg);
        }
        if (in != live_in[block] || out != live_out[block]) changed = true;
        live_in[block] = std::move(in);
        live_out[block] = std::move(out);
      }
    }

    // Instruction level, backwards through each block from its live-out.
    reg_set_t use, def;
    for (PVBasicBlock* block : blocks) {
      block->map_registers_in[reg_class] = block->map_incoming_edges.empty() ? reg_set_t() : live_in[block];
      block->map_registers_out[reg_class] = live_out[block];
      reg_set_t live = live_out[block];
      for (auto it = block->list_instructions.rbegin(); it != block->list_instructions.rend(); ++it) {
        PVInstruction* instruction = *it;
        if (instruction == nullptr) continue;
        instruction->map_register_set_OUT[reg_class] = live;
        use_define_of(instruction, reg_class, use, def);
        for (uint64_t reg : def) live.erase(reg);
        live.insert(use.begin(), use.end());
        instruction->map_register_set_IN[reg_class] = live;
      }
    }
  }
  is_register_liveness_parsed = true;
  return PV_SUCCESS;
}
