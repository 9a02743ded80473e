// The SASS encoder: the decoder's mirror. Every field is written with the bit ranges, range
// order, scale and byte handling with which the decoder reads it. It walks the definition's
// decode plan (sass_decode_plan.h), in which every field is already looked up by name.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/base/report.h"
#include "common/util/util_bytes.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/assemble/sass/sass_combined_fields.h"
#include "fenn/cuda_impl/assemble/sass/sass_decode_plan.h"
#include "fenn/cuda_impl/assemble/sass/sass_field_value.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_opcode_key.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_kinds.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set_registry.h"

namespace {

constexpr auto LE = PVUtilBytes::LittleEndian;

// Writes a field through its compiled ranges, or through the codec, which checks and reports
// what the plan could not compile.
pv_retval_t write_field(uint8_t* word, const PVInstructionFieldAttr_SASS* attr, const pv_sass_compiled_field_t* field,
                        uint64_t bit_len, bool ascending, uint64_t value) {
  // A null field, or one that did not compile, takes the codec path. Only that path looks at
  // ascending: a compiled field is written the same way whatever the flag says.
  if (field != nullptr && field->ok) {
    pv_sass_write_compiled(word, *field, value);
    return PV_SUCCESS;
  }
  return ascending ? PVUtilBytes::set_multi_ranges_u64<LE, true>(word, attr->ranges, bit_len, value)
                   : PVUtilBytes::set_multi_ranges_u64<LE, false>(word, attr->ranges, bit_len, value);
}

// The lookup by name for callers without a usable plan node. Null means the class has no such
// field, and the caller decides what that means: an operand is then an error, while a constraint
// is skipped.
const PVInstructionFieldAttr_SASS* field_of(const PVInstructionDef_SASS* def, const std::string& name) {
  auto it = def->map_field_attrs.find(name);
  return it == def->map_field_attrs.end() ? nullptr : static_cast<const PVInstructionFieldAttr_SASS*>(it->second);
}

// The walk along an instruction's operands or modifiers (a map in name order) to the one filed
// under node's key, leaving it past that one; null when there is none. A decoded instruction files each under its
// definition's name in the plan's order, so the walk usually stands on it already and knows it
// by its definition, without ordering names.
PVOperand_SASS* walk_to(std::map<std::string, PVOperand*>& map, std::map<std::string, PVOperand*>::iterator& it,
                        const pv_sass_node_plan_t& node) {
  if (it != map.end() && it->second != nullptr && it->second->get_def() == node.def && it->first == node.key) {
    return static_cast<PVOperand_SASS*>((it++)->second);
  }
  // Starting at -1 makes a walk that begins at the end of the map count as not found. The loop
  // stops at the first key not below node.key, and a larger key is left in place for a later node.
  // With map keys A and C and plan keys A, B and C, the search for B stops on C and returns null,
  // and the search for C still finds it.
  int order = -1;
  while (it != map.end() && (order = it->first.compare(node.key)) < 0) ++it;
  if (it == map.end() || order != 0) return nullptr;
  // The plan's keys are distinct, so the next one lies further on.
  return static_cast<PVOperand_SASS*>((it++)->second);
}

// The combined fields met by one encode and the settling's scratch, kept per thread so that an
// encode allocates nothing once warm. An encode never starts another on its thread.
struct combined_scratch_t {
  // Pairs of field and operand put aside during the walks, to be written once all are known. The
  // operand pointers stay here after an encode returns and must not be read again; the next encode
  // clears them before adding its own.
  PVInstruction_SASS::list_combined_pairs_t combined;
  std::vector<PVOperand_SASS*> slots;
  // The table key of the group being written, rebuilt for each group.
  std::vector<uint8_t> tuple;
};
thread_local combined_scratch_t t_combined_scratch;

}  // namespace

// Returns the stored word if the instruction has one, otherwise builds it and stores it. A change
// to an operand after that does not reach the result while the member bytes is filled. The
// parameter hides the member of the same name, hence the explicit this. On a failure the member
// stays empty, so a later call builds again, and the caller's vector may hold a partly written
// word that must not be used.
pv_retval_t PVInstruction_SASS::encode(std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (__refuse_without_def("encode")) return PV_FAILED_INVALID_INPUT;
  if (!this->bytes.empty()) {
    bytes = this->bytes;
    return PV_SUCCESS;
  }
  pv_retval_t retval = __encode_fields(bytes);
  if (retval != PV_SUCCESS) return retval;
  this->bytes = bytes;
  return PV_SUCCESS;
}

// Builds the word from zero in a fixed sequence: opcode key, operands with their constraints,
// modifiers, combined fields, constants. The first failure ends it. Combined fields can't be
// written as they are met, since one table value stands for several operands; the two walks only
// collect them.
pv_retval_t PVInstruction_SASS::__encode_fields(std::vector<uint8_t>& bytes) {
  const PVInstructionDef_SASS* def = get_def_sass();
  const pv_sass_decode_plan_t& plan = pv_sass_decode_plan_of(*def);
  const uint64_t bit_len = pv_sass_bit_len(def->instruction_size);
  // Starting from zeros gives every bit that no field writes a defined value, and lets an operand
  // without a value simply be skipped.
  bytes.assign(def->instruction_size, 0);

  // A word has room for 13 bits of the key; a hand-made definition may carry more.
  pv_retval_t retval = pv_sass_write_opcode_key(bytes.data(), bytes.size(),
                                                  static_cast<uint16_t>(def->opcode & PV_SASS_OPCODE_KEY_MASK));
  if (retval != PV_SUCCESS) {
    PV_WARN_M("failed to set opcode: instr(%s)", def->name.c_str());
    return retval;
  }

  // Clearing keeps the vector's capacity, which is what spares later encodes on this thread the
  // allocation.
  list_combined_pairs_t& combined = t_combined_scratch.combined;
  combined.clear();
  // The plan's operands come in name order like the instruction's, so they are found by
  // walking along. Operands of type "PR" are not in the plan: nothing is encoded for them.
  auto operand_it = map_operands.begin();
  // The plan decides what is encoded: a planned operand missing from the instruction is an error,
  // while an operand in the map that the plan doesn't name is walked past without a message.
  for (const pv_sass_node_plan_t* node : plan.operands_in_order) {
    PVOperand_SASS* operand_sass = walk_to(map_operands, operand_it, *node);
    if (operand_sass == nullptr) {
      PV_WARN_M("failed to find operand: instr(%s), operand(%s)", def->name.c_str(), node->key.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    // A compound operand has no field written for itself: its sub-operands are written list by
    // list, then the constraints on the compound as a whole. Other operands need no such second
    // call, as __set_field_from_operand_value ends with the constraints itself.
    if (node->info.type_class == pv_sass_type_class_t::compound) {
      retval = __encode_operand_lists(*node, operand_sass, bytes, combined);
      if (retval == PV_SUCCESS) retval = __set_constrain_fields(node->def, node, operand_sass, bytes, combined);
      if (retval != PV_SUCCESS) return retval;
      continue;
    }
    retval = __set_field_from_operand_value(node->def, node, operand_sass, bytes, combined);
    if (retval != PV_SUCCESS) {
      PV_CHECK_RETVAL(retval, "__set_field_from_operand_value(operand_def_sass, operand_sass)");
      PV_WARN_M("failed to set operand field value: instr(%s), operand(%s), type(%s)", def->name.c_str(),
                node->def->name.c_str(), node->def->type.c_str());
      return retval;
    }
  }

  auto modifier_it = map_modifiers.begin();
  for (const pv_sass_node_plan_t& node : plan.modifiers) {
    PVOperand_SASS* modifier = walk_to(map_modifiers, modifier_it, node);
    // The default stands in only for a missing object. A modifier that is present but has no value
    // goes through the ordinary path below, which leaves a field that isn't combined untouched
    // instead of writing the default.
    if (modifier == nullptr && node.attr != nullptr && node.attr->default_value) {
      // An instruction without the modifier's object (one put together by hand): the field
      // holds its default.
      retval = write_field(bytes.data(), node.attr, &node.field, bit_len, false, *node.attr->default_value);
      if (retval != PV_SUCCESS) return retval;
      continue;
    }
    if (modifier == nullptr) {
      PV_WARN_M("failed to find modifier: instr(%s), modifier(%s)", def->name.c_str(), node.key.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    retval = __set_field_from_operand_value(node.def, &node, modifier, bytes, combined);
    if (retval != PV_SUCCESS) {
      PV_CHECK_RETVAL(retval, "__set_field_from_operand_value(modifier_def_sass, modifier_sass)");
      PV_WARN_M("failed to set modifier field value: instruction(%s), modifier(%s)", def->name.c_str(),
                node.key.c_str());
      return retval;
    }
  }

  // This has to follow both walks, because operands, their constraints and modifiers can all add
  // to the list. The callback writes one group at a time and its failure code is returned to the
  // settling, whose result ends the encode.
  if (!combined.empty()) {
    retval = pv_sass_settle_combined_fields(
        combined, plan, pv_sass_find_instruction_set(def->params().arch), typeid(*this), this, t_combined_scratch.slots,
        [this, &bytes](const std::string& table_name, const PVInstructionFieldTable_SASS& table,
                       const std::vector<PVOperand_SASS*>& group) {
          pv_retval_t group_retval = __set_combined_operand_value_to_field(group, &table, bytes);
          if (group_retval != PV_SUCCESS) {
            PV_CHECK_RETVAL(group_retval,
                            "__set_combined_operand_value_to_field(list_combined_operand_sass, field_table_sass)");
            PV_WARN_M("failed to process combined values, failed to query table and assign byte sequence: "
                      "table_name(%s)",
                      table_name.c_str());
          }
          return group_retval;
        });
    if (retval != PV_SUCCESS) return retval;
  }

  // The constant fields, in key order, with the values the plan parsed.
  for (const pv_sass_constant_plan_t& constant : plan.constants) {
    const PVInstructionFieldAttr_SASS* attr = constant.attr;
    if (!constant.parsed) {
      // The loaders refuse such a class; one made by hand is refused here instead of throwing.
      PV_WARN_M("failed to set constant field value, not a decimal number: instr(%s), field_name(%s), "
                "field_value(%s)",
                def->name.c_str(), attr->constant_value_name.c_str(), attr->value.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    retval = write_field(bytes.data(), attr, &constant.field, bit_len, false, constant.value);
    if (retval != PV_SUCCESS) {
      PV_WARN_M("failed to set constant field value: instr(%s), field_name(%s), field_value(%s)", def->name.c_str(),
                attr->constant_value_name.c_str(), attr->value.c_str());
      return retval;
    }
  }
  return PV_SUCCESS;
}

// Writes the sub-operands of a compound operand, one list after another. PV_SASS_LIST_DESC_SECOND
// is matched by name and tolerates gaps; the other lists are paired by position and must match
// completely. Sub-operands written before a mismatch is noticed stay in bytes, so the caller has
// to drop the word on failure.
pv_retval_t PVInstruction_SASS::__encode_operand_lists(const pv_sass_node_plan_t& node, PVOperand_SASS* operand,
                                                       std::vector<uint8_t>& bytes, list_combined_pairs_t& combined) {
  const PVInstructionDef_SASS* def = get_def_sass();
  const PVOperandDef_SASS* operand_def = node.def;
  auto report_field_failure = [&](pv_retval_t retval, const std::string& call_text) {
    PV_CHECK_RETVAL(retval, call_text.c_str());
    PV_WARN_M("failed to set operand field value: instr(%s), operand(%s), type(%s)", def->name.c_str(),
              operand_def->name.c_str(), operand_def->type.c_str());
  };

  for (uint8_t l = 0; l < node.info.nb_lists; ++l) {
    const pv_sass_sublist_t& sublist = pv_sass_sublists[node.info.lists[l]];
    // Each sublist entry carries a pointer to member for the definition's list and one for the
    // operand's, so the same loop serves every kind of list. The two must name corresponding
    // lists, or operands would be written into the wrong fields.
    const PVOperandDef_SASS::list_operand_defs_t& def_list = operand_def->*sublist.def_list;
    const PVOperand_SASS::list_operands_t& list = operand->*sublist.operand_list;
    const std::vector<pv_sass_node_plan_t>& sub_nodes = node.lists[l];
    // A plan node is used only if it was made for this very definition. Otherwise null is passed
    // on, and the field is looked up by name.
    auto sub_node = [&](size_t j, const PVOperandDef_SASS* sub_def) -> const pv_sass_node_plan_t* {
      return j < sub_nodes.size() && sub_nodes[j].def == sub_def ? &sub_nodes[j] : nullptr;
    };

    if (node.info.lists[l] == PV_SASS_LIST_DESC_SECOND) {
      // Matched by name: the operand may hold only some of the definition's entries.
      for (size_t j = 0; j < def_list.size(); ++j) {
        const PVOperandDef_SASS* suboperand_def = def_list[j];
        if (suboperand_def == nullptr) continue;
        PVOperand_SASS* matched_op = nullptr;
        // The first element with the definition's name wins. A definition without a match is
        // reported and passed over, so its bits stay as they are and the encode goes on.
        for (PVOperand_SASS* element : list) {
          if (element != nullptr && element->get_def() != nullptr && element->get_def()->name == suboperand_def->name) {
            matched_op = element;
            break;
          }
        }
        if (matched_op == nullptr) {
          PV_WARN_M("desc_second encode: no match for def sub-operand '%s'", suboperand_def->name.c_str());
          continue;
        }
        pv_retval_t retval =
            __set_field_from_operand_value(suboperand_def, sub_node(j, suboperand_def), matched_op, bytes, combined);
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
    // i runs over the operands and j over the definitions; they drift apart as soon as a
    // sub-operand is followed by copies.
    bool matches = true;
    for (size_t j = 0; j < def_list.size(); ++j) {
      const PVOperandDef_SASS* suboperand_def = def_list[j];
      if (i >= list.size() || list[i] == nullptr || suboperand_def == nullptr) {
        matches = false;
        break;
      }
      pv_retval_t retval =
          __set_field_from_operand_value(suboperand_def, sub_node(j, suboperand_def), list[i], bytes, combined);
      if (retval != PV_SUCCESS) {
        std::string member = sublist.member_name;
        report_field_failure(retval, "__set_field_from_operand_value( operand_def_sass->" + member +
                                         "[i], operand_sass->" + member + "[i] )");
        return retval;
      }
      // Copies are recognised by sharing the definition object. For definitions A, B and operands
      // A, A, B, the first A is written at i = 0, this loop moves i past the second to 2, and B is
      // written there. i then ends at 3, the list's size, so the lists match.
      for (++i; i < list.size() && list[i] != nullptr && list[i]->get_def() == suboperand_def; ++i) {
      }
    }
    // Catches both directions: definitions that ran out of operands, and operands left over after
    // the last definition. Two empty lists pass, with i and the size both 0.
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

// Writes one operand's value into its field, or queues it if the field is combined, and then
// handles its constraints. node may be null; the kind of field is then worked out from the
// definition and the attribute instead of being read from the plan.
pv_retval_t PVInstruction_SASS::__set_field_from_operand_value(const PVOperandDef_SASS* operand_def,
                                                               const pv_sass_node_plan_t* node,
                                                               PVOperand_SASS* operand, std::vector<uint8_t>& bytes,
                                                               list_combined_pairs_t& combined) {
  const PVInstructionDef_SASS* def = get_def_sass();
  const uint64_t bit_len = pv_sass_bit_len(def->instruction_size);

  // An opcode operand writes no field here, since the key went into the word before the walks
  // began. Its constraints are still encoded.
  const bool is_opcode = node != nullptr ? node->info.type_class == pv_sass_type_class_t::opcode
                                         : operand_def->type == "opcode";
  if (!is_opcode) {
    const PVInstructionFieldAttr_SASS* attr = node != nullptr ? node->attr : field_of(def, operand_def->name);
    if (attr == nullptr) {
      PV_CHECK_RETVAL(PV_FAILED_NOT_EXIST, "this->_def->get_field_attr_by_value_str(_operand_def_sass->name, field_attr)");
      PV_WARN_M("failed to find operand field position: instr(%s), operand(%s), type(%s)", def->name.c_str(),
                operand_def->name.c_str(), operand_def->type.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    if (node != nullptr ? node->field.combined : attr->is_combined()) {
      // Queued before has_value is looked at, so that an operand without a value still takes part
      // in its group. The group's writer then sees the gap and leaves the field alone.
      combined.push_back({attr, operand});
    } else if (operand->has_value) {
      uint64_t value = operand->value.u64;
      if (node != nullptr ? node->field.scaled : attr->is_scaled()) {
        if (!pv_sass_is_power_of_two_or_zero(attr->scale_value)) {
          PV_WARN_M("scale value is not power of 2: scale_value: %ld, operand(%s), type(%s), field_name(%s)",
                    static_cast<long>(attr->scale_value), operand_def->name.c_str(), operand_def->type.c_str(),
                    attr->value.c_str());
          return PV_FAILED_INVALID_INPUT;
        }
        // The field stores the value divided by its scale: with scale 4, 0x40 is stored as 0x10.
        // The operand's signedness is passed along so that a negative value keeps its sign: -16
        // becomes -4.
        value = pv_sass_shift_right(value, pv_sass_scale_shift(attr->scale_value), operand->is_signed != 0);
        uint64_t width = 0;
        // Both ends of a range belong to it and may come in either order, so (7, 0) and (0, 7)
        // each count 8 bits. Ranges of 12 and 8 bits give a width of 20, rounded up to 3 bytes.
        for (const auto& [a, b] : attr->ranges) width += (a > b ? a - b : b - a) + 1;
        const uint64_t nb_bytes = (width + 7) / 8;
        // Cuts off the sign bits above the field's whole bytes before any rotation: -4 in 3 bytes
        // becomes 0xFFFFFC. The mask goes by bytes, so for a 20-bit field it still keeps 24 bits.
        value &= pv_sass_low_bytes_mask(nb_bytes);
        // Rotation is a property of the instruction set's plan and concerns only fields split over
        // several ranges. With a single byte there would be nothing to rotate.
        if (attr->ranges.size() > 1 && nb_bytes > 1 && pv_sass_decode_plan_of(*def).rotates_scaled_fields) {
          value = pv_sass_rotate_bytes(value, nb_bytes, false);
        }
      }
      pv_retval_t retval =
          write_field(bytes.data(), attr, node != nullptr ? &node->field : nullptr, bit_len, false, value);
      if (retval != PV_SUCCESS) {
        PV_WARN_M("failed to set operand field value: instr(%s), operand(%s), type(%s)", def->name.c_str(),
                  operand_def->name.c_str(), operand_def->type.c_str());
        return retval;
      }
    }
  }

  // Reached even when the operand has no value or was queued, because constraints have fields and
  // values of their own.
  return __set_constrain_fields(operand_def, node, operand, bytes, combined);
}

// Writes the constraints attached to an operand. Unlike an operand, a constraint without a
// definition or without a field in this class is no error and is skipped; one without a value
// leaves its bits as they are, unless its field is combined and it is queued.
pv_retval_t PVInstruction_SASS::__set_constrain_fields(const PVOperandDef_SASS* operand_def,
                                                       const pv_sass_node_plan_t* node, PVOperand_SASS* operand,
                                                       std::vector<uint8_t>& bytes, list_combined_pairs_t& combined) {
  const PVInstructionDef_SASS* def = get_def_sass();
  const uint64_t bit_len = pv_sass_bit_len(def->instruction_size);
  // The plan's constraint fields serve while the operand's constraints are those the decoder
  // made for its definition, in the definition's order.
  const bool planned_constrains = node != nullptr && node->constrains.size() == operand->list_constrains.size();
  for (size_t k = 0; k < operand->list_constrains.size(); ++k) {
    PVOperand_SASS* constrain = operand->list_constrains[k];
    if (constrain == nullptr || constrain->get_def() == nullptr) continue;
    const bool planned = planned_constrains && node->constrains[k].def == constrain->get_def();
    const PVInstructionFieldAttr_SASS* attr =
        planned ? node->constrains[k].attr : field_of(def, constrain->get_def()->name);
    if (attr == nullptr) continue;
    if (planned ? node->constrains[k].field.combined : attr->is_combined()) {
      combined.push_back({attr, constrain});
      continue;
    }
    if (!constrain->has_value) continue;
    pv_retval_t retval = write_field(bytes.data(), attr, planned ? &node->constrains[k].field : nullptr, bit_len, false,
                                     constrain->value.u64);
    if (retval != PV_SUCCESS) {
      PV_WARN_M("failed to set constrain field value: instr(%s), operand(%s), constrain(%s)", def->name.c_str(),
                operand_def->name.c_str(), constrain->get_def()->name.c_str());
      return retval;
    }
  }
  return PV_SUCCESS;
}

// Turns the values of one group into a table key and writes the number found there into a single
// field. The group must not be empty, and its order is the order of the key. The first operand's
// definition supplies the bit ranges for the whole group.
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
  std::vector<uint8_t>& tuple = t_combined_scratch.tuple;
  tuple.clear();
  for (const PVOperand_SASS* operand : list_combined_operand_sass) {
    // A group with a value missing leaves its whole field as it is.
    if (!operand->has_value) return PV_SUCCESS;
    // Only the low byte counts, as in the keys the table was loaded with: 0x105 is looked up as 5.
    tuple.push_back(static_cast<uint8_t>(operand->value.u64));
  }
  // The whole tuple is the key, so length and order must both agree: (1, 2) does not find an entry
  // for (2, 1).
  auto it = field_table_sass->map_seperated2combined.find(tuple);
  if (it == field_table_sass->map_seperated2combined.end()) {
    PV_WARN_M("failed to find seperated value in table: instruction(%s), table_name(%s), seperated_value(%s)",
              def->name.c_str(), field_table_sass->table_name.c_str(),
              PVUtilString::vector_to_string(tuple, true, ",").c_str());
    return PV_FAILED_NOT_EXIST;
  }
  // The ranges are taken here with the ascending flag set, whereas the other field writes in the
  // encoder pass false. Using the other order would spread the same number differently over a
  // field of several ranges.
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
