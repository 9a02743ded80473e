/*
 * Builds, copies and frees the definitions of PTX instruction forms and of their template
 * variables, and casts between these classes and their extension interfaces. One operand
 * definition can be reached through several maps, so ownership is split: the base frees what the
 * operand and modifier maps hold, and a private list lets the destructor free the rest. Both
 * make_operand_def and clone feed that list, so the split holds for copies too.
 */
#include "fenn/cuda_impl/assemble/ptx/instruction_def_ptx.h"

#include <set>

#include "fenn/cuda_impl/assemble/ptx/instruction_ptx.h"

PVOperandDef_PTX::PVOperandDef_PTX(std::string version) { _params.version = std::move(version); }

PVOperandDef_PTX::~PVOperandDef_PTX() = default;

PVOperandDef* PVOperandDef_PTX::clone() const {
  auto* copy = new PVOperandDef_PTX(_params.version);
  copy->type = type;
  copy->name = name;
  copy->optype = optype;
  copy->is_imm = is_imm;
  copy->is_imm_signed = is_imm_signed;
  copy->imm_bitlen = imm_bitlen;
  copy->_params = _params;
  return copy;
}

pv_retval_t PVOperandDef_PTX::from_proto(std::istream& stream) { return PV_FAILED_NOT_IMPLEMENTED; }

// The three lists run in step, one entry per capture group of regex, so they are emptied together
// with it.
void PVInstructionDef_PTX::_operand_matcher_t::reset() {
  pattern.clear();
  regex = PVUtilRegex();
  list_sub_var_names.clear();
  list_sub_regexes.clear();
  list_sub_patterns.clear();
}

PVInstructionDef_PTX::PVInstructionDef_PTX(std::string version, unsigned int size) : PVInstructionDef(size) {
  _params.version = std::move(version);
}

// Runs before the base destructor, while the maps are still filled, so the set can tell what the
// base will free. With A in list_operands and B only in map_var_to_operand_def, B is deleted here
// and A is left; deleting A here as well would free it twice.
PVInstructionDef_PTX::~PVInstructionDef_PTX() {
  std::set<const PVOperandDef*> deleted_by_base;
  for (const auto& [key, operand_def] : list_operands) deleted_by_base.insert(operand_def);
  for (const auto& [key, operand_def] : list_modifiers) deleted_by_base.insert(operand_def);
  for (PVOperandDef* operand_def : _list_owned_operand_defs) {
    if (deleted_by_base.count(operand_def) == 0) delete operand_def;
  }
}

PVOperandDef_PTX* PVInstructionDef_PTX::make_operand_def(const std::string& version) {
  auto* operand_def = new PVOperandDef_PTX(version);
  _list_owned_operand_defs.push_back(operand_def);
  return operand_def;
}

// The matchers, has_predicate and render_plan keep their defaults in the copy, so they must be
// made again before it can render a statement.
PVInstructionDef* PVInstructionDef_PTX::clone() const {
  auto* copy = new PVInstructionDef_PTX(_params.version, instruction_size);
  copy->name = name;
  copy->readable_name = readable_name;
  copy->opcode = opcode;
  copy->map_pipe_opecode = map_pipe_opecode;
  copy->list_bytes = list_bytes;
  copy->asm_template = asm_template;
  copy->mnemonic = mnemonic;
  copy->_params = _params;

  for (const auto& [key, attr] : map_field_attrs) {
    copy->map_field_attrs[key] = attr != nullptr ? attr->clone() : nullptr;
  }

  // One copy per distinct operand definition, so that sharing between the maps survives.
  std::map<const PVOperandDef*, PVOperandDef*> copies;
  // When list_operands and map_var_to_operand_def name the same definition, the first call clones
  // it and the second finds that clone, so it is registered for deletion once. Null stays null and
  // is not registered.
  auto copy_of = [&](const PVOperandDef* source) -> PVOperandDef* {
    if (source == nullptr) return nullptr;
    auto found = copies.find(source);
    if (found != copies.end()) return found->second;
    PVOperandDef* operand_copy = source->clone();
    copy->_list_owned_operand_defs.push_back(operand_copy);
    copies[source] = operand_copy;
    return operand_copy;
  };
  for (const auto& [key, operand_def] : list_operands) copy->list_operands[key] = copy_of(operand_def);
  for (const auto& [key, operand_def] : list_modifiers) copy->list_modifiers[key] = copy_of(operand_def);
  for (const auto& [key, operand_def] : map_var_to_operand_def) copy->map_var_to_operand_def[key] = copy_of(operand_def);
  return copy;
}

pv_retval_t PVInstructionDef_PTX::from_proto(std::istream& stream) { return PV_FAILED_NOT_IMPLEMENTED; }

pv_retval_t PVInstructionDef_PTX::disassemble(const uint8_t* text, PVInstruction*& instruction) {
  return PV_SUCCESS;
}

// The new instruction points back to this definition and reads its template and render plan when
// rendering, so the definition must outlive it.
pv_retval_t PVInstructionDef_PTX::create_instruction_shell(PVInstruction*& instruction) {
  instruction = new PVInstruction_PTX(this);
  return PV_SUCCESS;
}

PVInstructionDefExt_PTX::~PVInstructionDefExt_PTX() = default;

PVInstructionDefExt_PTX* PVInstructionDefExt_PTX::create(std::string version, unsigned int size) {
  return new PVInstructionDef_PTX(std::move(version), size);
}

// Null for a null def and for a definition of another class.
PVInstructionDefExt_PTX* PVInstructionDefExt_PTX::get_ext_ptr(PVInstructionDef* def) {
  return dynamic_cast<PVInstructionDef_PTX*>(def);
}

PVInstructionDef_PTX* PVInstructionDefExt_PTX::get_base_ptr() { return dynamic_cast<PVInstructionDef_PTX*>(this); }

PVOperandDefExt_PTX::~PVOperandDefExt_PTX() = default;

PVOperandDefExt_PTX* PVOperandDefExt_PTX::create(std::string version) {
  return new PVOperandDef_PTX(std::move(version));
}

PVOperandDefExt_PTX* PVOperandDefExt_PTX::get_ext_ptr(PVOperandDef* def) { return dynamic_cast<PVOperandDef_PTX*>(def); }

PVOperandDef_PTX* PVOperandDefExt_PTX::get_base_ptr() { return dynamic_cast<PVOperandDef_PTX*>(this); }
