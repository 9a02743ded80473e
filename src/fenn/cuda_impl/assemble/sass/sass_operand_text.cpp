// Text and JSON forms of SASS operands: the definition's type and name, the sub-operands of a
// compound type in brackets, the value in hexadecimal, a special register's name, and in the
// long form every constraint.

#include <cstdio>

#include "common/base/report.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_kinds.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set_registry.h"

namespace {

std::string hex_digits(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "%lx", static_cast<unsigned long>(value));
  return text;
}

// The value without the text form's "=": "UNKNOWN", "-0x..", "0x.." and, for an unsigned special
// register, its name in the set of the definition's architecture.
std::string value_text(const PVOperand_SASS& operand, const PVOperandDef_SASS& def) {
  if (!operand.has_value) return "UNKNOWN";
  if (operand.is_signed) {
    // The magnitude is taken in unsigned arithmetic, so the most negative value has one too.
    if (operand.value.s64 < 0) return "-0x" + hex_digits(0 - operand.value.u64);
    return "0x" + hex_digits(operand.value.u64);
  }
  std::string text = "0x" + hex_digits(operand.value.u64);
  if (def.type == "SpecialRegister") {
    const PVInstructionSet_SASS* set = pv_sass_find_instruction_set(def.params().arch);
    const std::string* register_name = nullptr;
    if (set != nullptr) {
      auto it = set->map_special_registers_id2name.find(operand.value.u64);
      if (it != set->map_special_registers_id2name.end()) register_name = &it->second;
    }
    text += register_name != nullptr ? " (" + *register_name + ")" : std::string(" (Unknown)");
  }
  return text;
}

void append_joined(std::string& text, const PVOperand_SASS::list_operands_t& list, bool short_form) {
  bool first = true;
  for (PVOperand_SASS* element : list) {
    if (element == nullptr) continue;
    if (!first) text += " + ";
    text += element->str(short_form);
    first = false;
  }
}

}  // namespace

std::string PVOperand_SASS::str(bool short_form) {
  const PVOperandDef_SASS* def = get_def_sass();
  if (def == nullptr) {
    PV_WARN_M("failed to render operand without definition");
    return "";
  }
  std::string text = short_form ? def->name : def->type + ":" + def->name;
  pv_sass_type_info_t info = pv_sass_text_type_info(def->type);
  switch (info.type_class) {
    case pv_sass_type_class_t::compound: {
      const bool is_c = info.lists[0] == PV_SASS_LIST_C_FIRST;
      for (uint8_t i = 0; i < info.nb_lists; ++i) {
        if (i > 0 && is_c) text += "* ";
        text += "[";
        append_joined(text, this->*pv_sass_sublists[info.lists[i]].operand_list, short_form);
        text += "]";
      }
      break;
    }
    case pv_sass_type_class_t::pr:
      text += "=0";
      break;
    default:
      text += has_value ? "=" + value_text(*this, *def) : std::string("= UNKNOWN");
      break;
  }
  if (!short_form) {
    for (PVOperand_SASS* constrain : list_constrains) {
      if (constrain == nullptr) continue;
      text += " ";
      text += constrain->str(false);
    }
  }
  return text;
}

nlohmann::json PVOperand_SASS::serialize() {
  const PVOperandDef_SASS* def = get_def_sass();
  if (def == nullptr) {
    PV_WARN_M("failed to serialize operand without definition");
    return nlohmann::json::object();
  }
  nlohmann::json result = nlohmann::json::object();
  result["type"] = def->type;
  result["name"] = def->name;
  nlohmann::json list_suboperands = nlohmann::json::array();
  pv_sass_type_info_t info = pv_sass_text_type_info(def->type);
  if (info.type_class == pv_sass_type_class_t::compound) {
    for (uint8_t i = 0; i < info.nb_lists; ++i) {
      for (PVOperand_SASS* element : this->*pv_sass_sublists[info.lists[i]].operand_list) {
        if (element != nullptr) list_suboperands.push_back(element->serialize());
      }
    }
  } else if (info.type_class != pv_sass_type_class_t::pr) {
    result["value"] = value_text(*this, *def);
  }
  result["list_suboperands"] = std::move(list_suboperands);
  nlohmann::json list_constrains_json = nlohmann::json::array();
  for (PVOperand_SASS* constrain : list_constrains) {
    if (constrain != nullptr) list_constrains_json.push_back(constrain->serialize());
  }
  result["list_constrains"] = std::move(list_constrains_json);
  return result;
}
