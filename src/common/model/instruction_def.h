#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"
#include "common/model/field_attr.h"
#include "common/model/operand_def.h"

class PVInstruction;

// One instruction class of an instruction set: its names, opcode key, encoding fields and the
// definitions of its operands and modifiers.
//
// The definition owns the field attributes of map_field_attrs and the operand definitions of
// list_operands and list_modifiers: its destructor deletes each distinct object of these maps
// once (an object filed under several keys, or in both operand maps, is deleted once).
// Subclasses must not delete them again.
class PV_EXPORT PVInstructionDef {
 public:
  explicit PVInstructionDef(uint32_t instruction_size);
  virtual ~PVInstructionDef();

  PVInstructionDef(const PVInstructionDef&) = delete;
  PVInstructionDef& operator=(const PVInstructionDef&) = delete;

  // A deep copy sharing no attribute or operand definition with this one; the caller owns it.
  virtual PVInstructionDef* clone() const = 0;
  // Reads the class from a stream holding one description message. Base: 8.
  virtual pv_retval_t from_proto(std::istream& stream);
  // Decodes one instruction word of this class into a new instruction. Base: 8, out untouched.
  virtual pv_retval_t disassemble(const uint8_t* word, PVInstruction*& out);
  // Makes an empty instruction of this class. Base: 8, out untouched.
  virtual pv_retval_t create_instruction_shell(PVInstruction*& out);
  // The first id of the register class reg_class ("general", "predicate", ...) that names no
  // register of the thread, as the architecture has it: a zero register, which reads as zero
  // and drops what is written to it, or an always-true predicate. Ids past it come only from
  // wide operands that start at it. None holds a value. Base: UINT64_MAX, every id names one.
  virtual uint64_t valueless_register_id(const std::string& reg_class) const;
  // The same id for the register class that operands of the definition operand belong to; an
  // operand of no class gets UINT64_MAX. Base: UINT64_MAX.
  virtual uint64_t valueless_register_id_of(const PVOperandDef& operand) const;

  // The attribute stored under value in map_field_attrs; 5 without a report when absent.
  pv_retval_t get_field_attr_by_value_str(std::string value, PVInstructionFieldAttr*& attr) const;

  std::string name;           // class name, "unknown" until loaded
  std::string readable_name;  // display name, "unknown" until loaded
  uint32_t instruction_size;  // bytes of one instruction word
  uint16_t opcode;            // opcode key, 0 until loaded
  std::map<std::string, uint16_t> map_pipe_opecode;
  // Raw bytes kept with the class by its loader; copied by clone().
  std::vector<uint8_t> list_bytes;
  // Encoding fields keyed by the name of what they encode.
  std::map<std::string, PVInstructionFieldAttr*> map_field_attrs;
  std::map<std::string, PVOperandDef*> list_operands;   // by operand name
  std::map<std::string, PVOperandDef*> list_modifiers;  // by modifier name
};
