#pragma once

// What the SASS decoder reads of a class on every word, digested once per definition: the
// constant fields with their parsed values (tested against every candidate word), and the walk
// over the operands, sub-operands, constraints and modifiers with each one's field, type class
// and extension rules already looked up. Definitions are only read once loaded, so the digest
// stays valid for the definition's life; it is built on the first decode, safely from any
// thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_field_attr.h"
#include "fenn/cuda_impl/assemble/sass/sass_field_value.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_kinds.h"

class PVInstructionDef_SASS;
class PVInstructionSet_SASS;
class PVInstructionFieldTable_SASS;
class PVOperand;
class PVOperand_SASS;

// The maps of a decoded object with every key its plan files and no object yet. A decode copies
// one whole (a copy clones the tree without comparing a key or rebalancing) and sets each object
// through its slot, the place of its key in name order: no key is searched or compared.
using pv_sass_operand_keys_t = std::map<std::string, PVOperand*>;
using pv_sass_constrain_keys_t = std::map<std::string, PVOperand_SASS*>;

struct pv_sass_constant_plan_t {
  const PVInstructionFieldAttr_SASS* attr;
  uint64_t value;  // the attribute's decimal value text
  bool parsed;     // false when the text is no decimal number
  pv_sass_compiled_field_t field;
};

// An enumeration an object's type names, found in the set the plan was built against.
struct pv_sass_enum_plan_t {
  std::string name;                                  // empty: the type names no enumeration
  const std::string* set_name = nullptr;             // the key in the set's map, when it has one
  const std::map<int32_t, std::string>* values = nullptr;
  // The labels of values by value from `lowest`, when the values span few enough numbers: a
  // label is then found by index instead of a search. Null where no value has a label.
  int32_t lowest = 0;
  std::vector<const std::string*> dense;

  // The label of value in values; null for none.
  const std::string* label_of(int32_t value) const;
};

struct pv_sass_constrain_plan_t {
  const PVOperandDef_SASS* def;
  const PVInstructionFieldAttr_SASS* attr;  // null: no field
  pv_sass_compiled_field_t field;
  bool is_signed;                           // the type holds "simm", in any case
  pv_sass_enum_plan_t enumeration;
  uint32_t slot = 0;  // in the node's constrain_keys
};

enum class pv_sass_size_rule_t : uint8_t { none, sz, ws, unknown };

// The name under which the decoder files the extra register number `index` (from 1) that it
// adds after an operand.
std::string pv_sass_extend_key(const std::string& key, uint64_t index);

// An extra register's name, made once; slot: its place in the operand keys when an operand of
// the class has that name too, else -1.
struct pv_sass_extend_plan_t {
  std::string key;
  int32_t slot = -1;
};

// One operand, sub-operand or modifier.
struct pv_sass_node_plan_t {
  std::string key;  // the name it is filed under (operands and modifiers)
  uint32_t slot = 0;  // of key, in the plan's operand_keys or modifier_keys
  const PVOperandDef_SASS* def = nullptr;
  const PVInstructionFieldAttr_SASS* attr = nullptr;
  pv_sass_compiled_field_t field;  // of attr, in the reading order of its kind
  pv_sass_type_info_t info;
  std::vector<pv_sass_constrain_plan_t> constrains;
  pv_sass_constrain_keys_t constrain_keys;  // of constrains
  // Top-level operands that may be followed by extra registers: the names of the first ones.
  std::vector<pv_sass_extend_plan_t> extends;
  // No constraint and a field of its own that the plan compiled, neither combined nor scaled:
  // the value is the field's bits as they stand (most objects of a decode).
  bool plain = false;
  bool wide_only = false;  // an opcode operand with a "WIDEONLY" constraint
  // Extension rules.
  pv_sass_size_rule_t size_rule = pv_sass_size_rule_t::none;
  bool only64 = false;
  // A 128-bit register quad ("ONLY128"): the warpgroup matrix descriptors, A's and B's 64 bits each.
  bool only128 = false;
  bool written_register = false;  // type "Register", optype "w"
  // Compound operands: the sub-operands of each walked list.
  std::vector<pv_sass_node_plan_t> lists[2];
  // Modifiers: the enumeration of the type.
  pv_sass_enum_plan_t enumeration;
};

struct pv_sass_decode_plan_t {
  const PVInstructionDef_SASS* def = nullptr;
  // The set registered for the definition's architecture when the plan was built; the cached
  // enumerations and tables are used only while the registry still gives this set.
  const PVInstructionSet_SASS* set = nullptr;
  // Scaled fields of several ranges hold their bytes in reverse order (sm_90 and later).
  bool rotates_scaled_fields = false;
  std::vector<pv_sass_constant_plan_t> constants;
  std::vector<pv_sass_node_plan_t> opcode_operands;  // in name order
  std::vector<pv_sass_node_plan_t> operands;         // every other, in name order
  std::vector<pv_sass_node_plan_t> modifiers;        // in name order
  pv_sass_operand_keys_t operand_keys;   // of opcode_operands and operands
  pv_sass_operand_keys_t modifier_keys;  // of modifiers
  int32_t opcode_slot = -1;              // of "Opcode" in operand_keys
  // opcode_operands and operands merged, in name order (the encoder's walk).
  std::vector<const pv_sass_node_plan_t*> operands_in_order;
  // Field tables of the combined fields by table name, as found in the set.
  std::map<std::string, const PVInstructionFieldTable_SASS*> tables;
  // The constraint definitions whose type names an enumeration of the set, ordered by address.
  std::vector<std::pair<const PVOperandDef*, const pv_sass_enum_plan_t*>> enum_constrains;

  // The enumeration of a constraint definition; null when its type names none of the set's.
  const pv_sass_enum_plan_t* enum_of_constrain(const PVOperandDef* constrain_def) const;

  // True when a constant field of the word holds another value than its class gives. False when
  // every constant matches and also when one cannot be read or parsed: the full decode then
  // reports that case.
  bool constants_differ(const uint8_t* word) const;
};

// The plan of a definition, built on first use.
const pv_sass_decode_plan_t& pv_sass_decode_plan_of(const PVInstructionDef_SASS& def);
void pv_sass_build_decode_plan(const PVInstructionDef_SASS& def, pv_sass_decode_plan_t& plan);
// The enumeration a type text names ("NAME(...)" names NAME; empty and "/..." none).
std::string pv_sass_enum_name_of_type(const std::string& type);
