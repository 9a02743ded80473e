#pragma once

// The host's view of the PTX instruction classes. The concrete classes are internal; the
// host reaches them only through these interfaces and their virtual operations.

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/export.h"

class PVInstruction;
class PVInstructionDef;
class PVOperand;
class PVOperandDef;
class PVInstruction_PTX;
class PVInstructionDef_PTX;
class PVOperand_PTX;
class PVOperandDef_PTX;

struct pv_instruction_def_ptx_params {
  // The PTX ISA version text the definition was made for.
  std::string version;
  bool reserved = false;
};

struct pv_operand_def_ptx_params {
  std::string version;
  bool reserved_flag = false;
  uint32_t reserved_value = 0;
};

struct pv_instruction_ptx_params {
  // The statement's opcode word as decoded (without the guard); empty for a new instruction.
  std::string opcode_text;
  // The statement's guard was negated ("@!%p1"); the guard register is the operand "predicate".
  bool predicate_negated = false;
};

class PV_EXPORT PVInstructionDefExt_PTX {
 public:
  virtual ~PVInstructionDefExt_PTX();
  virtual pv_instruction_def_ptx_params* params() = 0;
  virtual const pv_instruction_def_ptx_params* params() const = 0;

  // A new definition that belongs to no instruction set; the caller owns it.
  static PVInstructionDefExt_PTX* create(std::string version, unsigned int size);
  // The interface of a PTX definition; null for null or any other kind of definition.
  static PVInstructionDefExt_PTX* get_ext_ptr(PVInstructionDef* def);
  PVInstructionDef_PTX* get_base_ptr();
};

class PV_EXPORT PVOperandDefExt_PTX {
 public:
  virtual ~PVOperandDefExt_PTX();
  virtual pv_operand_def_ptx_params* params() = 0;
  virtual const pv_operand_def_ptx_params* params() const = 0;

  static PVOperandDefExt_PTX* create(std::string version);
  static PVOperandDefExt_PTX* get_ext_ptr(PVOperandDef* def);
  PVOperandDef_PTX* get_base_ptr();
};

class PV_EXPORT PVOperandExt_PTX {
 public:
  virtual ~PVOperandExt_PTX();
  // The sub-operands of a memory address (its register base); the entries stay owned by
  // the operand.
  virtual std::vector<PVOperandExt_PTX*> get_addr_operands() const = 0;

  // A new operand of the definition behind def (none for null); the caller owns it.
  static PVOperandExt_PTX* create(const PVOperandDefExt_PTX* def);
  static PVOperandExt_PTX* get_ext_ptr(PVOperand* operand);
  PVOperand_PTX* get_base_ptr();
};

class PV_EXPORT PVInstructionExt_PTX {
 public:
  virtual ~PVInstructionExt_PTX();
  virtual pv_instruction_ptx_params* params() = 0;
  virtual const pv_instruction_ptx_params* params() const = 0;

  // A new empty instruction of the definition behind def; the caller owns it.
  static PVInstructionExt_PTX* create(PVInstructionDefExt_PTX* def);
  static PVInstructionExt_PTX* get_ext_ptr(PVInstruction* instruction);
  PVInstruction* get_base_ptr();
};
