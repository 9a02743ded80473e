/*
 * Builds the definition of a SASS instruction class from its serialized description and answers
 * questions about it. Loading first tries to read the wire bytes directly into the definition and
 * falls back to a parsed protobuf message. The parsed path checks the opcode and the whole
 * encoding before it stores anything, then files the fields, the operands and the modifiers. A
 * definition owns the objects in its maps, which is why loading hands them over one by one and
 * cloning keeps track of those filed more than once.
 */
#include "fenn/cuda_impl/assemble/sass/sass_instruction_def.h"

#include <algorithm>
#include <map>
#include <memory>

#include "common/base/report.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/assemble/sass/sass_description_runtime.h"
#include "fenn/cuda_impl/assemble/sass/sass_field_value.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_wire.h"
#include "instruction.pb.h"

namespace {

// The key a field is filed under: constants by their name, the others by what they hold.
const std::string& field_key(const InstructionField& field) {
  // The returned reference points into the message, so it is valid no longer than the field is.
  return field.type() == "constant" ? field.constant_value_name() : field.value();
}

}  // namespace

PVInstructionDef_SASS::PVInstructionDef_SASS(std::string arch, unsigned int instruction_size)
    : PVInstructionDef(instruction_size) {
  _params.arch = std::move(arch);
}

// Takes the part before the first double underscore, turns underscores into dots and puts the part
// before the first dot in capitals: "Fadd_x_lo__Rd" gives "Fadd_x_lo", then "Fadd.x.lo", then
// "FADD.x.lo".
std::string PVInstructionDef_SASS::readable_name_of(const std::string& class_name) {
  std::string text = class_name.substr(0, class_name.find("__"));
  // A name that starts with the double underscore leaves nothing, and back() below needs at least
  // one character.
  if (text.empty()) {
    return text;
  }
  // Only a name without a double underscore can still end in one here; "foo_" becomes "FOO" rather
  // than "FOO.".
  if (text.back() == '_') {
    text.pop_back();
  }
  std::replace(text.begin(), text.end(), '_', '.');
  size_t end = std::min(text.find('.'), text.size());
  for (size_t i = 0; i < end; ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') {
      text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
  }
  return text;
}

// Reads the message without touching the definition, so that a refusal leaves no trace in it. The
// first offending field ends the check.
pv_retval_t PVInstructionDef_SASS::__check_encoding(const InstructionProto& proto) const {
  const char* class_name = proto.class_name().c_str();
  if (proto.opcode() > max_opcode) {
    PV_WARN_M("refused instruction description, opcode key above 13 bits: class(%s), opcode(0x%x)",
              class_name, proto.opcode());
    return PV_FAILED_INVALID_INPUT;
  }
  const uint64_t word_bits = static_cast<uint64_t>(instruction_size) * 8;
  for (const InstructionField& field : proto.encoding()) {
    const char* key = field_key(field).c_str();
    uint64_t width = 0;
    for (const IntPair& range : field.ranges()) {
      // The two ends may come in either order: (15, 8) counts as bits 8 to 15, width 8. Widening
      // to signed 64 bits lets a negative end be caught before the unsigned comparison and keeps
      // the width sum from overflowing.
      int64_t low = std::min(range.first(), range.second());
      int64_t high = std::max(range.first(), range.second());
      if (low < 0 || static_cast<uint64_t>(high) >= word_bits) {
        PV_WARN_M("refused instruction description, bit range outside the %lu-bit instruction word: "
                  "class(%s), field(%s), range(%d, %d)",
                  word_bits, class_name, key, range.first(), range.second());
        return PV_FAILED_INVALID_INPUT;
      }
      width += static_cast<uint64_t>(high - low + 1);
    }
    if (width > max_field_bits) {
      PV_WARN_M("refused instruction description, field wider than 64 bits: class(%s), field(%s), width(%lu)",
                class_name, key, width);
      return PV_FAILED_INVALID_INPUT;
    }
    if (field.type() == "constant" && !pv_sass_is_decimal(field.value())) {
      PV_WARN_M("refused instruction description, constant value is not a decimal number: class(%s), "
                "field(%s), value(%s)",
                class_name, key, field.value().c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    uint32_t scale = field.scale_value();
    // Clearing the lowest set bit must leave zero: 8 & 7 is 0 and passes, 12 & 11 is 8 and is
    // refused. Scales 0 and 1 pass too.
    if (field.type() == "normal_with_scale" && (scale & (scale - 1)) != 0) {
      PV_WARN_M("refused instruction description, scale is not a power of 2: class(%s), field(%s), scale(%u)",
                class_name, key, scale);
      return PV_FAILED_INVALID_INPUT;
    }
    // A field of 3 bits takes defaults up to 7. One without ranges has width 0 and takes only the
    // default 0.
    if (field.has_default_value() && !pv_sass_fits_width(field.default_value(), width)) {
      PV_WARN_M("refused instruction description, default wider than its field: class(%s), field(%s), width(%lu), "
                "default(%lu)",
                class_name, key, width, static_cast<unsigned long>(field.default_value()));
      return PV_FAILED_INVALID_INPUT;
    }
  }
  return PV_SUCCESS;
}

// The stream is finished here only after the wire reader has accepted the class. If the bytes
// cannot be had or the reader declines them, the same stream goes to the protobuf parser, which
// also reports what is wrong.
pv_retval_t PVInstructionDef_SASS::from_proto(std::istream& stream) {
  pv_verify_description_runtime();
  std::string_view bytes;
  if (pv_description_member_bytes(stream, bytes) && pv_sass_read_instruction_wire(bytes, *this)) {
    pv_finish_description_member(stream);
    return PV_SUCCESS;
  }
  return __from_parsed_stream(stream);
}

// The message is made in a local arena, so whatever the definition keeps has to be copied out of
// it before returning.
pv_retval_t PVInstructionDef_SASS::__from_parsed_stream(std::istream& stream) {
  pv_description_arena_t arena;
  InstructionProto& proto = *arena.make<InstructionProto>();
  if (!pv_parse_description_member(proto, stream)) {
    PV_WARN_M("failed to parse instruction metadata from proto string");
    return PV_FAILED;
  }
  // Must precede the first assignment below. The narrowing of the opcode and the casts of the
  // ranges rely on its limits.
  pv_retval_t retval = __check_encoding(proto);
  if (retval != PV_SUCCESS) {
    return retval;
  }

  name = proto.class_name();
  readable_name = readable_name_of(name);
  _params.is_alternative_class = proto.is_alternative_class();
  opcode = static_cast<uint16_t>(proto.opcode());
  for (const auto& [pipe, value] : proto.pipe_opecode()) {
    map_pipe_opecode.try_emplace(pipe, static_cast<uint16_t>(value));
  }

  for (const InstructionField& field : proto.encoding()) {
    auto attr = std::make_unique<PVInstructionFieldAttr_SASS>();
    attr->type = field.type();
    attr->value = field.value();
    attr->scale_value = field.scale_value();
    attr->table_name = field.table_name();
    attr->table_param_id = field.table_param_id();
    attr->table_entry_id = field.table_entry_id();
    attr->constant_value_name = field.constant_value_name();
    // A missing default leaves the attribute's member as constructed, instead of storing the 0
    // that protobuf returns for an unset number.
    if (field.has_default_value()) attr->default_value = field.default_value();
    attr->ranges.reserve(field.ranges_size());
    for (const IntPair& range : field.ranges()) {
      // Ends are stored in the order of the message, not sorted, so readers of ranges must accept
      // a high end that comes first.
      attr->ranges.emplace_back(static_cast<uint64_t>(static_cast<int64_t>(range.first())),
                                static_cast<uint64_t>(static_cast<int64_t>(range.second())));
    }
    const std::string& key = attr->is_constant() ? attr->constant_value_name : attr->value;
    // The map takes over the attribute only when the key was new. For a repeated key the first
    // attribute stays and the unique_ptr frees the later one.
    if (map_field_attrs.try_emplace(key, attr.get()).second) {
      attr.release();
    }
  }

  // Operands come before modifiers, and a failure in either ends the load with the name, the
  // fields and the entries read so far already in place.
  retval = __load_operand_list(proto, false);
  if (retval != PV_SUCCESS) {
    return retval;
  }
  return __load_operand_list(proto, true);
}

// Serves both lists, which differ only in their source, their target map and the wording of the
// warnings.
pv_retval_t PVInstructionDef_SASS::__load_operand_list(const InstructionProto& proto, bool is_modifier) {
  const auto& entries = is_modifier ? proto.list_modifiers() : proto.list_operands();
  std::map<std::string, PVOperandDef*>& defs = is_modifier ? list_modifiers : list_operands;
  for (const ListOperandEntry& entry : entries) {
    // The entry's message was parsed with the class: the definition reads it in place.
    auto operand_def = std::make_unique<PVOperandDef_SASS>(_params.arch);
    pv_retval_t retval = operand_def->__from_message(entry.value());
    if (retval != PV_SUCCESS) {
      if (is_modifier) {
        PV_CHECK_RETVAL(retval, "modifier_def->from_proto(modifier_stream)");
        PV_WARN_M("failed to load modifier definition: name(%s)", entry.key().c_str());
      } else {
        PV_CHECK_RETVAL(retval, "operand_def->from_proto(operand_stream)");
        PV_WARN_M("failed to load operand definition: name(%s)", entry.key().c_str());
      }
      return retval;
    }
    // With two entries of one key the first one read stays.
    if (defs.try_emplace(entry.key(), operand_def.get()).second) {
      operand_def.release();
    }
  }
  return PV_SUCCESS;
}

// UINT64_MAX stands for an unknown register class, so callers must test for it before using the
// result as an id.
uint64_t PVInstructionDef_SASS::valueless_register_id(const std::string& reg_class) const {
  const pv_sass_register_class_t* known = pv_sass_register_class(reg_class);
  return known != nullptr ? known->valueless : UINT64_MAX;
}

// Does the same from the operand's type; a negative index means that the type has no register
// class.
uint64_t PVInstructionDef_SASS::valueless_register_id_of(const PVOperandDef& operand) const {
  const int index = pv_sass_register_class_index_of_type(operand.type);
  return index < 0 ? UINT64_MAX : kPvSassRegisterClasses[index].valueless;
}

// The copy is held by a unique_ptr until it is complete, so that an exception on the way frees it.
PVInstructionDef* PVInstructionDef_SASS::clone() const {
  auto copy = std::make_unique<PVInstructionDef_SASS>(_params.arch, instruction_size);
  copy->name = name;
  copy->readable_name = readable_name;
  copy->opcode = opcode;
  copy->map_pipe_opecode = map_pipe_opecode;
  copy->_params.is_alternative_class = _params.is_alternative_class;

  // An object filed under several keys is cloned once, so sharing in the source is sharing in
  // the copy and the copy's destructor frees each clone once.
  std::map<const PVInstructionFieldAttr*, PVInstructionFieldAttr*> attr_copies{{nullptr, nullptr}};
  for (const auto& [key, attr] : map_field_attrs) {
    // If one attribute is filed under two keys, the first meeting inserts and clones it and the
    // second finds that clone. The null pair put in beforehand makes a null entry stay null
    // without a call to clone.
    auto [it, inserted] = attr_copies.try_emplace(attr, nullptr);
    if (inserted) {
      it->second = attr->clone();
    }
    copy->map_field_attrs[key] = it->second;
  }
  // One map serves operands and modifiers together, so a definition that appears in both lists is
  // also cloned just once.
  std::map<const PVOperandDef*, PVOperandDef*> def_copies{{nullptr, nullptr}};
  for (auto [from, to] : {std::pair{&list_operands, &copy->list_operands},
                          std::pair{&list_modifiers, &copy->list_modifiers}}) {
    for (const auto& [key, def] : *from) {
      auto [it, inserted] = def_copies.try_emplace(def, nullptr);
      if (inserted) {
        it->second = def->clone();
      }
      (*to)[key] = it->second;
    }
  }
  return copy.release();
}

// Replaces the contents of out. The pointers still belong to this definition and must not be freed
// or kept beyond its life.
pv_retval_t PVInstructionDef_SASS::get_constant_value_fields(std::vector<PVInstructionFieldAttr_SASS*>& out) const {
  out.clear();
  for (const auto& [key, attr] : map_field_attrs) {
    auto* attr_sass = dynamic_cast<PVInstructionFieldAttr_SASS*>(attr);
    if (attr_sass != nullptr && attr_sass->is_constant()) {
      out.push_back(attr_sass);
    }
  }
  return PV_SUCCESS;
}

PVInstructionDefExt_SASS* PVInstructionDefExt_SASS::create(std::string arch, unsigned int instruction_size) {
  return new PVInstructionDef_SASS(std::move(arch), instruction_size);
}

PVInstructionDefExt_SASS* PVInstructionDefExt_SASS::get_ext_ptr(PVInstructionDef* def) {
  return dynamic_cast<PVInstructionDefExt_SASS*>(def);
}

// The dynamic cast gives null when the interface belongs to something other than a
// PVInstructionDef_SASS.
PVInstructionDef_SASS* PVInstructionDefExt_SASS::get_base_ptr() { return dynamic_cast<PVInstructionDef_SASS*>(this); }
