#include "fenn/cuda_impl/assemble/sass/sass_instruction_wire.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_field_value.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_wire_cursor.h"

namespace {

// Nesting of operand messages beyond which the reader leaves the bytes to protobuf.
constexpr int kMaxOperandDepth = 24;

// The sub-operand list an OperandProto field number fills, or null for other numbers.
PVOperandDef_SASS::list_operand_defs_t* sub_operand_list(PVOperandDef_SASS& def, uint32_t number) {
  // Fields 13 on are the sub-operand lists, in the order all_lists holds them; its last entry,
  // the constraints, is field 3 and read apart.
  constexpr uint32_t kFirst = 13;
  constexpr size_t kSubLists = PVOperandDef_SASS::all_lists.size() - 1;
  if (number < kFirst || number >= kFirst + kSubLists) return nullptr;
  return &(def.*PVOperandDef_SASS::all_lists[number - kFirst]);
}

// One OperandProto into a new definition, every field as protobuf's default unless given.
bool read_operand(std::string_view bytes, PVOperandDef_SASS& def, int depth) {
  if (depth > kMaxOperandDepth) return false;
  def.type.clear();
  def.name.clear();
  def.optype.clear();
  def.size_control_modifier_name.clear();
  def.is_imm = false;
  def.is_imm_signed = false;
  def.imm_bitlen = 0;
  def.is_pc_relative = false;
  PVOperandDefExt_SASS::Params& params = def.params();
  params.negation = params.broadcast = params.attr_1 = params.attr_2 = false;

  return pv_wire_message(bytes, [&](pv_wire_cursor_t& cursor, uint32_t number, uint32_t wire_type) {
    switch (number) {
      case 1: return pv_wire_text(cursor, wire_type, def.type);
      case 2: return pv_wire_text(cursor, wire_type, def.name);
      case 3: {
        std::string_view nested;
        if (!pv_wire_nested(cursor, wire_type, nested)) return false;
        auto constrain = std::make_unique<PVOperandDef_SASS>(params.arch);
        if (!pv_wire_message(nested, [&](pv_wire_cursor_t& inner, uint32_t inner_number, uint32_t inner_type) {
              if (inner_number == 1) return pv_wire_text(inner, inner_type, constrain->type);
              if (inner_number == 2) return pv_wire_text(inner, inner_type, constrain->name);
              return false;
            })) {
          return false;
        }
        def.list_constrains.push_back(constrain.release());
        return true;
      }
      case 4: return pv_wire_bool(cursor, wire_type, params.negation);
      case 5: return pv_wire_bool(cursor, wire_type, params.broadcast);
      case 6: return pv_wire_bool(cursor, wire_type, params.attr_1);
      case 7: return pv_wire_bool(cursor, wire_type, params.attr_2);
      case 8: return pv_wire_text(cursor, wire_type, def.optype);
      case 9: return pv_wire_text(cursor, wire_type, def.size_control_modifier_name);
      case 10: return pv_wire_bool(cursor, wire_type, def.is_imm);
      case 11: return pv_wire_bool(cursor, wire_type, def.is_imm_signed);
      case 12: return pv_wire_u32(cursor, wire_type, def.imm_bitlen);
      case 27: return pv_wire_bool(cursor, wire_type, def.is_pc_relative);
      default: {
        PVOperandDef_SASS::list_operand_defs_t* list = sub_operand_list(def, number);
        std::string_view nested;
        if (list == nullptr || !pv_wire_nested(cursor, wire_type, nested)) return false;
        // Owned by def from here, so a later refusal frees it with the tree.
        auto* child = new PVOperandDef_SASS(params.arch);
        list->push_back(child);
        return read_operand(nested, *child, depth + 1);
      }
    }
  });
}

// A ListOperandEntry filed into defs; with two entries of one key the first one read stays.
bool read_operand_entry(std::string_view bytes, const std::string& arch, std::map<std::string, PVOperandDef*>& defs) {
  std::string_view key;
  std::string_view value;
  bool has_value = false;
  if (!pv_wire_message(bytes, [&](pv_wire_cursor_t& cursor, uint32_t number, uint32_t wire_type) {
        if (number == 1) return pv_wire_view(cursor, wire_type, key);
        // A second message would be merged into the first: left to protobuf.
        if (number == 2 && !has_value) return has_value = pv_wire_nested(cursor, wire_type, value);
        return false;
      })) {
    return false;
  }
  auto operand_def = std::make_unique<PVOperandDef_SASS>(arch);
  if (!read_operand(value, *operand_def, 1)) return false;
  if (defs.try_emplace(std::string(key), operand_def.get()).second) {
    operand_def.release();
  }
  return true;
}

// The ranges of one field gather here before the field takes them, so that its vector is
// allocated once at its size rather than grown range by range.
using list_ranges_t = std::vector<std::pair<uint64_t, uint64_t>>;

// One InstructionField into a new attribute filed under its key, unless the loader would
// refuse the class for it (a range outside the word, a field wider than 64 bits, a constant
// that is no decimal number, a scale that is no power of 2, a default wider than the field).
bool read_field(std::string_view bytes, PVInstructionDef_SASS& def, list_ranges_t& ranges) {
  // Protobuf's defaults, not the model's ("normal", scale 1), for what the bytes leave out.
  auto attr = std::make_unique<PVInstructionFieldAttr_SASS>();
  attr->type.clear();
  attr->scale_value = 0;
  ranges.clear();
  const uint64_t word_bits = static_cast<uint64_t>(def.instruction_size) * 8;
  uint64_t width = 0;
  const bool read = pv_wire_message(bytes, [&](pv_wire_cursor_t& cursor, uint32_t number, uint32_t wire_type) {
    switch (number) {
      case 1: return pv_wire_text(cursor, wire_type, attr->type);
      case 2: {
        std::string_view nested;
        if (!pv_wire_nested(cursor, wire_type, nested)) return false;
        uint32_t ends[2] = {0, 0};
        if (!pv_wire_message(nested, [&](pv_wire_cursor_t& inner, uint32_t inner_number, uint32_t inner_type) {
              return (inner_number == 1 || inner_number == 2) && pv_wire_u32(inner, inner_type, ends[inner_number - 1]);
            })) {
          return false;
        }
        const auto first = static_cast<int64_t>(static_cast<int32_t>(ends[0]));
        const auto second = static_cast<int64_t>(static_cast<int32_t>(ends[1]));
        const int64_t low = std::min(first, second);
        const int64_t high = std::max(first, second);
        if (low < 0 || static_cast<uint64_t>(high) >= word_bits) return false;
        width += static_cast<uint64_t>(high - low + 1);
        ranges.emplace_back(static_cast<uint64_t>(first), static_cast<uint64_t>(second));
        return true;
      }
      case 3: return pv_wire_u32(cursor, wire_type, attr->scale_value);
      case 4: return pv_wire_text(cursor, wire_type, attr->value);
      case 5: return pv_wire_text(cursor, wire_type, attr->table_name);
      case 6: return pv_wire_u32(cursor, wire_type, attr->table_param_id);
      case 7: return pv_wire_u32(cursor, wire_type, attr->table_entry_id);
      case 8: return pv_wire_text(cursor, wire_type, attr->constant_value_name);
      case 9: {
        uint64_t value = 0;
        if (!pv_wire_u64(cursor, wire_type, value)) return false;
        attr->default_value = value;
        return true;
      }
      default: return false;
    }
  });
  if (!read) return false;
  attr->ranges.assign(ranges.begin(), ranges.end());
  const uint32_t scale = attr->scale_value;
  if (width > PVInstructionDef_SASS::max_field_bits || (attr->is_constant() && !pv_sass_is_decimal(attr->value)) ||
      (attr->is_scaled() && (scale & (scale - 1)) != 0) ||
      (attr->default_value && !pv_sass_fits_width(*attr->default_value, width))) {
    return false;
  }
  const std::string& key = attr->is_constant() ? attr->constant_value_name : attr->value;
  if (def.map_field_attrs.try_emplace(key, attr.get()).second) {
    attr.release();
  }
  return true;
}

bool read_pipe_opcode(std::string_view bytes, std::map<std::string, uint16_t>& pipes) {
  std::string_view pipe;
  uint32_t value = 0;
  if (!pv_wire_message(bytes, [&](pv_wire_cursor_t& cursor, uint32_t number, uint32_t wire_type) {
        if (number == 1) return pv_wire_view(cursor, wire_type, pipe);
        if (number == 2) return pv_wire_u32(cursor, wire_type, value);
        return false;
      })) {
    return false;
  }
  // A later entry of a key replaces the earlier one, as in a protobuf map.
  pipes[std::string(pipe)] = static_cast<uint16_t>(value);
  return true;
}

bool read_class(std::string_view bytes, PVInstructionDef_SASS& def) {
  uint32_t opcode = 0;
  std::string class_name;
  const std::string& arch = def.params().arch;
  list_ranges_t ranges;
  const bool read = pv_wire_message(bytes, [&](pv_wire_cursor_t& cursor, uint32_t number, uint32_t wire_type) {
    std::string_view nested;
    switch (number) {
      case 1: return pv_wire_text(cursor, wire_type, class_name);
      case 2: return pv_wire_bool(cursor, wire_type, def.params().is_alternative_class);
      case 3: return pv_wire_nested(cursor, wire_type, nested) && read_field(nested, def, ranges);
      case 4: return pv_wire_u32(cursor, wire_type, opcode);
      case 5: return pv_wire_nested(cursor, wire_type, nested) && read_pipe_opcode(nested, def.map_pipe_opecode);
      case 6: return pv_wire_nested(cursor, wire_type, nested) && read_operand_entry(nested, arch, def.list_operands);
      case 7: return pv_wire_nested(cursor, wire_type, nested) && read_operand_entry(nested, arch, def.list_modifiers);
      default: return false;
    }
  });
  if (!read || opcode > PVInstructionDef_SASS::max_opcode) return false;
  def.name = std::move(class_name);
  def.readable_name = PVInstructionDef_SASS::readable_name_of(def.name);
  def.opcode = static_cast<uint16_t>(opcode);
  return true;
}

// Frees what a declined read added to a definition that held none of it.
void undo_read(PVInstructionDef_SASS& def, bool is_alternative_class) {
  for (auto& [key, attr] : def.map_field_attrs) delete attr;
  def.map_field_attrs.clear();
  for (auto* map : {&def.list_operands, &def.list_modifiers}) {
    for (auto& [key, operand_def] : *map) delete operand_def;
    map->clear();
  }
  def.map_pipe_opecode.clear();
  def.params().is_alternative_class = is_alternative_class;
}

}  // namespace

bool pv_sass_read_instruction_wire(std::string_view bytes, PVInstructionDef_SASS& def) {
  if (!def.map_field_attrs.empty() || !def.list_operands.empty() || !def.list_modifiers.empty() ||
      !def.map_pipe_opecode.empty()) {
    return false;
  }
  const bool is_alternative_class = def.params().is_alternative_class;
  def.params().is_alternative_class = false;
  if (read_class(bytes, def)) return true;
  undo_read(def, is_alternative_class);
  return false;
}
