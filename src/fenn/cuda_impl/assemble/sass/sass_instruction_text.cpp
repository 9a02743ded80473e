// Text and JSON forms of SASS instructions: the readable name, the operands in name order and,
// in the long form, the modifiers and constant fields.

#include <typeinfo>

#include "common/base/report.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_text.h"

namespace {

bool is_opcode_operand(const PVOperand* operand) {
  return operand != nullptr && operand->get_def() != nullptr && operand->get_def()->type == "opcode";
}

// An operand of another kind (possible only for objects put in by hand) renders through its own
// str().
void append_operand(std::string& text, PVOperand* operand, bool short_form) {
  if (typeid(*operand) == typeid(PVOperand_SASS)) {
    pv_sass_append_operand_text(text, *static_cast<PVOperand_SASS*>(operand), short_form);
  } else {
    text += operand->str(short_form);
  }
}

nlohmann::json register_sets_json(const std::map<std::string, std::set<uint64_t>>& sets) {
  nlohmann::json result = nlohmann::json::object();
  for (const auto& [register_class, indexes] : sets) {
    nlohmann::json list = nlohmann::json::array();
    for (uint64_t index : indexes) list.push_back(index);
    result[register_class] = std::move(list);
  }
  return result;
}

}  // namespace

std::string PVInstruction_SASS::str(bool one_line, bool short_form) {
  if (__refuse_without_def("render the instruction")) return "";
  const PVInstructionDef_SASS* def = get_def_sass();
  const char* item_prefix = one_line ? " " : "    |- ";
  const char* item_suffix = one_line ? "" : "\n";

  // Lines of a listing are about a hundred bytes: one allocation covers most.
  std::string text;
  text.reserve(160);
  text += def->readable_name;
  if (!one_line) text += "\nOperands:\n";
  for (const auto& [name, operand] : map_operands) {
    if (operand == nullptr || (one_line && is_opcode_operand(operand))) continue;
    text += item_prefix;
    append_operand(text, operand, short_form);
    text += item_suffix;
  }
  if (!short_form) {
    if (!one_line) text += "Modifiers:\n";
    for (const auto& [name, modifier] : map_modifiers) {
      if (modifier == nullptr) continue;
      text += item_prefix;
      append_operand(text, modifier, false);
      text += item_suffix;
    }
    std::vector<PVInstructionFieldAttr_SASS*> list_constant_field_attr_sass;
    pv_retval_t retval = def->get_constant_value_fields(list_constant_field_attr_sass);
    if (retval != PV_SUCCESS) {
      PV_CHECK_RETVAL(retval, "instruction_def_sass->get_constant_value_fields(list_constant_field_attr_sass)");
      PV_WARN_M("failed to get constant value fields: instruction_name(%s)", def->name.c_str());
      return text;
    }
    if (!one_line && !list_constant_field_attr_sass.empty()) text += "Constants:\n";
    for (const PVInstructionFieldAttr_SASS* attr : list_constant_field_attr_sass) {
      text += item_prefix;
      text += attr->constant_value_name;
      text += " = ";
      text += attr->value;
      text += item_suffix;
    }
  }
  if (one_line) text += "\n";
  return text;
}

nlohmann::json PVInstruction_SASS::serialize() {
  if (__refuse_without_def("serialize the instruction")) return nlohmann::json::object();
  const PVInstructionDef_SASS* def = get_def_sass();
  nlohmann::json result = nlohmann::json::object();
  result["name"] = def->name;
  result["readable_name"] = def->readable_name;
  result["exp"] = str(true, true);
  nlohmann::json list_operands = nlohmann::json::array();
  for (const auto& [name, operand] : map_operands) {
    if (operand != nullptr) list_operands.push_back(operand->serialize());
  }
  result["list_operands"] = std::move(list_operands);
  result["bytes"] = PVUtilString::vector_to_string(bytes, true, ",");
  nlohmann::json list_modifiers = nlohmann::json::array();
  for (const auto& [name, modifier] : map_modifiers) {
    if (modifier != nullptr) list_modifiers.push_back(modifier->serialize());
  }
  result["list_modifiers"] = std::move(list_modifiers);
  result["map_register_set_IN"] = register_sets_json(map_register_set_IN);
  result["map_register_set_OUT"] = register_sets_json(map_register_set_OUT);
  return result;
}
