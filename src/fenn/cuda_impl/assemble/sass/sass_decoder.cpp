// The SASS decoder: a word's candidates by opcode key at the set level, and at the definition
// level the test of one class against a word while its instruction object is built.

#include <algorithm>
#include <memory>
#include <typeinfo>

#include "common/base/report.h"
#include "common/util/util_bytes.h"
#include "fenn/cuda_impl/assemble/sass/sass_combined_fields.h"
#include "fenn/cuda_impl/assemble/sass/sass_decode_plan.h"
#include "fenn/cuda_impl/assemble/sass/sass_field_value.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set_registry.h"
#include "fenn/cuda_impl/assemble/sass/sass_opcode_key.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_kinds.h"

namespace {

constexpr auto LE = PVUtilBytes::LittleEndian;

// Reports of the definition-level decode carry the member tag of the definition being decoded.
#define PV_DEF_WARN(...) pv_report_member(PV_REPORT_WARN, typeid(*_def), _def, __VA_ARGS__)

// How many extra registers an "sz" size value stands for (values 0 to 6).
constexpr uint8_t kSzExtraRegisters[] = {0, 0, 0, 0, 0, 1, 3};

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A field the plan could not compile, read through the codec, which checks and reports it.
[[gnu::noinline]] pv_retval_t read_uncompiled_field(const uint8_t* word, const PVInstructionFieldAttr_SASS* attr,
                                                    uint64_t bit_len, bool ascending, uint64_t& value,
                                                    uint64_t& width) {
  return ascending ? PVUtilBytes::extract_multi_ranges_u64<LE, true>(word, attr->ranges, bit_len, value, width)
                   : PVUtilBytes::extract_multi_ranges_u64<LE, false>(word, attr->ranges, bit_len, value, width);
}

// A field's packed value. Read for nearly every object a decode makes, so the compiled case is
// made in place.
[[gnu::always_inline]] inline pv_retval_t read_field(const uint8_t* word, const PVInstructionFieldAttr_SASS* attr,
                                                     const pv_sass_compiled_field_t& field, uint64_t bit_len,
                                                     bool ascending, uint64_t& value, uint64_t& width) {
  if (field.ok) {
    value = pv_sass_read_compiled(word, field);
    width = field.width;
    return PV_SUCCESS;
  }
  return read_uncompiled_field(word, attr, bit_len, ascending, value, width);
}

// A combined field met on the way, by the object it fills: the field of the definition named
// `def`, and the plan's compiled ranges of it.
struct combined_read_t {
  const PVOperand_SASS* operand;
  const PVOperandDef* def;
  const PVInstructionFieldAttr_SASS* attr;
  const pv_sass_compiled_field_t* field;
};

// Working lists of a decode, kept per thread so that a decode allocates only the objects it
// hands over. A decode never runs inside another on one thread.
struct decode_scratch_t {
  std::vector<pv_sass_combined_field_t> combined;
  std::vector<combined_read_t> combined_reads;
  std::vector<PVOperand_SASS*> extended;
  std::vector<PVOperand_SASS*> modifiers;
  std::vector<PVOperand_SASS*> slots;
  std::vector<pv_sass_operand_keys_t::iterator> operand_slots;
  std::vector<pv_sass_operand_keys_t::iterator> modifier_slots;
  std::vector<pv_sass_constrain_keys_t::iterator> constrain_slots;
};
thread_local decode_scratch_t t_scratch;

// Fills an empty map with a plan's keys, without objects, and lists its entries by slot.
template <typename Map>
void copy_keys(const Map& keys, Map& map, std::vector<typename Map::iterator>& slots) {
  map = keys;
  slots.clear();
  slots.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) slots.push_back(it);
}

// Removes the keys that received no object: a step stopped early, or an opcode operand was not
// tried. The map then holds what filing the objects one by one would have given.
template <typename Map>
void drop_unfilled(Map& map) {
  std::erase_if(map, [](const auto& entry) { return entry.second == nullptr; });
}

// The object filed in a slot: a new one, or the one already there (the extra register of an
// earlier operand, filed under this operand's name), which stays and takes this node's values.
PVOperand_SASS* enter_operand(PVOperand*& slot, const PVOperandDef_SASS* def, size_t& nb_filled) {
  if (slot == nullptr) {
    slot = new PVOperand_SASS(def);
    ++nb_filled;
  }
  return static_cast<PVOperand_SASS*>(slot);
}

// A value read from a node's own field (not a combined one); a scaled field also tells whether
// it is a signed immediate.
struct field_read_t {
  uint64_t value = 0;
  bool scaled = false;
  bool is_signed = false;
};

// The state of one definition-level decode: the word, the instruction being built, the wide
// flag and the combined lookups met on the way. Its steps are the definition's private steps;
// their reports name the definition. It walks the definition's decode plan, in which every
// name is already looked up.
class SassDecodeRun {
 public:
  SassDecodeRun(PVInstructionDef_SASS* def, const uint8_t* word)
      : _def(def),
        _word(word),
        _bit_len(pv_sass_bit_len(def->instruction_size)),
        _combined(t_scratch.combined),
        _combined_reads(t_scratch.combined_reads),
        _extended(t_scratch.extended),
        _modifiers(t_scratch.modifiers),
        _slots(t_scratch.slots),
        _operand_slots(t_scratch.operand_slots),
        _modifier_slots(t_scratch.modifier_slots),
        _constrain_slots(t_scratch.constrain_slots) {
    _combined.clear();
    _combined_reads.clear();
    _extended.clear();
    _modifiers.clear();
  }

  pv_retval_t run(PVInstruction*& out);

 private:
  pv_retval_t __check_constants();
  void __opcode_step();
  pv_retval_t __main_operand_pass();
  pv_retval_t __decode_compound(const pv_sass_node_plan_t& node);
  pv_retval_t __decode_leaf(const pv_sass_node_plan_t& node);
  pv_retval_t __decode_modifiers();
  pv_retval_t __resolve_combined_groups();
  void __label_enumerations();

  // A plain node's value is read in place; any other takes the full step.
  pv_retval_t __get_operand_value_from_field(const pv_sass_node_plan_t& node, PVOperand_SASS* operand) {
    if (!node.plain) return __read_operand_value(node, operand);
    operand->value.u64 = pv_sass_read_compiled(_word, node.field);
    operand->has_value = 1;
    return PV_SUCCESS;
  }
  pv_retval_t __read_operand_value(const pv_sass_node_plan_t& node, PVOperand_SASS* operand);
  pv_retval_t __read_own_field(const pv_sass_node_plan_t& node, field_read_t& read);
  // Most nodes have no constraint: they pass without a call.
  pv_retval_t __get_constrain_values(const pv_sass_node_plan_t& node, PVOperand_SASS* operand) {
    return node.constrains.empty() ? PV_SUCCESS : __make_constrains(node, operand);
  }
  pv_retval_t __make_constrains(const pv_sass_node_plan_t& node, PVOperand_SASS* operand);
  PVOperand_SASS* __enter_operand(const pv_sass_node_plan_t& node) {
    return enter_operand(_operand_slots[node.slot]->second, node.def, _nb_operands_filled);
  }
  void __file_extended(const pv_sass_node_plan_t& node);
  // Most operands have no extension rule: they pass without a call.
  pv_retval_t __extend_operand_if_needed(const pv_sass_node_plan_t& node, PVOperand_SASS* operand,
                                         std::vector<PVOperand_SASS*>& list_extended_operands_sass) {
    if (node.size_rule == pv_sass_size_rule_t::none && !node.only64 && !node.only128 &&
        !(_wide && node.written_register)) {
      list_extended_operands_sass.clear();
      return PV_SUCCESS;
    }
    return __extend_operand(node, operand, list_extended_operands_sass);
  }
  pv_retval_t __extend_operand(const pv_sass_node_plan_t& node, PVOperand_SASS* operand,
                               std::vector<PVOperand_SASS*>& list_extended_operands_sass);
  pv_retval_t __get_combined_operand_value_from_field(const std::vector<PVOperand_SASS*>& list_combined_operand_sass,
                                                      const PVInstructionFieldTable_SASS* field_table_sass);

  const PVInstructionFieldAttr_SASS* __field_of(const std::string& name) const {
    auto it = _def->map_field_attrs.find(name);
    return it == _def->map_field_attrs.end() ? nullptr : static_cast<const PVInstructionFieldAttr_SASS*>(it->second);
  }
  const PVInstructionSet_SASS* __set();
  void __queue_combined(const PVOperandDef_SASS* def, const PVInstructionFieldAttr_SASS* attr,
                        const pv_sass_compiled_field_t& field, PVOperand_SASS* operand) {
    _combined.push_back({attr, operand});
    _combined_reads.push_back({operand, def, attr, &field});
  }

  PVInstructionDef_SASS* _def;
  const uint8_t* _word;
  uint64_t _bit_len;
  const pv_sass_decode_plan_t* _plan = nullptr;
  PVInstruction_SASS* _instruction = nullptr;
  bool _wide = false;
  bool _set_known = false;
  const PVInstructionSet_SASS* _set_of_arch = nullptr;
  std::vector<pv_sass_combined_field_t>& _combined;
  std::vector<combined_read_t>& _combined_reads;
  std::vector<PVOperand_SASS*>& _extended;
  std::vector<PVOperand_SASS*>& _modifiers;  // aligned with the plan's modifiers
  std::vector<PVOperand_SASS*>& _slots;
  // The entries of the instruction's maps and of the constraints map being filled, by slot.
  std::vector<pv_sass_operand_keys_t::iterator>& _operand_slots;
  std::vector<pv_sass_operand_keys_t::iterator>& _modifier_slots;
  std::vector<pv_sass_constrain_keys_t::iterator>& _constrain_slots;
  size_t _nb_operands_filled = 0;
};

const PVInstructionSet_SASS* SassDecodeRun::__set() {
  if (!_set_known) {
    _set_of_arch = pv_sass_find_instruction_set(_def->params().arch);
    _set_known = true;
  }
  return _set_of_arch;
}

pv_retval_t SassDecodeRun::run(PVInstruction*& out) {
  _plan = &pv_sass_decode_plan_of(*_def);
  _instruction = new PVInstruction_SASS(_def);
  out = _instruction;
  _instruction->bytes.assign(_word, _word + _def->instruction_size);

  pv_retval_t retval = __check_constants();
  if (retval != PV_SUCCESS) return retval;
  copy_keys(_plan->operand_keys, _instruction->map_operands, _operand_slots);
  __opcode_step();
  retval = __main_operand_pass();
  if (_nb_operands_filled < _operand_slots.size()) drop_unfilled(_instruction->map_operands);
  if (retval != PV_SUCCESS) return retval;
  retval = __decode_modifiers();
  if (retval != PV_SUCCESS) return retval;
  retval = __resolve_combined_groups();
  if (retval != PV_SUCCESS) return retval;
  __label_enumerations();
  return PV_SUCCESS;
}

pv_retval_t SassDecodeRun::__check_constants() {
  for (const pv_sass_constant_plan_t& constant : _plan->constants) {
    const PVInstructionFieldAttr_SASS* attr = constant.attr;
    uint64_t value = 0;
    uint64_t width = 0;
    pv_retval_t retval = read_field(_word, attr, constant.field, _bit_len, false, value, width);
    if (retval != PV_SUCCESS) {
      PV_DEF_WARN("failed to extract constant field bits from instruction: instruction(%s), constant(%s)",
                  _def->name.c_str(), attr->constant_value_name.c_str());
      return retval;
    }
    if (!constant.parsed) {
      // The loaders refuse such a class; a definition made by hand reports it instead of throwing.
      PV_DEF_WARN("failed to read constant field value, not a decimal number: instruction(%s), constant(%s), "
                  "value(%s)",
                  _def->name.c_str(), attr->constant_value_name.c_str(), attr->value.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    if (value != constant.value) return PV_FAILED_MISMATCH;
  }
  return PV_SUCCESS;
}

void SassDecodeRun::__opcode_step() {
  for (const pv_sass_node_plan_t& node : _plan->opcode_operands) {
    PVOperand_SASS* operand_sass = __enter_operand(node);
    pv_retval_t retval = __get_operand_value_from_field(node, operand_sass);
    if (retval != PV_SUCCESS) {
      PV_CHECK_RETVAL(retval, "__get_operand_value_from_field(operand_def_sass, operand_sass)");
      continue;
    }
    _wide = node.wide_only;
    return;
  }
}

pv_retval_t SassDecodeRun::__main_operand_pass() {
  for (const pv_sass_node_plan_t& node : _plan->operands) {
    pv_retval_t retval = node.info.type_class == pv_sass_type_class_t::compound ? __decode_compound(node)
                                                                                : __decode_leaf(node);
    if (retval != PV_SUCCESS) return retval;
  }
  return PV_SUCCESS;
}

pv_retval_t SassDecodeRun::__decode_compound(const pv_sass_node_plan_t& node) {
  PVOperand_SASS* operand_sass = __enter_operand(node);
  // A compound operand's own qualifiers (a half swizzle after a constant's brackets).
  pv_retval_t constrain_retval = __get_constrain_values(node, operand_sass);
  if (constrain_retval != PV_SUCCESS) return constrain_retval;
  for (uint8_t l = 0; l < node.info.nb_lists; ++l) {
    PVOperand_SASS::list_operands_t& list = operand_sass->*pv_sass_sublists[node.info.lists[l]].operand_list;
    list.reserve(list.size() + node.lists[l].size());
    for (const pv_sass_node_plan_t& sub : node.lists[l]) {
      auto* suboperand_sass = new PVOperand_SASS(sub.def);
      list.push_back(suboperand_sass);
      pv_retval_t retval = __get_operand_value_from_field(sub, suboperand_sass);
      if (retval != PV_SUCCESS) {
        PV_CHECK_RETVAL(retval, "__get_operand_value_from_field(suboperand_def, suboperand_sass)");
        PV_DEF_WARN("failed to get field value: instruction(%s), operand(%s), suboperand(%s)", _def->name.c_str(),
                    node.def->name.c_str(), sub.def->name.c_str());
        return retval;
      }
      retval = __extend_operand_if_needed(sub, suboperand_sass, _extended);
      if (retval != PV_SUCCESS) {
        PV_CHECK_RETVAL(retval, "__extend_operand_if_needed(suboperand_def, suboperand_sass, list_extended_operands_sass)");
        PV_DEF_WARN("failed to extend operand based on modifier: instruction(%s), operand(%s)", _def->name.c_str(),
                    node.def->name.c_str());
        return retval;
      }
      list.insert(list.end(), _extended.begin(), _extended.end());
      _extended.clear();
    }
  }
  return PV_SUCCESS;
}

pv_retval_t SassDecodeRun::__decode_leaf(const pv_sass_node_plan_t& node) {
  PVOperand_SASS* operand_sass = __enter_operand(node);
  pv_retval_t retval = __get_operand_value_from_field(node, operand_sass);
  if (retval != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, "__get_operand_value_from_field(operand_def_sass, operand_sass)");
    return PV_SUCCESS;
  }
  retval = __extend_operand_if_needed(node, operand_sass, _extended);
  if (retval != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, "__extend_operand_if_needed(operand_def_sass, operand_sass, list_extended_operands_sass)");
    PV_DEF_WARN("failed to extend operand based on modifier: instruction(%s), operand(%s)", _def->name.c_str(),
                node.def->name.c_str());
    return retval;
  }
  __file_extended(node);
  _extended.clear();
  return PV_SUCCESS;
}

// Files the extra registers of an operand after it, each under its own name unless that name
// holds an object already; one that names an operand of the class takes that operand's slot.
void SassDecodeRun::__file_extended(const pv_sass_node_plan_t& node) {
  if (_extended.empty()) return;
  auto& map = _instruction->map_operands;
  auto hint = std::next(_operand_slots[node.slot]);
  for (size_t i = 0; i < _extended.size(); ++i) {
    PVOperand_SASS* extended = _extended[i];
    if (i < node.extends.size() && node.extends[i].slot >= 0) {
      PVOperand*& slot = _operand_slots[static_cast<size_t>(node.extends[i].slot)]->second;
      if (slot != nullptr) {
        delete extended;
      } else {
        slot = extended;
        ++_nb_operands_filled;
      }
      continue;
    }
    auto it = i < node.extends.size() ? map.try_emplace(hint, node.extends[i].key, extended)
                                      : map.try_emplace(hint, pv_sass_extend_key(node.key, i + 1), extended);
    if (it->second != extended) delete extended;
    hint = std::next(it);
  }
}

pv_retval_t SassDecodeRun::__decode_modifiers() {
  // Every modifier of the class gets its object, a field at its default too: a host walks the
  // definition's modifiers and looks each one up in the instruction.
  _modifiers.reserve(_plan->modifiers.size());
  copy_keys(_plan->modifier_keys, _instruction->map_modifiers, _modifier_slots);
  size_t nb_filled = 0;
  for (const pv_sass_node_plan_t& node : _plan->modifiers) {
    PVOperand_SASS* modifier_sass = enter_operand(_modifier_slots[node.slot]->second, node.def, nb_filled);
    _modifiers.push_back(modifier_sass);
    pv_retval_t retval = __get_operand_value_from_field(node, modifier_sass);
    if (retval != PV_SUCCESS) {
      PV_CHECK_RETVAL(retval, "__get_operand_value_from_field(modifier_def_sass, modifier_sass)");
      PV_DEF_WARN("failed to get modifier field value: instruction(%s), modifier(%s)", _def->name.c_str(),
                  node.key.c_str());
      drop_unfilled(_instruction->map_modifiers);
      return retval;
    }
  }
  return PV_SUCCESS;
}

pv_retval_t SassDecodeRun::__make_constrains(const pv_sass_node_plan_t& node, PVOperand_SASS* operand) {
  const PVOperandDef_SASS* operand_def = node.def;
  // Their objects exist whether or not a field holds them.
  operand->list_constrains.reserve(node.constrains.size());
  // A new operand takes the plan's names whole; an object that holds constraints already (an
  // extra register, copied with its operand's, filed under this operand's name) gets these one
  // by one.
  const bool from_keys = operand->map_constrains.empty();
  if (from_keys) copy_keys(node.constrain_keys, operand->map_constrains, _constrain_slots);
  for (const pv_sass_constrain_plan_t& constrain_plan : node.constrains) {
    auto* constrain = new PVOperand_SASS(constrain_plan.def);
    operand->list_constrains.push_back(constrain);
    // With two constraints of one name the map keeps the later.
    if (from_keys) {
      _constrain_slots[constrain_plan.slot]->second = constrain;
    } else {
      operand->map_constrains.insert_or_assign(constrain_plan.def->name, constrain);
    }
    const PVInstructionFieldAttr_SASS* attr = constrain_plan.attr;
    if (attr == nullptr) continue;
    if (constrain_plan.field.combined) {
      __queue_combined(constrain_plan.def, attr, constrain_plan.field, constrain);
      continue;
    }
    uint64_t value = 0;
    uint64_t width = 0;
    pv_retval_t retval = read_field(_word, attr, constrain_plan.field, _bit_len, false, value, width);
    if (retval != PV_SUCCESS) {
      PV_DEF_WARN("failed to extract field bits from instruction: instruction(%s), operand(%s), constrain(%s), "
                  "field_name(%s)",
                  _def->name.c_str(), operand_def->name.c_str(), constrain_plan.def->name.c_str(), attr->value.c_str());
      if (from_keys) drop_unfilled(operand->map_constrains);
      return retval;
    }
    constrain->value.u64 = value;
    constrain->has_value = 1;
    constrain->is_signed = constrain_plan.is_signed ? 1 : 0;
  }
  return PV_SUCCESS;
}

pv_retval_t SassDecodeRun::__read_operand_value(const pv_sass_node_plan_t& node, PVOperand_SASS* operand) {
  const PVOperandDef_SASS* operand_def = node.def;
  // Constraints first.
  pv_retval_t constrain_retval = __get_constrain_values(node, operand);
  if (constrain_retval != PV_SUCCESS) return constrain_retval;

  const PVInstructionFieldAttr_SASS* attr = node.attr;
  if (attr == nullptr) {
    if (operand_def->name == "UPR") return PV_SUCCESS;
    PV_DEF_WARN("failed to find operand field position: instr(%s), operand(%s), type(%s)", _def->name.c_str(),
                operand_def->name.c_str(), operand_def->type.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  if (node.field.combined) {
    __queue_combined(node.def, attr, node.field, operand);
    return PV_SUCCESS;
  }
  field_read_t read;
  pv_retval_t retval = __read_own_field(node, read);
  if (retval != PV_SUCCESS) return retval;
  if (read.scaled) operand->is_signed = read.is_signed ? 1 : 0;
  operand->value.u64 = read.value;
  operand->has_value = 1;
  return PV_SUCCESS;
}

pv_retval_t SassDecodeRun::__read_own_field(const pv_sass_node_plan_t& node, field_read_t& read) {
  const PVOperandDef_SASS* operand_def = node.def;
  const PVInstructionFieldAttr_SASS* attr = node.attr;
  uint64_t value = 0;
  uint64_t width = 0;
  pv_retval_t retval = read_field(_word, attr, node.field, _bit_len, false, value, width);
  if (retval != PV_SUCCESS) {
    PV_DEF_WARN("failed to extract field bits from instruction: instruction(%s), operand(%s), type(%s), "
                "field_name(%s)",
                _def->name.c_str(), operand_def->name.c_str(), operand_def->type.c_str(), attr->value.c_str());
    return retval;
  }

  if (node.field.scaled) {
    const uint64_t nb_bytes = (width + 7) / 8;
    if (attr->ranges.size() > 1 && nb_bytes > 1 && _plan->rotates_scaled_fields) {
      if (nb_bytes > 8) {
        // The byte that rotates to the front lies beyond the eight kept bytes.
        std::vector<uint8_t> packed;
        PVUtilBytes::extract_multi_ranges_bits<LE, false>(_word, attr->ranges, _bit_len, packed);
        value = (value << 8) | packed.back();
      } else {
        value = pv_sass_rotate_bytes(value, nb_bytes, true);
      }
    }
    if (!pv_sass_is_power_of_two_or_zero(attr->scale_value)) {
      PV_DEF_WARN("scale value is not power of 2: scale_value: %ld, operand(%s), type(%s), field_name(%s)",
                  static_cast<long>(attr->scale_value), operand_def->name.c_str(), operand_def->type.c_str(),
                  attr->value.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    value <<= pv_sass_scale_shift(attr->scale_value);
    read.scaled = true;
    read.is_signed = operand_def->is_imm && operand_def->is_imm_signed;
    if (read.is_signed) value = pv_sass_sign_extend(value, operand_def->imm_bitlen);
  }
  read.value = value;
  return PV_SUCCESS;
}

pv_retval_t SassDecodeRun::__extend_operand(const pv_sass_node_plan_t& node, PVOperand_SASS* operand,
                                            std::vector<PVOperand_SASS*>& list_extended_operands_sass) {
  list_extended_operands_sass.clear();
  // A range stops where its register file does: the zero register (RZ, URZ) and the ids past it
  // are no registers of the thread, so a range that starts near the top covers fewer.
  const uint64_t end = _def->valueless_register_id_of(*node.def);
  auto add_copies = [&](uint64_t count) {
    for (uint64_t i = 1; i <= count && operand->value.u64 + i < end; ++i) {
      auto* copy = new PVOperand_SASS(*operand);
      copy->value.u64 = operand->value.u64 + i;
      list_extended_operands_sass.push_back(copy);
    }
  };

  if (node.size_rule != pv_sass_size_rule_t::none) {
    const std::string& modifier = node.def->size_control_modifier_name;
    const PVOperand_SASS* size_constrain = nullptr;
    const PVOperand* opcode_object =
        _plan->opcode_slot < 0 ? nullptr : _operand_slots[static_cast<size_t>(_plan->opcode_slot)]->second;
    if (opcode_object != nullptr) {
      const auto* opcode = static_cast<const PVOperand_SASS*>(opcode_object);
      auto constrain_it = opcode->map_constrains.find(modifier);
      if (constrain_it != opcode->map_constrains.end()) size_constrain = constrain_it->second;
    }
    if (size_constrain == nullptr) {
      PV_DEF_WARN("failed to extend operand due to missed modifiers: instruction(%s), operand(%s), modifier(%s)",
                  _def->name.c_str(), node.def->name.c_str(), modifier.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    if (node.size_rule == pv_sass_size_rule_t::sz) {
      const PVOperandDef* size_def = size_constrain->get_def();
      if (size_def != nullptr && contains(size_def->type, "SZ_U8_S8_U16_S16_32_64")) {
        const uint64_t k = size_constrain->value.u64;
        if (k < std::size(kSzExtraRegisters)) {
          add_copies(kSzExtraRegisters[k]);
        } else {
          PV_DEF_WARN("unknown sz value in SASS: sz(%lu)", k);
        }
      }
    } else if (node.size_rule == pv_sass_size_rule_t::unknown) {
      PV_DEF_WARN("unknown modifier rule for extending operands: modifier(%s)", modifier.c_str());
    }
  }
  // The second register of a 64-bit value: the first "ONLY64" constraint counts, later ones not;
  // the three after the first of a 128-bit quad.
  if (node.only64) {
    add_copies(1);
  } else if (node.only128) {
    add_copies(3);
  }
  if (_wide && node.written_register) add_copies(1);
  return PV_SUCCESS;
}

pv_retval_t SassDecodeRun::__resolve_combined_groups() {
  if (_combined.empty()) return PV_SUCCESS;
  return pv_sass_settle_combined_fields(
      _combined, *_plan, __set(), typeid(*_def), _def, _slots,
      [this](const std::string& table_name, const PVInstructionFieldTable_SASS& table,
             const std::vector<PVOperand_SASS*>& slots) {
        pv_retval_t retval = __get_combined_operand_value_from_field(slots, &table);
        if (retval != PV_SUCCESS) {
          PV_CHECK_RETVAL(retval, "__get_combined_operand_value_from_field(list_combined_operand_sass, field_table_sass)");
          PV_DEF_WARN("failed to process combined values, failed to query table and assign values: table_name(%s)",
                      table_name.c_str());
        }
        return retval;
      });
}

// Masks of the first byte of an "opex" field by the reuse flags that the group holds:
// batch_t and usched_info always, then reuse_src_a, _b, _c.
struct opex_mask_row_t {
  bool a, b, c;
  uint8_t mask;
};
constexpr opex_mask_row_t kOpexMasks[] = {
    {true, false, false, 0x3f}, {false, true, false, 0x5f}, {false, false, true, 0x9f},
    {true, true, false, 0x7f},  {true, false, true, 0xbf},  {false, true, true, 0xdf},
};

bool opex_mask_of(const std::vector<PVOperand_SASS*>& operands, uint8_t& mask) {
  bool batch_t = false, usched_info = false, a = false, b = false, c = false;
  for (const PVOperand_SASS* operand : operands) {
    const std::string& name = operand->get_def()->name;
    if (name == "batch_t") batch_t = true;
    else if (name == "usched_info") usched_info = true;
    else if (name == "reuse_src_a") a = true;
    else if (name == "reuse_src_b") b = true;
    else if (name == "reuse_src_c") c = true;
    else return false;
  }
  if (!batch_t || !usched_info) return false;
  for (const opex_mask_row_t& row : kOpexMasks) {
    if (row.a == a && row.b == b && row.c == c) {
      mask = row.mask;
      return true;
    }
  }
  return false;
}

pv_retval_t SassDecodeRun::__get_combined_operand_value_from_field(
    const std::vector<PVOperand_SASS*>& list_combined_operand_sass, const PVInstructionFieldTable_SASS* field_table_sass) {
  const PVOperandDef* first_def = list_combined_operand_sass.front()->get_def();
  // The field of the first object's definition, as the plan found it when the object was queued
  // (an object that took another node's values was queued with that node's field).
  const combined_read_t* first = nullptr;
  for (const combined_read_t& read : _combined_reads) {
    if (read.operand == list_combined_operand_sass.front() && read.def == first_def) first = &read;
  }
  const PVInstructionFieldAttr_SASS* attr = first != nullptr ? first->attr : __field_of(first_def->name);
  if (attr == nullptr) {
    PV_CHECK_RETVAL(PV_FAILED_NOT_EXIST, "this->get_field_attr_by_value_str(operand_sass->get_def()->name, field_attr)");
    PV_DEF_WARN("failed to find operand field position for obtain table field bitmap: instr(%s), tablename(%s), "
                "operand(%s), type(%s)",
                _def->name.c_str(), field_table_sass->table_name.c_str(), first_def->name.c_str(),
                first_def->type.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  uint64_t combined = 0;
  uint64_t width = 0;
  pv_retval_t retval = first != nullptr
                           ? read_field(_word, attr, *first->field, _bit_len, true, combined, width)
                           : PVUtilBytes::extract_multi_ranges_u64<LE, true>(_word, attr->ranges, _bit_len, combined, width);
  if (retval != PV_SUCCESS) {
    PV_DEF_WARN("failed to extract field bits from instruction: instruction(%s), table_name(%s)", _def->name.c_str(),
                field_table_sass->table_name.c_str());
    return retval;
  }
  if (contains(field_table_sass->table_name, "TABLES_opex_")) {
    // The reuse flags share the first byte; the ones the group does not hold are not part of
    // the table's key.
    uint8_t mask = 0xff;
    if (opex_mask_of(list_combined_operand_sass, mask)) combined &= ~uint64_t{0xff} | mask;
  }
  if (contains(field_table_sass->table_name, "TABLES_op_")) return PV_SUCCESS;

  auto it = field_table_sass->map_combined2seperated.find(combined);
  if (it == field_table_sass->map_combined2seperated.end()) {
    PV_DEF_WARN("failed to find combined value in table: instruction(%s), arch(%s), table_name(%s), bitmap(%s), "
                "combined_value(%lu)",
                _def->name.c_str(), _def->params().arch.c_str(), field_table_sass->table_name.c_str(), "",
                static_cast<unsigned long>(combined));
    return PV_FAILED_NOT_EXIST;
  }
  const std::vector<uint8_t>& tuple = it->second;
  if (tuple.size() != list_combined_operand_sass.size()) {
    PV_DEF_WARN("unmatched number of parameter list: instruction(%s), table_name(%s), ombined_value(%lu), "
                "len_operands(%lu), len_query_result(%lu)",
                _def->name.c_str(), field_table_sass->table_name.c_str(), static_cast<unsigned long>(combined),
                static_cast<unsigned long>(list_combined_operand_sass.size()),
                static_cast<unsigned long>(tuple.size()));
    return PV_FAILED_INVALID_INPUT;
  }
  for (size_t i = 0; i < tuple.size(); ++i) {
    list_combined_operand_sass[i]->value.u64 = tuple[i];
    list_combined_operand_sass[i]->has_value = 1;
  }
  return PV_SUCCESS;
}

// The number an enumeration labels: the low 32 bits of the value, signed.
int32_t enum_value_of(const PVOperand_SASS* object) {
  return static_cast<int32_t>(static_cast<uint32_t>(object->value.u64));
}

void apply_label(PVOperand_SASS* object, const std::string& enum_name, const std::map<int32_t, std::string>& values) {
  object->enum_type = enum_name;
  auto it = values.find(enum_value_of(object));
  if (it != values.end()) object->enum_label = it->second;
}

void apply_label(PVOperand_SASS* object, const pv_sass_enum_plan_t& enumeration) {
  object->enum_type = *enumeration.set_name;
  if (const std::string* label = enumeration.label_of(enum_value_of(object))) object->enum_label = *label;
}

// The labelling of an object by a search of the set's enumerations, for a set other than the
// one the plan was built against.
void label_by_search(PVOperand_SASS* object, const PVInstructionSet_SASS* set) {
  if (object == nullptr || object->get_def() == nullptr) return;
  std::string enum_name = pv_sass_enum_name_of_type(object->get_def()->type);
  if (enum_name.empty()) return;
  auto it = set->map_enum_value2label.find(enum_name);
  if (it != set->map_enum_value2label.end()) apply_label(object, it->first, it->second);
}

void SassDecodeRun::__label_enumerations() {
  const PVInstructionSet_SASS* set = __set();
  if (set == nullptr) return;
  if (set != _plan->set) {
    for (const auto& [name, operand] : _instruction->map_operands) {
      if (operand == nullptr) continue;
      for (const auto& [constrain_name, constrain] : static_cast<PVOperand_SASS*>(operand)->map_constrains) {
        label_by_search(constrain, set);
      }
    }
    for (const auto& [name, modifier] : _instruction->map_modifiers) {
      label_by_search(static_cast<PVOperand_SASS*>(modifier), set);
    }
    return;
  }
  if (!_plan->enum_constrains.empty()) {
    for (const auto& [name, operand] : _instruction->map_operands) {
      if (operand == nullptr) continue;
      for (const auto& [constrain_name, constrain] : static_cast<PVOperand_SASS*>(operand)->map_constrains) {
        if (constrain == nullptr) continue;
        const pv_sass_enum_plan_t* enumeration = _plan->enum_of_constrain(constrain->get_def());
        if (enumeration != nullptr) apply_label(constrain, *enumeration);
      }
    }
  }
  for (size_t i = 0; i < _modifiers.size(); ++i) {
    const pv_sass_enum_plan_t& enumeration = _plan->modifiers[i].enumeration;
    if (enumeration.values != nullptr) apply_label(_modifiers[i], enumeration);
  }
}

}  // namespace

pv_retval_t PVInstructionDef_SASS::disassemble(const uint8_t* word, PVInstruction*& out) {
  if (word == nullptr) {
    PV_WARN_M("failed to disassemble instruction, no bytes given: instruction(%s)", name.c_str());
    out = new PVInstruction_SASS(this);
    return PV_FAILED_INVALID_INPUT;
  }
  SassDecodeRun run(this, word);
  return run.run(out);
}

pv_retval_t PVInstructionSet_SASS::disassemble(const uint8_t* word, PVInstruction*& out) {
  if (word == nullptr) {
    PV_WARN_M("failed to disassemble instruction, no bytes given");
    return PV_FAILED_INVALID_INPUT;
  }
  uint16_t opcode = 0;
  pv_retval_t retval = pv_sass_read_opcode_key(word, instruction_size, &opcode);
  if (retval != PV_SUCCESS) {
    PV_WARN_M("failed to extract opcode bytes (91,11-0) from instruction: bytes(%p)", static_cast<const void*>(word));
    return retval;
  }
  auto [first, last] = map_opcode_instruction_defs.equal_range(opcode);
  if (first == last) {
    PV_WARN_M("failed to find instruction definition: opcode(%u)", static_cast<unsigned>(opcode));
    return PV_FAILED_NOT_EXIST;
  }

  // Non-alternative classes first, then the alternative ones, each pass in load order. A class
  // whose constants differ is passed over before any object is made for it.
  pv_retval_t last_retval = PV_FAILED_NOT_EXIST;
  const PVInstructionDef* last_def = nullptr;
  for (bool alternative : {false, true}) {
    for (auto it = first; it != last; ++it) {
      auto* def = static_cast<PVInstructionDef_SASS*>(it->second);
      last_def = def;
      if (def->params().is_alternative_class != alternative) continue;
      if (pv_sass_decode_plan_of(*def).constants_differ(word)) {
        last_retval = PV_FAILED_MISMATCH;
        continue;
      }
      PVInstruction* instruction = nullptr;
      last_retval = def->disassemble(word, instruction);
      if (last_retval == PV_SUCCESS) {
        out = instruction;
        return PV_SUCCESS;
      }
      delete instruction;
    }
  }
  PV_WARN_M("failed to disassemble instruction: class_name(%s)", last_def->name.c_str());
  return last_retval;
}
