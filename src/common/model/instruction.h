#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/export.h"
#include "common/base/retval.h"
#include "common/model/instruction_def.h"
#include "common/model/operand.h"

// One instruction of a kernel, bound to its definition (shared, never owned).
//
// The instruction owns the operand objects of map_operands and map_modifiers. Copies are made
// with the copy assignment, which clones every operand through the virtual __clone_operand so
// that a subclass copies its own operand kind; a subclass's clone() constructs a new
// instruction on the same definition and assigns this one to it.
class PV_EXPORT PVInstruction {
 public:
  explicit PVInstruction(PVInstructionDef* def);
  virtual ~PVInstruction();

  // Copying through a constructor would run before the subclass exists and so could not clone
  // the subclass's operand kind: use clone() of the subclass, or the assignment.
  PVInstruction(const PVInstruction&) = delete;
  // Replaces this instruction's operands with copies of other's. The register-operand sets of
  // this instruction then point to its own copies.
  PVInstruction& operator=(const PVInstruction& other);

  // Text: one-line or block form, short or long form. Base: throws PVException "unimplemented method".
  virtual std::string str(bool one_line, bool short_form);
  // JSON object. Base: reports "not implemented" and ends the process.
  virtual nlohmann::json serialize();
  // Encodes the instruction word. Base: 8.
  virtual pv_retval_t encode(std::vector<uint8_t>& out);
  // Value setters, addressed by names (an empty kind and sub-operand name address the operand
  // itself). Base: 8, nothing changed.
  virtual pv_retval_t set_operand_unsigned(std::string opname, std::string subop_type,
                                           std::string subop_name, uint64_t value);
  virtual pv_retval_t set_operand_signed(std::string opname, std::string subop_type,
                                         std::string subop_name, int64_t value);
  virtual pv_retval_t set_constrain_unsigned(std::string opname, std::string subop_type,
                                             std::string subop_name, std::string constrain,
                                             uint64_t value);
  virtual pv_retval_t set_constrain_signed(std::string opname, std::string subop_type,
                                           std::string subop_name, std::string constrain,
                                           int64_t value);
  virtual pv_retval_t set_modifier(std::string modifier, uint64_t value);
  // A new copy of operand (null for null). Base: a plain PVOperand with the same name, flags,
  // value and definition.
  virtual PVOperand* __clone_operand(const PVOperand* operand) const;

  PVInstructionDef* get_def() const { return _def; }

  // By name, iterated in name order.
  std::map<std::string, PVOperand*> map_operands;   // owned
  std::map<std::string, PVOperand*> map_modifiers;  // owned
  // The machine word once known; empty until decoded or encoded.
  std::vector<uint8_t> bytes;
  // Register operands by class ("general", "predicate", "uniform_general",
  // "uniform_predicate"); the pointers refer to objects of map_operands.
  using register_operands_t = std::set<PVOperand*>;
  using register_operand_map_t = std::map<std::string, register_operands_t>;
  register_operand_map_t map_register_operands;
  // Registers live before and after the instruction, by class; filled by the register liveness.
  using register_sets_t = std::map<std::string, std::set<uint64_t>>;
  register_sets_t map_register_set_IN;
  register_sets_t map_register_set_OUT;
  PVInstructionDef* _def;

 private:
  // The bytes of an operand object that its destructor reads, for the operand kinds of this
  // library (a hint for loading them early).
  static constexpr size_t kReleasedOperandBytes = 320;

  void __release_operands();
};
