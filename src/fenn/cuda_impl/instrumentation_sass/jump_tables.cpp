#include "fenn/cuda_impl/instrumentation_sass/jump_tables.h"

#include <algorithm>
#include <cstdio>

#include "common/kernel/basic_block.h"
#include "common/kernel/register_access.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"

namespace {

// The constant bank in which nvcc keeps a kernel's jump tables.
constexpr uint64_t kJumpTableBank = 2;

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%#lx", static_cast<unsigned long>(value));
  return text;
}

const PVOperand_SASS* operand_of(const PVInstruction* instruction, const char* name) {
  auto found = instruction->map_operands.find(name);
  return found == instruction->map_operands.end() ? nullptr : dynamic_cast<const PVOperand_SASS*>(found->second);
}

// The sub-operand of operand, at any depth, whose definition is named name; null when none is.
const PVOperand_SASS* sub_operand(const PVOperand_SASS* operand, const std::string& name) {
  if (operand == nullptr) return nullptr;
  if (operand->get_def() != nullptr && operand->get_def()->name == name) return operand;
  for (auto list : PVOperand_SASS::sub_lists) {
    for (const PVOperand_SASS* member : operand->*list) {
      if (const PVOperand_SASS* found = sub_operand(member, name)) return found;
    }
  }
  return nullptr;
}

// The label of an opcode modifier of the instruction ("" for the default), or null without it.
const std::string* modifier_label(const PVInstruction* instruction, const char* name) {
  const PVOperand_SASS* opcode = operand_of(instruction, "Opcode");
  if (opcode == nullptr) return nullptr;
  for (const PVOperand_SASS* constraint : opcode->list_constrains) {
    if (constraint != nullptr && constraint->get_def() != nullptr && constraint->get_def()->name == name) {
      return &constraint->enum_label;
    }
  }
  return nullptr;
}

// Why the load is not the plain LDC of a table word: a 32-bit word of bank 2 at a constant
// offset, loaded whenever the BRX runs; empty when it is, with its offset.
std::string table_load(const PVInstruction* load, uint64_t& offset) {
  const std::string& name = load->get_def()->name;
  if (name.substr(0, name.find("__")) != "ldc") return "takes its register from " + name + ", not from an LDC";
  if (pv_sass_guard_of(load) != pv_sass_guard_t::always) return "takes its register from a predicated LDC";
  const std::string* size = modifier_label(load, "sz");
  const std::string* mode = modifier_label(load, "ad");
  if (size == nullptr || !size->empty() || (mode != nullptr && !mode->empty())) {
    return "takes its register from an LDC of another size or addressing mode than a 32-bit word";
  }
  const PVOperand_SASS* address = operand_of(load, "Sa");
  const PVOperand_SASS* bank = sub_operand(address, "Sa_bank");
  const PVOperand_SASS* at = sub_operand(address, "Ra_offset");
  if (bank == nullptr || !bank->has_value || bank->value.u64 != kJumpTableBank) {
    return "takes its register from an LDC of another bank than 2";
  }
  if (at == nullptr || !at->has_value || at->value.s64 < 0) {
    return "takes its register from an LDC without a constant offset in its bank";
  }
  offset = at->value.u64;
  return "";
}

// Why the BRX at index k cannot be told; empty when it can.
std::string find_table(const PVKernelDef_CUDA_SASS& def, uint64_t size, uint64_t k, pv_jump_table_t& table) {
  const std::vector<PVInstruction*>& origin = def.list_instructions;
  const PVInstruction* branch = origin[k];
  const uint64_t pc = k * size;
  auto listed = def.map_indirect_branch_targets.find(pc);
  if (listed == def.map_indirect_branch_targets.end() || listed->second.empty()) {
    return "has no targets listed in the kernel's attributes";
  }
  for (uint64_t target : listed->second) {
    if (target % size != 0 || target / size >= origin.size()) {
      return "lists target " + hex(target) + ", which is no instruction of the kernel";
    }
  }
  table.branch = k;
  table.targets = &listed->second;
  const PVOperand_SASS* offset = operand_of(branch, "sImm");
  if (offset == nullptr || !offset->has_value || offset->value.s64 != -static_cast<int64_t>(pc + size)) {
    return "adds an offset other than minus its next pc to its table word";
  }
  const PVOperand_SASS* source = operand_of(branch, "Ra");
  if (source == nullptr || !source->has_value) return "names no register";
  const uint64_t reg = source->value.u64;
  PVBasicBlock* block = nullptr;
  if (def.get_basic_block_by_pc(pc, block) != PV_SUCCESS || block == nullptr) return "lies in no block of the graph";
  std::vector<uint64_t> use;
  std::vector<uint64_t> define;
  for (uint64_t i = k; i-- > block->base_pc / size;) {
    pv_register_use_define(*origin[i], "general", use, define);
    if (std::find(define.begin(), define.end(), reg) != define.end()) {
      table.load = i;
      const std::string why = table_load(origin[i], table.load_offset);
      return why.empty() ? "" : why + " at " + hex(i * size);
    }
    // A guarded write reads as a use: what it leaves in the register cannot be told.
    if (pv_sass_guard_of(origin[i]) != pv_sass_guard_t::always &&
        std::find(use.begin(), use.end(), reg) != use.end()) {
      return "takes its register from a predicated instruction at " + hex(i * size);
    }
  }
  return "has no LDC in its block that loads its register";
}

}  // namespace

bool pv_find_jump_tables(const PVKernelDef_CUDA_SASS& def, uint64_t instruction_size,
                         std::vector<pv_jump_table_t>& out, uint64_t& failed, std::string& why) {
  out.clear();
  const std::vector<PVInstruction*>& origin = def.list_instructions;
  for (uint64_t k = 0; k < origin.size(); ++k) {
    if (!pv_sass_is_table_jump(origin[k])) continue;
    pv_jump_table_t table;
    why = find_table(def, instruction_size, k, table);
    if (!why.empty()) {
      failed = k;
      return false;
    }
    out.push_back(table);
  }
  return true;
}
