/*
 * Builds instructions from a class name: the name is looked up in map_instruction_defs, the
 * definition found there makes an empty shell, and create_instruction passes the caller's values
 * to the shell's virtual setters. Each step's code goes through __failed, and the first failure is
 * logged and returned. The lookups need map_instruction_defs filled beforehand, which the base
 * load_metadata_from_dir does not do. The set deletes its definitions, so it has to outlive any
 * use of them through an instruction.
 */
#include "common/model/instruction_set.h"

#include "common/base/report.h"

namespace {

// The call texts of the checked-call reports.
const char* const kCallCreateShell = "instruction_def->create_instruction_shell(instr_instance)";
// Nothing ties these literals to the calls in create_instruction, so a changed call needs its text
// changed by hand.
const char* const kCallSetOperandUnsigned =
    "instr_instance->set_operand_unsigned( std::get<0>(subop_info), std::get<1>(subop_info), "
    "std::get<2>(subop_info), value )";
const char* const kCallSetOperandSigned =
    "instr_instance->set_operand_signed( std::get<0>(subop_info), std::get<1>(subop_info), "
    "std::get<2>(subop_info), value )";
const char* const kCallSetConstrainUnsigned =
    "instr_instance->set_constrain_unsigned( std::get<0>(constrain_info), "
    "std::get<1>(constrain_info), std::get<2>(constrain_info), std::get<3>(constrain_info), "
    "value )";
const char* const kCallSetConstrainSigned =
    "instr_instance->set_constrain_signed( std::get<0>(constrain_info), "
    "std::get<1>(constrain_info), std::get<2>(constrain_info), std::get<3>(constrain_info), "
    "value )";
const char* const kCallSetModifier = "instr_instance->set_modifier(mfname, value)";

// Stores the code and writes the checked-call line when it is a failure.
bool __failed(pv_retval_t& retval, pv_retval_t result, const char* call_text) {
  // Stored before the test, so that the caller's own warning can print the code and its return can
  // pass it on.
  retval = result;
  if (retval == PV_SUCCESS) return false;
  PV_CHECK_RETVAL(retval, call_text);
  return true;
}

}  // namespace

PVInstructionSet::PVInstructionSet() = default;

PVInstructionSet::~PVInstructionSet() {
  // Deletes through the list alone, because the two maps hold the same pointers. A definition must
  // therefore be in the list exactly once: twice would delete it twice, and one filed only in a
  // map would not be freed.
  for (PVInstructionDef* def : list_instruction_defs) delete def;
}

pv_retval_t PVInstructionSet::load_metadata_from_dir(std::string dir) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstructionSet::disassemble(const uint8_t* word, PVInstruction*& out) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstructionSet::create_instruction_shell_by_instruction_name(std::string instr_name,
                                                                           PVInstruction*& out) {
  // find is used because operator[] would add a null entry for every unknown name.
  auto it = map_instruction_defs.find(instr_name);
  if (it == map_instruction_defs.end() || it->second == nullptr) {
    PV_WARN_M("failed to create instruction shell, instruction name invalid: instr_name: %s",
              instr_name.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  // The definition's own code is passed on without a warning here; a definition that keeps the
  // base method gives PV_FAILED_NOT_IMPLEMENTED.
  return it->second->create_instruction_shell(out);
}

pv_retval_t PVInstructionSet::create_instruction(
    std::string instr_name, const map_subop_unsigned_t& subop_values_unsigned,
    const map_subop_signed_t& subop_values_signed,
    const map_constrain_unsigned_t& constrain_values_unsigned,
    const map_constrain_signed_t& constrain_values_signed, const map_modifier_t& modifier_values,
    PVInstruction*& out) {
  auto def_it = map_instruction_defs.find(instr_name);
  if (def_it == map_instruction_defs.end() || def_it->second == nullptr) {
    PV_WARN_M("failed to create instruction shell, instruction name invalid: instr_name: %s",
              instr_name.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  PVInstructionDef* instruction_def = def_it->second;
  // A reference, not a copy: the shell is in the caller's pointer as soon as it is made, so the
  // early returns below must not delete it.
  PVInstruction*& instr_instance = out;
  pv_retval_t retval = PV_SUCCESS;

  if (__failed(retval, instruction_def->create_instruction_shell(instr_instance), kCallCreateShell)) {
    PV_WARN_M("failed to create instruction shell: instr_name(%s), error(%s)", instr_name.c_str(),
              pv_retval_str(retval));
    return retval;
  }
  // Guards the setter calls below from a null object. retval is still PV_SUCCESS at this point, so
  // PV_FAILED is named outright in the message and the return. The test notices a shell that was
  // not stored only if out was null on entry.
  if (instr_instance == nullptr) {
    // A definition that reports success must hand back an instruction.
    PV_WARN_M("failed to create instruction shell: instr_name(%s), error(%s)", instr_name.c_str(),
              pv_retval_str(PV_FAILED));
    return PV_FAILED;
  }

  // Tuple keys sort part by part and an empty string sorts first, so ("A", "", "") comes before
  // ("A", "x", "y"): an operand itself is set before its sub-operands within this group. If the
  // second of three entries fails, the first stays set and the third is not tried.
  for (const auto& [subop_info, value] : subop_values_unsigned) {
    if (__failed(retval, instr_instance->set_operand_unsigned(std::get<0>(subop_info), std::get<1>(subop_info), std::get<2>(subop_info), value), kCallSetOperandUnsigned)) {
      PV_WARN_M("failed to set unsigned suboperand value: instr_name(%s), opname(%s), "
                "subop_type(%s), subop_name(%s), value(%lu), error(%s)",
                instr_name.c_str(), std::get<0>(subop_info).c_str(),
                std::get<1>(subop_info).c_str(), std::get<2>(subop_info).c_str(), value,
                pv_retval_str(retval));
      return retval;
    }
  }
  // A key present in both operand maps reaches the signed setter after the unsigned one.
  for (const auto& [subop_info, value] : subop_values_signed) {
    if (__failed(retval, instr_instance->set_operand_signed(std::get<0>(subop_info), std::get<1>(subop_info), std::get<2>(subop_info), value), kCallSetOperandSigned)) {
      PV_WARN_M("failed to set signed suboperand value: instr_name(%s), opname(%s), "
                "subop_type(%s), subop_name(%s), value(%ld), error(%s)",
                instr_name.c_str(), std::get<0>(subop_info).c_str(),
                std::get<1>(subop_info).c_str(), std::get<2>(subop_info).c_str(), value,
                pv_retval_str(retval));
      return retval;
    }
  }
  // Constraints come after both operand groups, so their setters run on an instruction whose
  // operand values have been accepted.
  for (const auto& [constrain_info, value] : constrain_values_unsigned) {
    if (__failed(retval, instr_instance->set_constrain_unsigned(std::get<0>(constrain_info), std::get<1>(constrain_info), std::get<2>(constrain_info), std::get<3>(constrain_info), value), kCallSetConstrainUnsigned)) {
      PV_WARN_M("failed to set unsigned constrain value: instr_name(%s), opname(%s), "
                "subop_type(%s), subop_name(%s), constrain(%s), value(%lu), error(%s)",
                instr_name.c_str(), std::get<0>(constrain_info).c_str(),
                std::get<1>(constrain_info).c_str(), std::get<2>(constrain_info).c_str(),
                std::get<3>(constrain_info).c_str(), value, pv_retval_str(retval));
      return retval;
    }
  }
  for (const auto& [constrain_info, value] : constrain_values_signed) {
    if (__failed(retval, instr_instance->set_constrain_signed(std::get<0>(constrain_info), std::get<1>(constrain_info), std::get<2>(constrain_info), std::get<3>(constrain_info), value), kCallSetConstrainSigned)) {
      PV_WARN_M("failed to set signed constrain value: instr_name(%s), opname(%s), "
                "subop_type(%s), subop_name(%s), constrain(%s), value(%ld), error(%s)",
                instr_name.c_str(), std::get<0>(constrain_info).c_str(),
                std::get<1>(constrain_info).c_str(), std::get<2>(constrain_info).c_str(),
                std::get<3>(constrain_info).c_str(), value, pv_retval_str(retval));
      return retval;
    }
  }
  // Reached only when every earlier setter returned PV_SUCCESS.
  for (const auto& [mfname, value] : modifier_values) {
    if (__failed(retval, instr_instance->set_modifier(mfname, value), kCallSetModifier)) {
      // The cast affects the message alone: a value of UINT64_MAX is printed as -1, while
      // set_modifier was given the unsigned number.
      PV_WARN_M("failed to set modifier value: instr_name(%s), modifier(%s), value(%ld), error(%s)",
                instr_name.c_str(), mfname.c_str(), static_cast<int64_t>(value),
                pv_retval_str(retval));
      return retval;
    }
  }
  // Empty maps skip their loops, so a call with five empty maps succeeds with the shell just as
  // the definition made it.
  return PV_SUCCESS;
}
