// The SASS encoder: the decoder's mirror. Every field is written with the bit ranges, range
// order, scale and byte handling with which the decoder reads it.

#include <string>

#include "common/base/report.h"
#include "common/util/util_bytes.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/assemble/sass_field_value.h"
#include "fenn/cuda_impl/assemble/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass_operand_kinds.h"
#include "fenn/cuda_impl/binary/binary_utility_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

constexpr auto LE = PVUtilBytes::LittleEndian;
// Both ends of a range count, so the opcode takes 12 + 1 = 13 bits. Bit 91 lies in byte 11, so an
// instruction needs at least 12 bytes to hold it.
const std::vector<PVUtilBytes::bit_range_t> kOpcodeRanges = {{0, 11}, {91, 91}};

const PVInstructionFieldAttr_SASS* field_of(const PVInstructionDef_SASS* def, const std::string& name) {
  auto it = def->map_field_attrs.find(name);
  return it == def->map_field_attrs.end() ? nullptr : static_cast<const PVInstructionFieldAttr_SASS*>(it->second);
}

}  // namespace

// Bytes the instruction already has are returned as they are, without a look at the operands.
// After a change to an operand the stored bytes must therefore be emptied first, or the old
// encoding comes back. The parameter hides the member of the same name, hence this->bytes.
pv_retval_t PVInstruction_SASS::encode(std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (__refuse_without_def("encode")) return PV_FAILED_INVALID_INPUT;
  if (!this->bytes.empty()) {
    bytes = this->bytes;
    return PV_SUCCESS;
  }
  // A failure can leave the caller's vector partly written, but the member stays empty, so the
  // next call encodes afresh.
  pv_retval_t retval = __encode_fields(bytes);
  if (retval != PV_SUCCESS) return retval;
  this->bytes = bytes;
  return PV_SUCCESS;
}

// Builds the word from zeros in this order: opcode, operands, modifiers, combined groups, constant
// fields. Groups come after operands and modifiers because both can add members to them. A field
// without a value to write keeps its zero bits.
pv_retval_t PVInstruction_SASS::__encode_fields(std::vector<uint8_t>& bytes) {
  const PVInstructionDef_SASS* def = get_def_sass();
  const uint64_t bit_len = pv_sass_bit_len(def->instruction_size);
  bytes.assign(def->instruction_size, 0);

  pv_retval_t retval = PVUtilBytes::set_multi_ranges_u64<LE, true>(bytes.data(), kOpcodeRanges, bit_len, def->opcode);
  if (retval != PV_SUCCESS) {
    PV_WARN_M("failed to set opcode: instr(%s)", def->name.c_str());
    return retval;
  }

  // Collects, under each table entry id, the operands whose values are stored together as one
  // table value. They are written once the operands and modifiers have all been visited.
  map_combined_groups_t groups;
  // Both maps are ordered by name, so the instruction's operands are found by walking along.
  auto operand_it = map_operands.begin();
  for (const auto& [name, operand_def] : def->list_operands) {
    const auto* operand_def_sass = static_cast<const PVOperandDef_SASS*>(operand_def);
    if (operand_def_sass == nullptr) continue;
    pv_sass_type_info_t info = pv_sass_type_info(operand_def_sass->type);
    // Operands of this class are neither looked up in the instruction nor written, so one missing
    // from map_operands is no error.
    if (info.type_class == pv_sass_type_class_t::pr) continue;
    while (operand_it != map_operands.end() && operand_it->first < name) ++operand_it;
    // Names the definition lacks are passed over, but a name it asks for must be there. With
    // operands A, B, D and a definition of A and D, the walk skips B and matches D; with a
    // definition of A and C it stops at D and fails.
    if (operand_it == map_operands.end() || operand_it->first != name || operand_it->second == nullptr) {
      PV_WARN_M("failed to find operand: instr(%s), operand(%s)", def->name.c_str(), name.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    auto* operand_sass = static_cast<PVOperand_SASS*>(operand_it->second);
    if (info.type_class == pv_sass_type_class_t::compound) {
      retval = __encode_operand_lists(operand_def_sass, operand_sass, bytes, groups);
      if (retval != PV_SUCCESS) return retval;
      continue;
    }
    retval = __set_field_from_operand_value(operand_def_sass, operand_sass, bytes, groups);
    if (retval != PV_SUCCESS) {
      PV_CHECK_RETVAL(retval, "__set_field_from_operand_value(operand_def_sass, operand_sass)");
      PV_WARN_M("failed to set operand field value: instr(%s), operand(%s), type(%s)", def->name.c_str(),
                operand_def_sass->name.c_str(), operand_def_sass->type.c_str());
      return retval;
    }
  }

  // The same walk for modifiers, which go through the same field writer as operands and so can be
  // scaled, combined or without a value too.
  auto modifier_it = map_modifiers.begin();
  for (const auto& [name, modifier_def] : def->list_modifiers) {
    const auto* modifier_def_sass = static_cast<const PVOperandDef_SASS*>(modifier_def);
    if (modifier_def_sass == nullptr) continue;
    while (modifier_it != map_modifiers.end() && modifier_it->first < name) ++modifier_it;
    if (modifier_it == map_modifiers.end() || modifier_it->first != name || modifier_it->second == nullptr) {
      PV_WARN_M("failed to find modifier: instr(%s), modifier(%s)", def->name.c_str(), name.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    retval = __set_field_from_operand_value(modifier_def_sass, static_cast<PVOperand_SASS*>(modifier_it->second),
                                            bytes, groups);
    if (retval != PV_SUCCESS) {
      PV_CHECK_RETVAL(retval, "__set_field_from_operand_value(modifier_def_sass, modifier_sass)");
      PV_WARN_M("failed to set modifier field value: instruction(%s), modifier(%s)", def->name.c_str(), name.c_str());
      return retval;
    }
  }

  if (!groups.empty()) {
    // The tables belong to the architecture's instruction set. With no set for it, table stays
    // null and the first group fails as table not found.
    const PVInstructionSet_SASS* set = PVKernelDef_CUDA_SASS::find_instruction_set(def->params().arch);
    std::vector<PVOperand_SASS*> slots;
    for (const auto& [entry_id, pairs] : groups) {
      const std::string& table_name = pairs.front().first->table_name;
      const PVInstructionFieldTable_SASS* table = nullptr;
      if (set != nullptr) {
        auto it = set->map_field_tables.find(table_name);
        if (it != set->map_field_tables.end()) table = it->second;
      }
      if (table == nullptr) {
        PV_WARN_M("failed to process combined values, table not found: %s", table_name.c_str());
        return PV_FAILED_NOT_EXIST;
      }
      // The ids index slots below, so all of them are checked before one is used. A table of 3
      // values accepts ids 0 to 2.
      for (const auto& [attr, operand] : pairs) {
        if (static_cast<int64_t>(attr->table_param_id) >= table->nb_seperated_value) {
          PV_WARN_M("failed to process combined values, table param id exceed range: table_param_id(%d), "
                    "nb_seperated_values(%d)",
                    static_cast<int>(attr->table_param_id), static_cast<int>(table->nb_seperated_value));
          return PV_FAILED_INVALID_INPUT;
        }
      }
      // Puts the operands in table order whatever order they were met in: ids 2, 0, 1 fill
      // slots[2], slots[0], slots[1]. A second operand with the same id replaces the first.
      slots.assign(static_cast<size_t>(table->nb_seperated_value), nullptr);
      for (const auto& [attr, operand] : pairs) slots[attr->table_param_id] = operand;
      // The table is searched with a complete tuple, so an empty slot is an error. An operand that
      // is present without a value passes here and is dealt with by the callee.
      for (size_t p = 0; p < slots.size(); ++p) {
        if (slots[p] == nullptr) {
          PV_WARN_M("failed to process combined values, missed operand: table_name(%s), table_param_id(%lu)",
                    table_name.c_str(), static_cast<unsigned long>(p));
          return PV_FAILED_INVALID_INPUT;
        }
      }
      retval = __set_combined_operand_value_to_field(slots, table, bytes);
      if (retval != PV_SUCCESS) {
        PV_CHECK_RETVAL(retval, "__set_combined_operand_value_to_field(list_combined_operand_sass, field_table_sass)");
        PV_WARN_M("failed to process combined values, failed to query table and assign byte sequence: "
                  "table_name(%s)",
                  table_name.c_str());
        return retval;
      }
    }
  }

  std::vector<PVInstructionFieldAttr_SASS*> list_constant_fields;
  retval = def->get_constant_value_fields(list_constant_fields);
  if (retval != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, "instruction_def_sass->get_constant_value_fields(list_constant_fields)");
    PV_WARN_M("failed to process constant fields, failed to get constant fields from instruction def: "
              "instruction_name(%s)",
              def->name.c_str());
    return retval;
  }
  for (const PVInstructionFieldAttr_SASS* attr : list_constant_fields) {
    uint64_t value = 0;
    if (!pv_sass_parse_decimal(attr->value, value)) {
      // The loaders refuse such a class; one made by hand is refused here instead of throwing.
      PV_WARN_M("failed to set constant field value, not a decimal number: instr(%s), field_name(%s), "
                "field_value(%s)",
                def->name.c_str(), attr->constant_value_name.c_str(), attr->value.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    retval = PVUtilBytes::set_multi_ranges_u64<LE, false>(bytes.data(), attr->ranges, bit_len, value);
    if (retval != PV_SUCCESS) {
      PV_WARN_M("failed to set constant field value: instr(%s), field_name(%s), field_value(%s)", def->name.c_str(),
                attr->constant_value_name.c_str(), attr->value.c_str());
      return retval;
    }
  }
  return PV_SUCCESS;
}

// Encodes the sub-operands of a compound operand, list by list. The type decides which lists
// exist, and pv_sass_sublists gives for each the member in the definition and the matching member
// in the operand. One list is matched by name, the others by position.
pv_retval_t PVInstruction_SASS::__encode_operand_lists(const PVOperandDef_SASS* operand_def, PVOperand_SASS* operand,
                                                       std::vector<uint8_t>& bytes, map_combined_groups_t& groups) {
  const PVInstructionDef_SASS* def = get_def_sass();
  pv_sass_type_info_t info = pv_sass_type_info(operand_def->type);
  auto report_field_failure = [&](pv_retval_t retval, const std::string& call_text) {
    PV_CHECK_RETVAL(retval, call_text.c_str());
    PV_WARN_M("failed to set operand field value: instr(%s), operand(%s), type(%s)", def->name.c_str(),
              operand_def->name.c_str(), operand_def->type.c_str());
  };

  for (uint8_t l = 0; l < info.nb_lists; ++l) {
    const pv_sass_sublist_t& sublist = pv_sass_sublists[info.lists[l]];
    const PVOperandDef_SASS::list_operand_defs_t& def_list = operand_def->*sublist.def_list;
    const PVOperand_SASS::list_operands_t& list = operand->*sublist.operand_list;

    if (info.lists[l] == PV_SASS_LIST_DESC_SECOND) {
      // Matched by name: the operand may hold only some of the definition's entries.
      for (const PVOperandDef_SASS* suboperand_def : def_list) {
        if (suboperand_def == nullptr) continue;
        PVOperand_SASS* matched_op = nullptr;
        for (PVOperand_SASS* element : list) {
          if (element != nullptr && element->get_def() != nullptr && element->get_def()->name == suboperand_def->name) {
            matched_op = element;
            break;
          }
        }
        // A missing entry is logged and left out: its field stays as it was and the encode goes
        // on.
        if (matched_op == nullptr) {
          PV_WARN_M("desc_second encode: no match for def sub-operand '%s'", suboperand_def->name.c_str());
          continue;
        }
        pv_retval_t retval = __set_field_from_operand_value(suboperand_def, matched_op, bytes, groups);
        if (retval != PV_SUCCESS) {
          report_field_failure(retval, "__set_field_from_operand_value( operand_def_sass->desc_second_operands[i], "
                                       "matched_op )");
          return retval;
        }
      }
      continue;
    }

    // Paired by position. The extra consecutive registers that the decoder puts after a
    // sub-operand are copies of it with no field of their own: they are passed over, and the
    // two lists must otherwise match one to one.
    size_t i = 0;
    // Turns false when the operand's list runs out or either side holds a null, which ends the
    // pairing and fails the call below.
    bool matches = true;
    for (const PVOperandDef_SASS* suboperand_def : def_list) {
      if (i >= list.size() || list[i] == nullptr || suboperand_def == nullptr) {
        matches = false;
        break;
      }
      pv_retval_t retval = __set_field_from_operand_value(suboperand_def, list[i], bytes, groups);
      if (retval != PV_SUCCESS) {
        std::string member = sublist.member_name;
        report_field_failure(retval, "__set_field_from_operand_value( operand_def_sass->" + member +
                                         "[i], operand_sass->" + member + "[i] )");
        return retval;
      }
      // Copies are recognised by sharing the same definition pointer. With definitions A, B and a
      // list A, A, B, the first A is written at index 0, index 1 is skipped, B is written at 2,
      // and i ends at 3, the list's size.
      for (++i; i < list.size() && list[i] != nullptr && list[i]->get_def() == suboperand_def; ++i) {
      }
    }
    // Also catches leftovers: with one definition A and a list A, B, i stops at 1 while the size
    // is 2. Two empty lists match.
    if (!matches || i != list.size()) {
      PV_WARN_M("failed to set operand field value, sub-operands do not match their definitions: instr(%s), "
                "operand(%s), list(%s), nb_def(%lu), nb_operand(%lu)",
                def->name.c_str(), operand_def->name.c_str(), sublist.member_name,
                static_cast<unsigned long>(def_list.size()), static_cast<unsigned long>(list.size()));
      return PV_FAILED_INVALID_INPUT;
    }
  }
  return PV_SUCCESS;
}

// Writes the operand's own field, then those of its constraints. Fields that share a table entry
// are not written but added to groups for later. An operand without a value leaves its field
// alone, yet its constraints are still written.
pv_retval_t PVInstruction_SASS::__set_field_from_operand_value(const PVOperandDef_SASS* operand_def,
                                                               PVOperand_SASS* operand, std::vector<uint8_t>& bytes,
                                                               map_combined_groups_t& groups) {
  const PVInstructionDef_SASS* def = get_def_sass();
  const uint64_t bit_len = pv_sass_bit_len(def->instruction_size);

  // An operand of type opcode has no field to look up, as the opcode is already in the word; its
  // constraints still count.
  if (operand_def->type != "opcode") {
    const PVInstructionFieldAttr_SASS* attr = field_of(def, operand_def->name);
    if (attr == nullptr) {
      PV_CHECK_RETVAL(PV_FAILED_NOT_EXIST, "this->_def->get_field_attr_by_value_str(_operand_def_sass->name, field_attr)");
      PV_WARN_M("failed to find operand field position: instr(%s), operand(%s), type(%s)", def->name.c_str(),
                operand_def->name.c_str(), operand_def->type.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    // Tested before has_value, so a member without a value still takes its slot;
    // __set_combined_operand_value_to_field() then leaves the field alone.
    if (attr->is_combined()) {
      groups[attr->table_entry_id].emplace_back(attr, operand);
    } else if (operand->has_value) {
      uint64_t value = operand->value.u64;
      if (attr->is_scaled()) {
        if (!pv_sass_is_power_of_two_or_zero(attr->scale_value)) {
          PV_WARN_M("scale value is not power of 2: scale_value: %ld, operand(%s), type(%s), field_name(%s)",
                    static_cast<long>(attr->scale_value), operand_def->name.c_str(), operand_def->type.c_str(),
                    attr->value.c_str());
          return PV_FAILED_INVALID_INPUT;
        }
        // With a scale of 4 the shift is 2, so 16 is stored as 4. A signed value keeps its sign:
        // -8 becomes -2.
        value = pv_sass_shift_right(value, pv_sass_scale_shift(attr->scale_value), operand->is_signed != 0);
        uint64_t width = 0;
        // Both ends count and may come in either order: {0, 11} and {91, 91} would give 12 + 1 =
        // 13 bits, and (13 + 7) / 8 = 2 bytes.
        for (const auto& [a, b] : attr->ranges) width += (a > b ? a - b : b - a) + 1;
        const uint64_t nb_bytes = (width + 7) / 8;
        // A negative value has ones up to bit 63 after the shift; cut to 2 bytes, -2 becomes
        // 0xFFFE. The rotation below works within these bytes, so the cut comes first.
        value &= pv_sass_low_bytes_mask(nb_bytes);
        // Only a scaled field split over several ranges and wider than one byte has its bytes
        // rotated, and only from architecture 90 on. The decoder's reading has to match this test,
        // so the two must change together.
        if (attr->ranges.size() > 1 && nb_bytes > 1 &&
            PVBinaryUtility_CUDA::is_arch_greater_or_equal(def->params().arch, "90", true)) {
          value = pv_sass_rotate_bytes(value, nb_bytes, false);
        }
      }
      pv_retval_t retval = PVUtilBytes::set_multi_ranges_u64<LE, false>(bytes.data(), attr->ranges, bit_len, value);
      if (retval != PV_SUCCESS) {
        PV_WARN_M("failed to set operand field value: instr(%s), operand(%s), type(%s)", def->name.c_str(),
                  operand_def->name.c_str(), operand_def->type.c_str());
        return retval;
      }
    }
  }

  // Constraints are written unscaled. One without a definition or a field is skipped without a
  // message, unlike an operand, whose missing field is an error.
  for (PVOperand_SASS* constrain : operand->list_constrains) {
    if (constrain == nullptr || constrain->get_def() == nullptr) continue;
    const PVInstructionFieldAttr_SASS* attr = field_of(def, constrain->get_def()->name);
    if (attr == nullptr) continue;
    if (attr->is_combined()) {
      groups[attr->table_entry_id].emplace_back(attr, constrain);
      continue;
    }
    if (!constrain->has_value) continue;
    pv_retval_t retval =
        PVUtilBytes::set_multi_ranges_u64<LE, false>(bytes.data(), attr->ranges, bit_len, constrain->value.u64);
    if (retval != PV_SUCCESS) {
      PV_WARN_M("failed to set constrain field value: instr(%s), operand(%s), constrain(%s)", def->name.c_str(),
                operand_def->name.c_str(), constrain->get_def()->name.c_str());
      return retval;
    }
  }
  return PV_SUCCESS;
}

// Turns the slot values into one table value and writes it. The ranges come from the field of the
// first slot's operand, so the members of a group are expected to share them. The caller
// guarantees a non-empty list without nulls.
pv_retval_t PVInstruction_SASS::__set_combined_operand_value_to_field(
    const std::vector<PVOperand_SASS*>& list_combined_operand_sass, const PVInstructionFieldTable_SASS* field_table_sass,
    std::vector<uint8_t>& bytes) {
  const PVInstructionDef_SASS* def = get_def_sass();
  const PVOperandDef* first_def = list_combined_operand_sass.front()->get_def();
  const PVInstructionFieldAttr_SASS* attr = first_def == nullptr ? nullptr : field_of(def, first_def->name);
  if (attr == nullptr) {
    PV_CHECK_RETVAL(PV_FAILED_NOT_EXIST, "this->_def->get_field_attr_by_value_str(operand_sass->get_def()->name, field_attr)");
    PV_WARN_M("failed to find operand field position: instr(%s), operand(%s), type(%s)", def->name.c_str(),
              first_def == nullptr ? "" : first_def->name.c_str(), first_def == nullptr ? "" : first_def->type.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  std::vector<uint8_t> tuple;
  tuple.reserve(list_combined_operand_sass.size());
  for (const PVOperand_SASS* operand : list_combined_operand_sass) {
    // A group with a value missing leaves its whole field as it is.
    if (!operand->has_value) return PV_SUCCESS;
    // The table's keys are byte strings, so the low 8 bits of each value go in, in slot order:
    // values 1, 0, 3 search for {1, 0, 3}.
    tuple.push_back(static_cast<uint8_t>(operand->value.u64));
  }
  auto it = field_table_sass->map_seperated2combined.find(tuple);
  if (it == field_table_sass->map_seperated2combined.end()) {
    PV_WARN_M("failed to find seperated value in table: instruction(%s), table_name(%s), seperated_value(%s)",
              def->name.c_str(), field_table_sass->table_name.c_str(),
              PVUtilString::vector_to_string(tuple, true, ",").c_str());
    return PV_FAILED_NOT_EXIST;
  }
  pv_retval_t retval = PVUtilBytes::set_multi_ranges_u64<LE, true>(bytes.data(), attr->ranges,
                                                                   pv_sass_bit_len(def->instruction_size), it->second);
  if (retval != PV_SUCCESS) {
    PV_WARN_M("failed to set combined field value: instr(%s), table_name(%s), seperated_value(%s), "
              "combined_value(%lu)",
              def->name.c_str(), field_table_sass->table_name.c_str(),
              PVUtilString::vector_to_string(tuple, true, ",").c_str(), static_cast<unsigned long>(it->second));
    return retval;
  }
  return PV_SUCCESS;
}
