#pragma once

// The text form of a SASS operand written into a caller's buffer, so that an instruction's line
// is built in one string instead of one string per operand.

#include <cstddef>
#include <string>

class PVOperand_SASS;
class PVOperandDef_SASS;

// Appends what operand.str(short_form) returns (an operand without a definition is left to its
// str(), which reports).
void pv_sass_append_operand_text(std::string& text, PVOperand_SASS& operand, bool short_form);

// The longest value text without a special register's name: "-0x" and sixteen digits.
inline constexpr size_t PV_SASS_NUMBER_TEXT = 19;

// The value as the JSON "value" member holds it, without a special register's name: "UNKNOWN",
// "-0x.." or "0x.." at `at`; returns where it ends.
char* pv_sass_put_number_text(char* at, const PVOperand_SASS& operand);

// Whether the value text goes on with the name of a special register.
bool pv_sass_names_special_register(const PVOperand_SASS& operand, const PVOperandDef_SASS& def);

// The whole value text without the text form's "=": the number and, for an unsigned special
// register, its name in the set of the definition's architecture.
void pv_sass_append_value_text(std::string& text, const PVOperand_SASS& operand, const PVOperandDef_SASS& def);
