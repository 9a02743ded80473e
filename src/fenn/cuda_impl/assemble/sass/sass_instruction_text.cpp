// Text and JSON forms of SASS instructions: the readable name, the operands in name order and,
// in the long form, the modifiers and constant fields.

#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "common/base/report.h"
#include "common/memory/text_buffer.h"
#include "common/util/json_writer.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_json_form_text.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_text.h"

namespace {

bool is_opcode_operand(const PVOperand* operand) {
  return operand != nullptr && operand->get_def() != nullptr && std::string_view(operand->get_def()->type) == "opcode";
}

// An operand of another kind (possible only for objects put in by hand) renders through its own
// str().
void append_operand(pv_text_buffer_t& text, PVOperand* operand, bool short_form) {
  if (typeid(*operand) == typeid(PVOperand_SASS)) {
    pv_sass_append_operand_text(text, *static_cast<PVOperand_SASS*>(operand), short_form);
  } else {
    text.put(operand->str(short_form));
  }
}

// What str() returns, for an instruction with a definition: the one-line short form is also
// the JSON form's "exp", which is written from the buffer without a string between. When the
// definition's constant fields cannot be listed, the text stops before them and their code is
// returned.
pv_retval_t append_instruction_text(pv_text_buffer_t& text, const PVInstruction_SASS& instruction,
                                    const PVInstructionDef_SASS& def, bool one_line, bool short_form) {
  const std::string_view item_prefix = one_line ? " " : "    |- ";
  const std::string_view item_suffix = one_line ? "" : "\n";
  text.put(def.readable_name);
  if (!one_line) text.put("\nOperands:\n");
  for (const auto& [name, operand] : instruction.map_operands) {
    if (operand == nullptr || (one_line && is_opcode_operand(operand)) || !pv_sass_lists_operand(name, *operand)) {
      continue;
    }
    text.put(item_prefix);
    append_operand(text, operand, short_form);
    text.put(item_suffix);
  }
  if (!short_form) {
    if (!one_line) text.put("Modifiers:\n");
    for (const auto& [name, modifier] : instruction.map_modifiers) {
      if (modifier == nullptr) continue;
      text.put(item_prefix);
      append_operand(text, modifier, false);
      text.put(item_suffix);
    }
    std::vector<PVInstructionFieldAttr_SASS*> list_constant_field_attr_sass;
    pv_retval_t retval = def.get_constant_value_fields(list_constant_field_attr_sass);
    if (retval != PV_SUCCESS) return retval;
    if (!one_line && !list_constant_field_attr_sass.empty()) text.put("Constants:\n");
    for (const PVInstructionFieldAttr_SASS* attr : list_constant_field_attr_sass) {
      text.put(item_prefix);
      text.put(attr->constant_value_name);
      text.put(" = ");
      text.put(attr->value);
      text.put(item_suffix);
    }
  }
  if (one_line) text.put('\n');
  return PV_SUCCESS;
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

// The word as its "bytes" member spells it, made in place.
template <class Writer>
void write_bytes(Writer& writer, const std::vector<uint8_t>& bytes) {
  pv_text_buffer_t text;
  text.end_at(pv_sass_put_bytes_text(text.room(PV_SASS_BYTES_TEXT_PER_BYTE * bytes.size()), bytes.data(), bytes.size()));
  writer.value(text.view());
}

// An operand of another kind, as for the text, goes through its own serialize().
template <class Writer>
void write_operands(Writer& writer, const std::map<std::string, PVOperand*>& operands) {
  writer.begin_array();
  for (const auto& [name, operand] : operands) {
    if (operand == nullptr || !pv_sass_lists_operand(name, *operand)) continue;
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
  pv_text_buffer_t text;
  const PVInstructionDef_SASS* def = get_def_sass();
  const pv_retval_t retval = append_instruction_text(text, *this, *def, one_line, short_form);
  if (retval != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, "instruction_def_sass->get_constant_value_fields(list_constant_field_attr_sass)");
    PV_WARN_M("failed to get constant value fields: instruction_name(%s)", def->name.c_str());
  }
  return text.str();
}

nlohmann::json PVInstruction_SASS::serialize() {
  nlohmann::json result;
  pv_json_tree_writer_t writer(result);
  write_json(writer, nullptr);
  return result;
}

// Members in ascending key order, so that the text writer's text equals the tree's.
template <class Writer>
void PVInstruction_SASS::write_json(Writer& writer, const uint64_t* pc, size_t* pc_at) {
  // A listing's instruction is written from its class's fixed text where one fits it.
  if constexpr (std::is_same_v<Writer, pv_json_text_writer_t>) {
    const PVInstructionDef_SASS* def = get_def_sass();
    if (pc != nullptr && def != nullptr && def->json_forms.write(writer, *this, *pc, pc_at)) return;
  }
  writer.begin_object();
  const bool has_def = !__refuse_without_def("serialize the instruction");
  if (has_def) {
    writer.key("bytes");
    write_bytes(writer, bytes);
    writer.key("exp");
    // The short form lists no constant fields: it cannot fail.
    pv_text_buffer_t exp;
    (void)append_instruction_text(exp, *this, *get_def_sass(), true, true);
    writer.value(exp.view());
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
    if constexpr (std::is_same_v<Writer, pv_json_text_writer_t>) {
      if (pc_at != nullptr) *pc_at = writer.written();
    }
    writer.value(*pc);
  }
  if (has_def) {
    writer.key("readable_name");
    writer.value(get_def_sass()->readable_name);
  }
  writer.end_object();
}

template void PVInstruction_SASS::write_json(pv_json_tree_writer_t&, const uint64_t*, size_t*);
template void PVInstruction_SASS::write_json(pv_json_text_writer_t&, const uint64_t*, size_t*);

void pv_instruction_json_text(PVInstruction* instruction, uint64_t pc, unsigned indent_step, unsigned indent,
                              std::string& out, size_t& pc_at) {
  pc_at = std::string::npos;
  pv_json_text_writer_t writer(out, indent_step, indent);
  PVInstructionExt_SASS* sass = PVInstructionExt_SASS::get_ext_ptr(instruction);
  if (sass != nullptr) {
    sass->get_base_ptr()->write_json(writer, &pc, &pc_at);
    return;
  }
  nlohmann::json tree = instruction->serialize();
  tree["pc"] = pc;
  writer.value_tree(tree);
}
