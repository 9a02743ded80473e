#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/base/export.h"

// One encoding field of an instruction class: where its bits lie in the instruction word and
// the name of what it encodes.
class PV_EXPORT PVInstructionFieldAttr {
 public:
  PVInstructionFieldAttr();
  virtual ~PVInstructionFieldAttr();

  // A copy of the field; the caller owns it.
  virtual PVInstructionFieldAttr* clone() const;

  // Inclusive bit ranges (first, last) in the instruction word.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // Name of the operand, modifier or constraint the field holds, or the constant's name.
  std::string value;

 protected:
  PVInstructionFieldAttr(const PVInstructionFieldAttr&) = default;
  PVInstructionFieldAttr& operator=(const PVInstructionFieldAttr&) = default;
};
