#include "fenn/cuda_impl/kernel/sass_table_load.h"

#include <algorithm>
#include <cstdio>

#include "common/kernel/register_access.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"

namespace {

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
  if (bank == nullptr || !bank->has_value || bank->value.u64 != kPvSassJumpTableBank) {
    return "takes its register from an LDC of another bank than 2";
  }
  if (at == nullptr || !at->has_value || at->value.s64 < 0) {
    return "takes its register from an LDC without a constant offset in its bank";
  }
  offset = at->value.u64;
  return "";
}

}  // namespace

std::string pv_sass_find_table_load(const std::vector<PVInstruction*>& list, uint64_t first, uint64_t branch,
                                    uint64_t instruction_size, pv_sass_table_load_t& out) {
  const PVOperand_SASS* source = operand_of(list[branch], "Ra");
  if (source == nullptr || !source->has_value) return "names no register";
  const uint64_t reg = source->value.u64;
  std::vector<uint64_t> use;
  std::vector<uint64_t> define;
  for (uint64_t i = branch; i-- > first;) {
    pv_register_use_define(*list[i], "general", use, define);
    if (std::find(define.begin(), define.end(), reg) != define.end()) {
      out.index = i;
      const std::string why = table_load(list[i], out.offset);
      return why.empty() ? "" : why + " at " + hex(i * instruction_size);
    }
    // A guarded write reads as a use: what it leaves in the register cannot be told.
    if (pv_sass_guard_of(list[i]) != pv_sass_guard_t::always && std::find(use.begin(), use.end(), reg) != use.end()) {
      return "takes its register from a predicated instruction at " + hex(i * instruction_size);
    }
  }
  return "has no LDC in its block that loads its register";
}

bool pv_sass_table_jump_immediate(const PVInstruction* branch, int64_t& immediate) {
  const PVOperand_SASS* operand = operand_of(branch, "sImm");
  if (operand == nullptr || !operand->has_value) return false;
  immediate = operand->value.s64;
  return true;
}
