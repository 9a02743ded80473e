#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "common/base/export.h"
#include "common/base/retval.h"

// The definition of one operand, modifier or constraint of an instruction class. Every
// instruction-set family derives its own kind; the base holds what all of them share.
class PV_EXPORT PVOperandDef {
 public:
  PVOperandDef();
  virtual ~PVOperandDef();

  // A deep copy of the whole definition tree; the caller owns it.
  virtual PVOperandDef* clone() const = 0;
  // Reads the definition from a stream holding one description message.
  virtual pv_retval_t from_proto(std::istream& stream);

  std::string type;    // kind of operand ("Register", "Predicate", "C", ...)
  std::string name;    // operand, modifier or constraint name
  std::string optype;  // access: "r", "w" or "rw"
  bool is_imm;
  bool is_imm_signed;
  uint32_t imm_bitlen;

 protected:
  // For the subclasses' clone(): copies the shared fields.
  PVOperandDef(const PVOperandDef&) = default;
  PVOperandDef& operator=(const PVOperandDef&) = default;
};
