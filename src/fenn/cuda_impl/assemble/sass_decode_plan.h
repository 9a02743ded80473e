#pragma once

// What the SASS decoder reads of a class on every word, digested once per definition: its
// constant fields with their parsed values (tested against every candidate word), and its
// fields by name. Definitions are only read once loaded, so the digest stays valid for the
// definition's life; it is built on the first decode, safely from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/sass_field_attr.h"

class PVInstructionDef_SASS;

struct pv_sass_constant_plan_t {
  const PVInstructionFieldAttr_SASS* attr;
  uint64_t value;  // the attribute's decimal value text
  bool parsed;     // false when the text is no decimal number
};

struct pv_sass_decode_plan_t {
  const PVInstructionDef_SASS* def = nullptr;
  // The "constant" fields, in key order.
  std::vector<pv_sass_constant_plan_t> constants;

  // The field stored under a name (an operand, constraint or modifier name); null when none.
  const PVInstructionFieldAttr_SASS* field_of(const std::string& name) const;
  // True when a constant field of the word holds another value than its class gives. False when
  // every constant matches and also when one cannot be read or parsed: the full decode then
  // reports that case.
  bool constants_differ(const uint8_t* word) const;
};

// The plan of a definition, built on first use.
const pv_sass_decode_plan_t& pv_sass_decode_plan_of(const PVInstructionDef_SASS& def);
// A plan built now (for code that must not keep one).
void pv_sass_build_decode_plan(const PVInstructionDef_SASS& def, pv_sass_decode_plan_t& plan);
