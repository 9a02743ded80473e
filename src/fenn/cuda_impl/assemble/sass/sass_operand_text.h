#pragma once

// The text form of a SASS operand written into a caller's buffer, so that an instruction's line
// is built in one buffer instead of one string per operand.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/memory/text_buffer.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"

class PVOperandDef_SASS;

// Appends what operand.str(short_form) returns (an operand without a definition is left to its
// str(), which reports).
void pv_sass_append_operand_text(pv_text_buffer_t& text, PVOperand_SASS& operand, bool short_form);

// Whether an instruction's text and JSON forms list the object filed under key in its operands:
// every object but the registers an unsettled slot may read past the one it names
// (sass_unsettled_register.h), which the register sets keep.
bool pv_sass_lists_operand(const std::string& key, const PVOperand& operand);

// Whether a list of operands holds any: a list can hold null places, and
// the JSON of an empty list differs from that of a list with items.
inline bool pv_sass_has_operands(const PVOperand_SASS::list_operands_t& list) {
  for (const PVOperand_SASS* item : list) {
    if (item != nullptr) return true;
  }
  return false;
}

// The longest value text without a special register's name: "-0x" and sixteen digits.
inline constexpr size_t PV_SASS_NUMBER_TEXT = 19;

// The value as the JSON "value" member holds it, without a special register's name: "UNKNOWN",
// "-0x.." or "0x.." (lowercase digits) at `at`; returns where it ends. Inline: an instruction's
// JSON writes a score of them.
inline char* pv_sass_put_number_text(char* at, const PVOperand_SASS& operand) {
  if (!operand.has_value) {
    std::memcpy(at, "UNKNOWN", 7);
    return at + 7;
  }
  uint64_t value = operand.value.u64;
  // The magnitude is taken in unsigned arithmetic, so the most negative value has one too.
  if (operand.is_signed && operand.value.s64 < 0) {
    *at++ = '-';
    value = 0 - value;
  }
  const size_t nb_digits = value == 0 ? 1 : (static_cast<size_t>(std::bit_width(value)) + 3) / 4;
  at[0] = '0';
  at[1] = 'x';
  char* end = at + 2 + nb_digits;
  for (char* digit = end; digit != at + 2; value >>= 4) *--digit = "0123456789abcdef"[value & 15];
  return end;
}

// Whether the value text goes on with the name of a special register.
bool pv_sass_names_special_register(const PVOperand_SASS& operand, const PVOperandDef_SASS& def);

// The whole value text without the text form's "=": the number and, for an unsigned special
// register, its name in the set of the definition's architecture.
void pv_sass_append_value_text(std::string& text, const PVOperand_SASS& operand, const PVOperandDef_SASS& def);
