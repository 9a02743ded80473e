#pragma once

// Which statements of a PTX kernel body are instructions. The body parse decodes exactly these
// and gives each a pc; the body edits count them the same way, so both must ask here.

#include <string_view>

// stmt is a trimmed statement with its ';', comments blanked. False for the directives a body
// may hold that carry no instruction (state-space declarations, pragmas, call prototypes,
// branch-target tables, line information) and for register declarations; true for every
// other statement, a word after a dot that is no such directive included, which the decoder
// then refuses.
bool pv_ptx_statement_is_instruction(std::string_view stmt);
