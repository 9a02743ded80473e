#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/export.h"
#include "common/model/operand_def.h"

// One operand value of an instruction, bound to its operand definition (shared, not owned).
class PV_EXPORT PVOperand {
 public:
  explicit PVOperand(const PVOperandDef* def);
  virtual ~PVOperand();

  // The operand's text. Base: throws PVException "unimplemented method".
  virtual std::string str(bool short_form);
  // The operand's JSON object. Base: reports "not implemented" and ends the process.
  virtual nlohmann::json serialize();

  const PVOperandDef* get_def() const { return _def; }

  std::string name;
  uint8_t is_signed;
  uint8_t has_value;
  // Read as u64, or as s64 when is_signed is set.
  union {
    uint64_t u64;
    int64_t s64;
  } value;

 protected:
  // For the subclasses' copies.
  PVOperand(const PVOperand&) = default;
  PVOperand& operator=(const PVOperand&) = default;

  const PVOperandDef* _def;
};
