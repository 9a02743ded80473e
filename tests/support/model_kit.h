#pragma once

// Small concrete subclasses of the instruction model for tests: an operand definition, an
// instruction definition whose shell holds one operand per operand and modifier definition, and
// an instruction whose setters address operands by name. Kernels for the graph analyses are
// built from short recipes (kernel_kit.h).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/model/instruction.h"
#include "common/model/instruction_def.h"
#include "common/model/operand.h"
#include "common/model/operand_def.h"

namespace pv_test {

class KitOperandDef : public PVOperandDef {
 public:
  KitOperandDef(std::string type, std::string name, std::string optype);
  PVOperandDef* clone() const override;
};

// Text "name=value"; JSON {"name", "value"}.
class KitOperand : public PVOperand {
 public:
  explicit KitOperand(const PVOperandDef* def);
  std::string str(bool short_form) override;
  nlohmann::json serialize() override;
  KitOperand* clone() const { return new KitOperand(*this); }
};

// Setters address an operand (or modifier) by name with an empty sub-operand kind and name;
// anything else, and any constraint, gives 5. Every setter call is logged as
// "operand:NAME=VALUE", "constrain:NAME.CONSTRAIN=VALUE" or "modifier:NAME=VALUE".
class KitInstruction : public PVInstruction {
 public:
  explicit KitInstruction(PVInstructionDef* def);
  // Text: the class name and the operands in name order ("add R1=1 R2=2").
  std::string str(bool one_line, bool short_form) override;
  nlohmann::json serialize() override;
  pv_retval_t set_operand_unsigned(std::string opname, std::string subop_type,
                                   std::string subop_name, uint64_t value) override;
  pv_retval_t set_operand_signed(std::string opname, std::string subop_type,
                                 std::string subop_name, int64_t value) override;
  pv_retval_t set_constrain_unsigned(std::string opname, std::string subop_type,
                                     std::string subop_name, std::string constrain,
                                     uint64_t value) override;
  pv_retval_t set_constrain_signed(std::string opname, std::string subop_type,
                                   std::string subop_name, std::string constrain,
                                   int64_t value) override;
  pv_retval_t set_modifier(std::string modifier, uint64_t value) override;
  PVOperand* __clone_operand(const PVOperand* operand) const override;

  KitInstruction* clone() const;
  // Adds an operand with a value, filed under name (default: its definition's name) and, when
  // reg_class is not empty, in that register class.
  PVOperand* add_operand(const PVOperandDef* def, uint64_t value, const std::string& reg_class = "",
                         const std::string& name = "");

  std::vector<std::string> setter_log;
};

class KitInstructionDef : public PVInstructionDef {
 public:
  explicit KitInstructionDef(std::string class_name, uint32_t instruction_size = 16);
  // Operand and modifier definitions owned by this definition.
  KitOperandDef* add_operand_def(std::string name, std::string type, std::string optype);
  KitOperandDef* add_modifier_def(std::string name);
  PVInstructionDef* clone() const override;
  // A KitInstruction with one valueless operand per operand and modifier definition.
  pv_retval_t create_instruction_shell(PVInstruction*& out) override;
  // valueless_ids' entry for the class; UINT64_MAX for a class without one.
  uint64_t valueless_register_id(const std::string& reg_class) const override;
  // The same for the class whose operands have the operand's type, as in SASS.
  uint64_t valueless_register_id_of(const PVOperandDef& operand) const override;

  // The ids that name no register, by class: those of SASS (RZ 255, PT 7, ...) unless changed.
  std::map<std::string, uint64_t> valueless_ids;
};

}  // namespace pv_test
