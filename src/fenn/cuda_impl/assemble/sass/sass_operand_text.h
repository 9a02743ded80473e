#pragma once

// The text form of a SASS operand written into a caller's buffer, so that an instruction's line
// is built in one string instead of one string per operand.

#include <string>

class PVOperand_SASS;

// Appends what operand.str(short_form) returns (an operand without a definition is left to its
// str(), which reports).
void pv_sass_append_operand_text(std::string& text, PVOperand_SASS& operand, bool short_form);
