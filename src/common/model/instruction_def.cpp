/*
 * Frees what a definition owns and gives the base answers of its virtual methods: loading,
 * decoding and shell making refuse with PV_FAILED_NOT_IMPLEMENTED, and both register queries give
 * UINT64_MAX. The maps hold plain pointers, so the destructor gathers the distinct ones before it
 * deletes.
 */
#include "common/model/instruction_def.h"

#include <set>

PVInstructionDef::PVInstructionDef(uint32_t instruction_size)
    : name("unknown"), readable_name("unknown"), instruction_size(instruction_size), opcode(0) {}

PVInstructionDef::~PVInstructionDef() {
  std::set<PVInstructionFieldAttr*> attrs;
  for (auto& [key, attr] : map_field_attrs) {
    if (attr != nullptr) attrs.insert(attr);
  }
  for (PVInstructionFieldAttr* attr : attrs) delete attr;

  // One operand definition may be filed under several keys and in both maps.
  std::set<PVOperandDef*> defs;
  for (auto& [key, def] : list_operands) {
    if (def != nullptr) defs.insert(def);
  }
  for (auto& [key, def] : list_modifiers) {
    if (def != nullptr) defs.insert(def);
  }
  // Runs only after both maps are gathered: deleting inside the first loop would leave a
  // definition that is also in list_modifiers to be deleted again.
  for (PVOperandDef* def : defs) delete def;
}

pv_retval_t PVInstructionDef::from_proto(std::istream& stream) { return PV_FAILED_NOT_IMPLEMENTED; }

pv_retval_t PVInstructionDef::disassemble(const uint8_t* word, PVInstruction*& out) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstructionDef::create_instruction_shell(PVInstruction*& out) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

uint64_t PVInstructionDef::valueless_register_id(const std::string& reg_class) const { return UINT64_MAX; }

uint64_t PVInstructionDef::valueless_register_id_of(const PVOperandDef& operand) const { return UINT64_MAX; }

pv_retval_t PVInstructionDef::get_field_attr_by_value_str(std::string value,
                                                          PVInstructionFieldAttr*& attr) const {
  auto it = map_field_attrs.find(value);
  if (it == map_field_attrs.end()) return PV_FAILED_NOT_EXIST;
  // A key filed with a null pointer still succeeds and gives null; attr keeps its old value only
  // when the key is absent.
  attr = it->second;
  return PV_SUCCESS;
}
