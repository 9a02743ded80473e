#include "fenn/cuda_impl/assemble/ptx/instruction_ptx.h"

#include <typeinfo>

#include <nlohmann/json.hpp>

#include "fenn/cuda_impl/assemble/ptx/instruction_def_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/operand_ptx.h"

PVInstruction_PTX::PVInstruction_PTX(PVInstructionDef_PTX* def) : PVInstruction(def) {}

namespace {

// The most operand objects whose distinctness is checked pairwise; a statement has a handful.
constexpr size_t k_max_checked_operands = 16;

// Collects the operand objects of map into out (up to k_max_checked_operands, counted in nb_out);
// false when one of them is there already or there are more.
bool collect_distinct(const std::map<std::string, PVOperand*>& map, PVOperand** out, size_t& nb_out) {
  for (const auto& entry : map) {
    PVOperand* operand = entry.second;
    if (operand == nullptr) continue;
    if (nb_out == k_max_checked_operands) return false;
    for (size_t i = 0; i < nb_out; ++i) {
      if (out[i] == operand) return false;
    }
    out[nb_out++] = operand;
  }
  return true;
}

}  // namespace

// A decoded statement files each of its few operand objects once: they are freed here, without
// the base's sorted search for objects filed twice, which made a vector per statement. Maps that
// hold an object twice, or many objects, are left to the base.
PVInstruction_PTX::~PVInstruction_PTX() {
  PVOperand* owned[k_max_checked_operands];
  size_t nb_owned = 0;
  if (!collect_distinct(map_operands, owned, nb_owned) || !collect_distinct(map_modifiers, owned, nb_owned)) return;
  map_operands.clear();
  map_modifiers.clear();
  map_register_operands.clear();
  for (size_t i = 0; i < nb_owned; ++i) delete owned[i];
}

PVInstruction_PTX* PVInstruction_PTX::clone() const {
  auto* copy = new PVInstruction_PTX(dynamic_cast<PVInstructionDef_PTX*>(_def));
  static_cast<PVInstruction&>(*copy) = *this;
  copy->_params = _params;
  return copy;
}

PVOperand* PVInstruction_PTX::__clone_operand(const PVOperand* operand) const {
  if (operand == nullptr) return nullptr;
  if (auto* ptx = dynamic_cast<const PVOperand_PTX*>(operand)) return ptx->clone();
  return PVInstruction::__clone_operand(operand);
}

std::string PVInstruction_PTX::__render() const {
  // Decoded statements are all of this definition class: the exact type is checked before the
  // slower cast.
  const PVInstructionDef_PTX* def = _def != nullptr && typeid(*_def) == typeid(PVInstructionDef_PTX)
                                        ? static_cast<const PVInstructionDef_PTX*>(_def)
                                        : dynamic_cast<const PVInstructionDef_PTX*>(_def);
  if (def == nullptr) return std::string();
  return def->render_plan.render(def->asm_template, map_operands, _params.predicate_negated, _params.opcode_text);
}

pv_retval_t PVInstruction_PTX::encode(std::vector<uint8_t>& out) {
  std::string text = __render();
  out.assign(text.begin(), text.end());
  return PV_SUCCESS;
}

std::string PVInstruction_PTX::str(bool verbose, bool with_details) { return __render(); }

nlohmann::json PVInstruction_PTX::serialize() {
  nlohmann::json out = nlohmann::json::object();
  out["asm"] = __render();
  return out;
}

pv_retval_t PVInstruction_PTX::__set_operand_text(const std::string& opname, uint64_t bits, std::string text) {
  auto found = map_operands.find(opname);
  if (found == map_operands.end()) return PV_FAILED_NOT_EXIST;
  PVOperand* operand = found->second;
  if (operand == nullptr) return PV_FAILED_NOT_EXIST;
  operand->value.u64 = bits;
  operand->name = std::move(text);
  return PV_SUCCESS;
}

pv_retval_t PVInstruction_PTX::set_operand_unsigned(std::string opname, std::string subop_type,
                                                    std::string subop_name, uint64_t value) {
  return __set_operand_text(opname, value, std::to_string(value));
}

pv_retval_t PVInstruction_PTX::set_operand_signed(std::string opname, std::string subop_type,
                                                  std::string subop_name, int64_t value) {
  return __set_operand_text(opname, static_cast<uint64_t>(value), std::to_string(value));
}

pv_retval_t PVInstruction_PTX::set_constrain_unsigned(std::string opname, std::string subop_type,
                                                      std::string subop_name, std::string constrain,
                                                      uint64_t value) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstruction_PTX::set_constrain_signed(std::string opname, std::string subop_type,
                                                    std::string subop_name, std::string constrain,
                                                    int64_t value) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstruction_PTX::set_modifier(std::string name, uint64_t value) { return PV_FAILED_NOT_IMPLEMENTED; }

PVInstructionExt_PTX::~PVInstructionExt_PTX() = default;

PVInstructionExt_PTX* PVInstructionExt_PTX::create(PVInstructionDefExt_PTX* def) {
  PVInstructionDef_PTX* base = def != nullptr ? dynamic_cast<PVInstructionDef_PTX*>(def) : nullptr;
  return new PVInstruction_PTX(base);
}

PVInstructionExt_PTX* PVInstructionExt_PTX::get_ext_ptr(PVInstruction* instruction) {
  return dynamic_cast<PVInstruction_PTX*>(instruction);
}

PVInstruction* PVInstructionExt_PTX::get_base_ptr() { return dynamic_cast<PVInstruction_PTX*>(this); }
