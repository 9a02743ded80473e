// The text form of SASS operands: the definition's type and name, the sub-operands of a
// compound type in brackets, the value in hexadecimal, a special register's name, and in the
// long form every constraint. The value texts are shared with the JSON form
// (sass_operand_json.cpp).

#include <bit>
#include <cstring>
#include <cstdio>
#include <string_view>

#include "common/base/report.h"
#include "common/memory/text_buffer.h"
#include "fenn/cuda_impl/arch/sass_unsettled_register.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set_registry.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_kinds.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_text.h"

bool pv_sass_lists_operand(const std::string& key, const PVOperand& operand) {
  const PVOperandDef* def = operand.get_def();
  return def == nullptr || !pv_sass_is_unsettled_cover(key, def->name, def->type);
}

bool pv_sass_names_special_register(const PVOperand_SASS& operand, const PVOperandDef_SASS& def) {
  return operand.has_value && !operand.is_signed && std::string_view(def.type) == "SpecialRegister";
}

namespace {

// The value without the text form's "=": the number and, for an unsigned special register, its
// name in the set of the definition's architecture.
void append_value_text(pv_text_buffer_t& text, const PVOperand_SASS& operand, const PVOperandDef_SASS& def) {
  text.end_at(pv_sass_put_number_text(text.room(PV_SASS_NUMBER_TEXT), operand));
  if (!pv_sass_names_special_register(operand, def)) return;
  const PVInstructionSet_SASS* set = pv_sass_find_instruction_set(def.params().arch);
  const std::string* register_name = nullptr;
  if (set != nullptr) {
    auto it = set->map_special_registers_id2name.find(operand.value.u64);
    if (it != set->map_special_registers_id2name.end()) register_name = &it->second;
  }
  if (register_name != nullptr) {
    text.put(" (");
    text.put(*register_name);
    text.put(')');
  } else {
    text.put(" (Unknown)");
  }
}

}  // namespace

void pv_sass_append_value_text(std::string& text, const PVOperand_SASS& operand, const PVOperandDef_SASS& def) {
  pv_text_buffer_t value;
  append_value_text(value, operand, def);
  text += value.view();
}

namespace {

// The text form of an operand with a definition appended to text: a whole operand tree is
// written into one buffer. A member without a definition is left to its own str(), which reports.
void append_operand_text(pv_text_buffer_t& text, PVOperand_SASS& operand, const PVOperandDef_SASS& def,
                         bool short_form);

void append_member_text(pv_text_buffer_t& text, PVOperand_SASS& member, bool short_form) {
  const PVOperandDef_SASS* def = member.get_def_sass();
  if (def == nullptr) {
    text.put(member.str(short_form));
  } else {
    append_operand_text(text, member, *def, short_form);
  }
}

void append_operand_text(pv_text_buffer_t& text, PVOperand_SASS& operand, const PVOperandDef_SASS& def,
                         bool short_form) {
  if (!short_form) {
    text.put(def.type);
    text.put(':');
  }
  text.put(def.name);
  pv_sass_type_info_t info = pv_sass_text_type_info(def.type);
  switch (info.type_class) {
    case pv_sass_type_class_t::compound: {
      const bool is_c = info.lists[0] == PV_SASS_LIST_C_FIRST;
      for (uint8_t i = 0; i < info.nb_lists; ++i) {
        if (i > 0 && is_c) text.put("* ");
        text.put('[');
        bool first = true;
        for (PVOperand_SASS* element : operand.*pv_sass_sublists[info.lists[i]].operand_list) {
          if (element == nullptr) continue;
          if (!first) text.put(" + ");
          append_member_text(text, *element, short_form);
          first = false;
        }
        text.put(']');
      }
      break;
    }
    case pv_sass_type_class_t::pr:
      text.put("=0");
      break;
    default:
      if (operand.has_value) {
        text.put('=');
        append_value_text(text, operand, def);
      } else {
        text.put("= UNKNOWN");
      }
      break;
  }
  if (!short_form) {
    for (PVOperand_SASS* constrain : operand.list_constrains) {
      if (constrain == nullptr) continue;
      text.put(' ');
      append_member_text(text, *constrain, false);
    }
  }
}

}  // namespace

void pv_sass_append_operand_text(pv_text_buffer_t& text, PVOperand_SASS& operand, bool short_form) {
  append_member_text(text, operand, short_form);
}

std::string PVOperand_SASS::str(bool short_form) {
  const PVOperandDef_SASS* def = get_def_sass();
  if (def == nullptr) {
    PV_WARN_M("failed to render operand without definition");
    return "";
  }
  pv_text_buffer_t text;
  append_operand_text(text, *this, *def, short_form);
  return text.str();
}
