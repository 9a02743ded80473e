// Text and JSON forms of SASS instructions: the readable name, the operands in name order and,
// in the long form, the modifiers and constant fields.

#include <string_view>
#include <typeinfo>

#include "common/base/report.h"
#include "common/util/json_writer.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_text.h"

namespace {

bool is_opcode_operand(const PVOperand* operand) {
  return operand != nullptr && operand->get_def() != nullptr && std::string_view(operand->get_def()->type) == "opcode";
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

template <class Writer>
void write_register_sets(Writer& writer, const PVInstruction::register_sets_t& sets) {
  writer.begin_object();
  for (const auto& [register_class, indexes] : sets) {
    writer.key(register_class);
    writer.begin_array();
    for (uint64_t index : indexes) writer.value(index);
    writer.end_array();
  }
  writer.end_object();
}

// The word as its "bytes" member spells it, each byte in hexadecimal without leading zero and
// ", " between them (the form of PVUtilString::vector_to_string), made in place for a word of
// the usual size.
template <class Writer>
void write_bytes(Writer& writer, const std::vector<uint8_t>& bytes) {
  constexpr size_t kInPlace = 32;
  if (bytes.size() > kInPlace) {
    write_bytes(writer, bytes);
    return;
  }
  char text[kInPlace * 4];
  char* at = text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      at[0] = ',';
      at[1] = ' ';
      at += 2;
    }
    const uint8_t byte = bytes[i];
    *at = "0123456789abcdef"[byte >> 4];
    at += byte >= 16;
    *at++ = "0123456789abcdef"[byte & 15];
  }
  writer.value(std::string_view(text, static_cast<size_t>(at - text)));
}

// An operand of another kind, as for the text, goes through its own serialize().
template <class Writer>
void write_operands(Writer& writer, const pv_name_map_t<PVOperand*>& operands) {
  writer.begin_array();
  for (const auto& [name, operand] : operands) {
    if (operand == nullptr) continue;
    if (typeid(*operand) == typeid(PVOperand_SASS)) {
      static_cast<PVOperand_SASS*>(operand)->write_json(writer);
    } else {
      writer.value_tree(operand->serialize());
    }
  }
  writer.end_array();
}

}  // namespace

std::string PVInstruction_SASS::str(bool one_line, bool short_form) {
  if (__refuse_without_def("render the instruction")) return "";
  const PVInstructionDef_SASS* def = get_def_sass();
  const std::string_view item_prefix = one_line ? " " : "    |- ";
  const std::string_view item_suffix = one_line ? "" : "\n";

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
  nlohmann::json result;
  pv_json_tree_writer_t writer(result);
  write_json(writer, nullptr);
  return result;
}

// Members in ascending key order, so that the text writer's text equals the tree's.
template <class Writer>
void PVInstruction_SASS::write_json(Writer& writer, const uint64_t* pc) {
  writer.begin_object();
  const bool has_def = !__refuse_without_def("serialize the instruction");
  if (has_def) {
    writer.key("bytes");
    write_bytes(writer, bytes);
    writer.key("exp");
    writer.value(str(true, true));
    writer.key("list_modifiers");
    write_operands(writer, map_modifiers);
    writer.key("list_operands");
    write_operands(writer, map_operands);
    writer.key("map_register_set_IN");
    write_register_sets(writer, map_register_set_IN);
    writer.key("map_register_set_OUT");
    write_register_sets(writer, map_register_set_OUT);
    writer.key("name");
    writer.value(get_def_sass()->name);
  }
  if (pc != nullptr) {
    writer.key("pc");
    writer.value(*pc);
  }
  if (has_def) {
    writer.key("readable_name");
    writer.value(get_def_sass()->readable_name);
  }
  writer.end_object();
}

template void PVInstruction_SASS::write_json(pv_json_tree_writer_t&, const uint64_t*);
template void PVInstruction_SASS::write_json(pv_json_text_writer_t&, const uint64_t*);
