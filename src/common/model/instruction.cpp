#include "common/model/instruction.h"

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "common/base/exception.h"
#include "common/base/report.h"
#include "common/util/prefetch.h"

PVInstruction::PVInstruction(PVInstructionDef* def) : _def(def) {}

PVInstruction::~PVInstruction() { __release_operands(); }

void PVInstruction::__release_operands() {
  // Each object is deleted once even if it was filed twice. Every decoded instruction passes
  // here, so the distinct objects are found in one sorted array, on the stack for the couple of
  // dozen that an instruction holds, rather than a node per object.
  constexpr size_t kOnStack = 64;
  PVOperand* on_stack[kOnStack];
  std::vector<PVOperand*> on_heap;
  PVOperand** owned = on_stack;
  if (const size_t total = map_operands.size() + map_modifiers.size(); total > kOnStack) {
    on_heap.resize(total);
    owned = on_heap.data();
  }
  size_t count = 0;
  for (auto& [name, operand] : map_operands) {
    if (operand != nullptr) owned[count++] = operand;
  }
  for (auto& [name, modifier] : map_modifiers) {
    if (modifier != nullptr) owned[count++] = modifier;
  }
  std::sort(owned, owned + count, std::less<PVOperand*>());
  count = static_cast<size_t>(std::unique(owned, owned + count) - owned);
  // The operands were made long before and are cold: their loads are all asked for at once, to
  // overlap, instead of one miss after the other as each destructor reaches its object.
  for (size_t i = 0; i < count; ++i) pv_prefetch(owned[i], kReleasedOperandBytes);
  map_operands.clear();
  map_modifiers.clear();
  map_register_operands.clear();
  for (size_t i = 0; i < count; ++i) delete owned[i];
}

PVInstruction& PVInstruction::operator=(const PVInstruction& other) {
  if (this == &other) return *this;
  __release_operands();

  bytes = other.bytes;
  map_register_set_IN = other.map_register_set_IN;
  map_register_set_OUT = other.map_register_set_OUT;
  _def = other._def;

  std::map<const PVOperand*, PVOperand*> old_to_new;
  for (const auto& [name, operand] : other.map_operands) {
    PVOperand* copy = __clone_operand(operand);
    map_operands[name] = copy;
    if (operand != nullptr) old_to_new[operand] = copy;
  }
  // A register-operand entry that does not name one of other's operands has no copy here;
  // it is dropped rather than kept as a dangling or null pointer.
  for (const auto& [reg_class, operands] : other.map_register_operands) {
    register_operands_t& copies = map_register_operands[reg_class];
    for (const PVOperand* operand : operands) {
      auto it = old_to_new.find(operand);
      if (it != old_to_new.end() && it->second != nullptr) copies.insert(it->second);
    }
  }
  for (const auto& [name, modifier] : other.map_modifiers) {
    map_modifiers[name] = __clone_operand(modifier);
  }
  return *this;
}

std::string PVInstruction::str(bool one_line, bool short_form) {
  throw PVException("unimplemented method");
}

// Called by a host on a base object: reported, and an empty result instead of the end of
// the host's process.
nlohmann::json PVInstruction::serialize() {
  PV_ERROR_M("not implemented");
  return nlohmann::json();
}

pv_retval_t PVInstruction::encode(std::vector<uint8_t>& out) { return PV_FAILED_NOT_IMPLEMENTED; }

pv_retval_t PVInstruction::set_operand_unsigned(std::string opname, std::string subop_type,
                                                std::string subop_name, uint64_t value) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstruction::set_operand_signed(std::string opname, std::string subop_type,
                                              std::string subop_name, int64_t value) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstruction::set_constrain_unsigned(std::string opname, std::string subop_type,
                                                  std::string subop_name, std::string constrain,
                                                  uint64_t value) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstruction::set_constrain_signed(std::string opname, std::string subop_type,
                                                std::string subop_name, std::string constrain,
                                                int64_t value) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstruction::set_modifier(std::string modifier, uint64_t value) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

PVOperand* PVInstruction::__clone_operand(const PVOperand* operand) const {
  if (operand == nullptr) return nullptr;
  PVOperand* copy = new PVOperand(operand->get_def());
  copy->name = operand->name;
  copy->is_signed = operand->is_signed;
  copy->has_value = operand->has_value;
  copy->value = operand->value;
  return copy;
}
