// The JSON form of SASS operands, the one writer of both the tree (serialize()) and a listing's
// text. A listing's operand is written from its definition's fixed text where one fits it
// (sass_operand_json_form.h); the ordinary writer below makes the same text.

#include <string>
#include <string_view>
#include <type_traits>

#include "common/base/report.h"
#include "common/util/json_writer.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_json_form.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_kinds.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_text.h"

namespace {

// The "value" member of a leaf operand: a plain number is made in place, without a string.
template <class Writer>
void write_value(Writer& writer, const PVOperand_SASS& operand, const PVOperandDef_SASS& def) {
  if (pv_sass_names_special_register(operand, def)) {
    std::string text;
    pv_sass_append_value_text(text, operand, def);
    writer.member("value", text);
    return;
  }
  char number[PV_SASS_NUMBER_TEXT];
  writer.member("value",
                std::string_view(number, static_cast<size_t>(pv_sass_put_number_text(number, operand) - number)));
}

}  // namespace

nlohmann::json PVOperand_SASS::serialize() {
  nlohmann::json result;
  pv_json_tree_writer_t writer(result);
  write_json(writer);
  return result;
}

// Members in ascending key order, so that the text writer's text equals the tree's. Most
// operands have neither constraints nor sub-operands: their empty lists go in one piece each.
template <class Writer>
void PVOperand_SASS::write_json(Writer& writer) {
  if constexpr (std::is_same_v<Writer, pv_json_text_writer_t>) {
    if (pv_sass_write_operand_json_verbatim(writer, *this)) return;
  }
  writer.begin_object();
  const PVOperandDef_SASS* def = get_def_sass();
  if (def == nullptr) {
    PV_WARN_M("failed to serialize operand without definition");
    writer.end_object();
    return;
  }
  if (pv_sass_has_operands(list_constrains)) {
    writer.key("list_constrains");
    writer.begin_array();
    for (PVOperand_SASS* constrain : list_constrains) {
      if (constrain != nullptr) constrain->write_json(writer);
    }
    writer.end_array();
  } else {
    writer.empty_array_member("list_constrains");
  }
  const pv_sass_type_info_t info = pv_sass_text_type_info(def->type);
  if (info.type_class == pv_sass_type_class_t::compound) {
    writer.key("list_suboperands");
    writer.begin_array();
    for (uint8_t i = 0; i < info.nb_lists; ++i) {
      for (PVOperand_SASS* element : this->*pv_sass_sublists[info.lists[i]].operand_list) {
        if (element != nullptr) element->write_json(writer);
      }
    }
    writer.end_array();
  } else {
    writer.empty_array_member("list_suboperands");
  }
  writer.member("name", def->name);
  writer.member("type", def->type);
  if (info.type_class != pv_sass_type_class_t::compound && info.type_class != pv_sass_type_class_t::pr) {
    write_value(writer, *this, *def);
  }
  writer.end_object();
}

template void PVOperand_SASS::write_json(pv_json_tree_writer_t&);
template void PVOperand_SASS::write_json(pv_json_text_writer_t&);
