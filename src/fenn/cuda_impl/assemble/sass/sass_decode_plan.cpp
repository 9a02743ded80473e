/*
 * Digests a SASS instruction definition into a plan that the decoder can walk without looking up
 * names, and answers the queries made on that plan. PlanBuilder works in phases that depend on
 * each other: it makes the nodes with their compiled fields, then the key maps, then the slots
 * that index those maps, and last the sorted views. The plan holds pointers into the definition,
 * the instruction set and its own vectors, so the first two must outlive it and the vectors must
 * not grow once built. Each definition builds its plan once and shares it between threads.
 */
#include "fenn/cuda_impl/assemble/sass/sass_decode_plan.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <memory>

#include "common/util/util_bytes.h"
#include "fenn/cuda_impl/arch/cuda_arch.h"
#include "fenn/cuda_impl/assemble/sass/sass_field_value.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set_registry.h"

std::string pv_sass_enum_name_of_type(const std::string& type) {
  if (type.empty() || type[0] == '/') return "";
  // Without a parenthesis find gives npos and substr keeps the whole text.
  return type.substr(0, type.find('('));
}

std::string pv_sass_extend_key(const std::string& key, uint64_t index) {
  // Key "Rd" with index 1 gives "Rd_extend_1".
  return key + "_extend_" + std::to_string(index);
}

namespace {

// Extra registers whose names a plan makes ahead: an "sz" size and a 128-bit quad add up to
// three, a 64-bit and a wide operand one each. Any further one is named on the spot.
constexpr uint64_t kPlannedExtends = 5;

// The widest span of values an enumeration's labels are laid out over.
constexpr int64_t kDenseEnumSpan = 256;

// A slot holds only while the map's key set is final: with keys "Opcode" and "Ra", "Ra" is slot 1,
// but adding "Pred" would make it 2. The walk from begin is linear, which is acceptable because it
// happens at build time and not per word.
template <typename Map>
int32_t slot_of(const Map& keys, const std::string& key) {
  auto it = keys.find(key);
  return it == keys.end() ? -1 : static_cast<int32_t>(std::distance(keys.begin(), it));
}

bool contains_simm(const std::string& type) {
  std::string lower = type;
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("simm") != std::string::npos;
}

class PlanBuilder {
 public:
  PlanBuilder(const PVInstructionDef_SASS& def, pv_sass_decode_plan_t& plan)
      : _def(def), _plan(plan), _bit_len(pv_sass_bit_len(def.instruction_size)) {}

  void build() {
    _plan.def = &_def;
    // Set before any node is made, because __enumeration and the table lookup below read it. With
    // a null set, both leave their results empty.
    _plan.set = pv_sass_find_instruction_set(_def.params().arch);
    _plan.rotates_scaled_fields = pv_cuda_arch::greater_or_equal(_def.params().arch, "90", true);
    for (const auto& [key, attr] : _def.map_field_attrs) {
      const auto* attr_sass = static_cast<const PVInstructionFieldAttr_SASS*>(attr);
      if (attr_sass == nullptr) continue;
      if (attr_sass->is_constant()) {
        // The value and flag are placeholders until the parse on the next line. Text that does not
        // parse stays in the plan with parsed false, so the full decode can report it.
        pv_sass_constant_plan_t constant{attr_sass, 0, false, pv_sass_compile_field(attr_sass->ranges, _bit_len, false)};
        constant.parsed = pv_sass_parse_decimal(attr_sass->value, constant.value);
        _plan.constants.push_back(constant);
      } else if (attr_sass->is_combined() && _plan.set != nullptr) {
        // A table the set lacks is not an error here; it is reported when a word's combined fields
        // are settled.
        auto it = _plan.set->map_field_tables.find(attr_sass->table_name);
        if (it != _plan.set->map_field_tables.end()) _plan.tables.emplace(attr_sass->table_name, it->second);
      }
    }
    for (const auto& [name, def] : _def.list_operands) {
      const auto* operand_def = static_cast<const PVOperandDef_SASS*>(def);
      if (operand_def == nullptr) continue;
      pv_sass_node_plan_t node = __node(name, operand_def);
      // Operands of this type class get no node, so they have no key or slot and the decoder makes
      // no object for them.
      if (node.info.type_class == pv_sass_type_class_t::pr) continue;
      (node.info.type_class == pv_sass_type_class_t::opcode ? _plan.opcode_operands : _plan.operands)
          .push_back(std::move(node));
    }
    for (const auto& [name, def] : _def.list_modifiers) {
      const auto* modifier_def = static_cast<const PVOperandDef_SASS*>(def);
      if (modifier_def == nullptr) continue;
      pv_sass_node_plan_t node = __node(name, modifier_def);
      node.enumeration = __enumeration(modifier_def->type);
      _plan.modifiers.push_back(std::move(node));
    }
    for (const auto* list : {&_plan.opcode_operands, &_plan.operands}) {
      for (const pv_sass_node_plan_t& node : *list) {
        // These pointers aim into the two node vectors, so nothing may be added to either vector
        // from here on.
        _plan.operands_in_order.push_back(&node);
        _plan.operand_keys.try_emplace(node.key, nullptr);
      }
    }
    for (const pv_sass_node_plan_t& node : _plan.modifiers) _plan.modifier_keys.try_emplace(node.key, nullptr);
    // Slots are assigned in a separate pass because a key inserted later could shift the positions
    // of those already counted.
    for (auto* list : {&_plan.opcode_operands, &_plan.operands}) {
      for (pv_sass_node_plan_t& node : *list) node.slot = static_cast<uint32_t>(slot_of(_plan.operand_keys, node.key));
    }
    for (pv_sass_node_plan_t& node : _plan.modifiers) {
      node.slot = static_cast<uint32_t>(slot_of(_plan.modifier_keys, node.key));
    }
    _plan.opcode_slot = slot_of(_plan.operand_keys, "Opcode");
    for (pv_sass_node_plan_t& node : _plan.operands) {
      // Extra registers of sub-operands are appended to the compound's own list, not filed in the
      // operand map, so they need no names.
      if (node.info.type_class == pv_sass_type_class_t::compound) continue;
      // This mirrors the decoder's test for extending an operand, except that the decoder also
      // wants the wide flag for a written register. That flag is known only during a decode, so
      // the names are made for every written register here.
      if (node.size_rule == pv_sass_size_rule_t::none && !node.only64 && !node.only128 && !node.written_register) {
        continue;
      }
      for (uint64_t i = 1; i <= kPlannedExtends; ++i) {
        std::string key = pv_sass_extend_key(node.key, i);
        // A slot other than -1 means the class has an operand of that very name, and the decoder
        // then files the extra register in that operand's place.
        int32_t slot = slot_of(_plan.operand_keys, key);
        node.extends.push_back({std::move(key), slot});
      }
    }
    std::sort(_plan.operands_in_order.begin(), _plan.operands_in_order.end(),
              [](const pv_sass_node_plan_t* a, const pv_sass_node_plan_t* b) { return a->key < b->key; });
    // Only constraints of top-level operands are labelled.
    for (const auto* list : {&_plan.opcode_operands, &_plan.operands}) {
      for (const pv_sass_node_plan_t& node : *list) {
        for (const pv_sass_constrain_plan_t& constrain : node.constrains) {
          // Filtering on values also guarantees set_name, since __enumeration sets the two
          // together and the decoder dereferences set_name when it applies a label.
          if (constrain.enumeration.values != nullptr) {
            _plan.enum_constrains.emplace_back(constrain.def, &constrain.enumeration);
          }
        }
      }
    }
    // std::less orders unrelated pointers consistently, which a plain < does not promise. The
    // search in enum_of_constrain must use the same order.
    std::sort(_plan.enum_constrains.begin(), _plan.enum_constrains.end(),
              [](const auto& a, const auto& b) { return std::less<const PVOperandDef*>()(a.first, b.first); });
  }

 private:
  const PVInstructionFieldAttr_SASS* __field(const std::string& name) const {
    auto it = _def.map_field_attrs.find(name);
    return it == _def.map_field_attrs.end() ? nullptr : static_cast<const PVInstructionFieldAttr_SASS*>(it->second);
  }

  // Combined fields are read in ascending range order, every other kind in descending order.
  pv_sass_compiled_field_t __compile(const PVInstructionFieldAttr_SASS* attr) const {
    if (attr == nullptr) return pv_sass_compiled_field_t();
    pv_sass_compiled_field_t field = pv_sass_compile_field(attr->ranges, _bit_len, attr->is_combined());
    field.combined = attr->is_combined();
    field.scaled = attr->is_scaled();
    return field;
  }

  pv_sass_enum_plan_t __enumeration(const std::string& type) const {
    pv_sass_enum_plan_t enumeration;
    enumeration.name = pv_sass_enum_name_of_type(type);
    if (enumeration.name.empty() || _plan.set == nullptr) return enumeration;
    auto it = _plan.set->map_enum_value2label.find(enumeration.name);
    if (it != _plan.set->map_enum_value2label.end()) {
      enumeration.set_name = &it->first;
      enumeration.values = &it->second;
    }
    const auto* values = enumeration.values;
    if (values != nullptr && !values->empty()) {
      const int64_t lowest = values->begin()->first;
      // Computed in 64 bits, since the distance between two int32 values can overflow 32. Values
      // -1, 0 and 3 give lowest -1 and span 5, so their labels land at indexes 0, 1 and 4 and the
      // gaps stay null.
      const int64_t span = int64_t{values->rbegin()->first} - lowest + 1;
      if (span <= kDenseEnumSpan) {
        enumeration.lowest = static_cast<int32_t>(lowest);
        enumeration.dense.assign(static_cast<size_t>(span), nullptr);
        for (const auto& [value, label] : *values) enumeration.dense[static_cast<size_t>(value - lowest)] = &label;
      }
    }
    return enumeration;
  }

  // Gathers all that the decoder needs for one operand or modifier, calling itself for the
  // sub-operands of a compound. The key is only the name for filing; the field is looked up by the
  // definition's own name.
  pv_sass_node_plan_t __node(const std::string& key, const PVOperandDef_SASS* def) const {
    pv_sass_node_plan_t node;
    node.key = key;
    node.def = def;
    node.attr = __field(def->name);
    node.field = __compile(node.attr);
    node.info = pv_sass_type_info(def->type);
    for (const PVOperandDef_SASS* constrain_def : def->list_constrains) {
      if (constrain_def == nullptr) continue;
      const PVInstructionFieldAttr_SASS* constrain_attr = __field(constrain_def->name);
      node.constrains.push_back({constrain_def, constrain_attr, __compile(constrain_attr),
                                 contains_simm(constrain_def->type), __enumeration(constrain_def->type)});
      // This test wants the exact type text, while the two below accept their word anywhere in it.
      if (constrain_def->type == "WIDEONLY") node.wide_only = true;
      if (constrain_def->type.find("ONLY64") != std::string::npos) node.only64 = true;
      if (constrain_def->type.find("ONLY128") != std::string::npos) node.only128 = true;
      node.constrain_keys.try_emplace(constrain_def->name, nullptr);
    }
    // Done after every name is in constrain_keys. Constraints named "sz", "ws", "sz" get slots 0,
    // 1, 0: duplicates share a slot, and the decoder keeps the later object there.
    for (pv_sass_constrain_plan_t& constrain : node.constrains) {
      constrain.slot = static_cast<uint32_t>(slot_of(node.constrain_keys, constrain.def->name));
    }
    const std::string& size_control = def->size_control_modifier_name;
    if (!size_control.empty()) {
      // A name other than these two becomes unknown, which the decoder reports without adding
      // registers for it.
      node.size_rule = size_control == "sz"   ? pv_sass_size_rule_t::sz
                       : size_control == "ws" ? pv_sass_size_rule_t::ws
                                              : pv_sass_size_rule_t::unknown;
    }
    node.written_register = def->type == "Register" && def->optype == "w";
    // Each condition rules out work that the decoder's short path skips. A scaled field, for one,
    // must be shifted after reading, so its raw bits are not yet the value.
    node.plain = node.constrains.empty() && node.attr != nullptr && node.field.ok && !node.field.combined &&
                 !node.field.scaled;
    if (node.info.type_class == pv_sass_type_class_t::compound) {
      for (uint8_t l = 0; l < node.info.nb_lists; ++l) {
        for (const PVOperandDef_SASS* sub : def->*pv_sass_sublists[node.info.lists[l]].def_list) {
          // A sub-operand's slot stays 0, because the decoder appends these objects to a list and
          // does not enter them by key.
          if (sub != nullptr) node.lists[l].push_back(__node(sub->name, sub));
        }
      }
    }
    return node;
  }

  const PVInstructionDef_SASS& _def;
  pv_sass_decode_plan_t& _plan;
  uint64_t _bit_len;
};

}  // namespace

void pv_sass_build_decode_plan(const PVInstructionDef_SASS& def, pv_sass_decode_plan_t& plan) {
  // Resetting first keeps a reused plan from gathering a second set of nodes behind the old ones.
  plan = pv_sass_decode_plan_t();
  PlanBuilder(def, plan).build();
}

// Lets the set-level decode pass over a class before allocating an instruction. The constants are
// tested in order, so the first one that is unreadable or different decides, and false is no proof
// of a match.
bool pv_sass_decode_plan_t::constants_differ(const uint8_t* word) const {
  for (const pv_sass_constant_plan_t& constant : constants) {
    // A field the plan could not compile is left to the full decode, which reports it.
    if (!constant.parsed || !constant.field.ok) return false;
    if (pv_sass_read_compiled(word, constant.field) != constant.value) return true;
  }
  return false;
}

const pv_sass_enum_plan_t* pv_sass_decode_plan_t::enum_of_constrain(const PVOperandDef* constrain_def) const {
  auto it = std::lower_bound(enum_constrains.begin(), enum_constrains.end(), constrain_def,
                             [](const auto& entry, const PVOperandDef* d) { return std::less<const PVOperandDef*>()(entry.first, d); });
  // lower_bound gives the first entry not below the address, which may belong to another
  // definition, hence the equality test.
  return it != enum_constrains.end() && it->first == constrain_def ? it->second : nullptr;
}

const std::string* pv_sass_enum_plan_t::label_of(int32_t value) const {
  if (!dense.empty()) {
    // With lowest -1 and five entries, value 3 gives index 4 and its label, while value 4 gives
    // index 5 and null. The 64-bit subtraction keeps extreme values from overflowing.
    const int64_t index = int64_t{value} - lowest;
    return index >= 0 && index < static_cast<int64_t>(dense.size()) ? dense[static_cast<size_t>(index)] : nullptr;
  }
  if (values == nullptr) return nullptr;
  auto it = values->find(value);
  return it == values->end() ? nullptr : &it->second;
}

const pv_sass_decode_plan_t& pv_sass_decode_plan_of(const PVInstructionDef_SASS& def) { return def.decode_plan(); }

const pv_sass_decode_plan_t& PVInstructionDef_SASS::decode_plan() const {
  // Concurrent first callers wait until the plan is complete. If the build throws, the flag stays
  // unset and the next call tries again.
  std::call_once(_decode_plan_once, [this] {
    auto plan = std::make_shared<pv_sass_decode_plan_t>();
    // The plan is built where it will stay, because its sorted views point into its own vectors.
    // Moving the shared_ptr afterwards leaves the plan in place, whereas a copy of the plan would
    // point into the original.
    pv_sass_build_decode_plan(*this, *plan);
    _decode_plan = std::move(plan);
  });
  return *_decode_plan;
}
