#pragma once

// Text that comes from outside (a kernel name, a statement of a module, a tool's output) as it
// may be shown on a terminal or written into a report: no name may move the cursor, begin a line
// of its own or send the terminal a command.

#include <cstddef>
#include <string>
#include <string_view>

// The bytes of the UTF-8 sequence that starts at `at`: its length when it is well-formed, else
// the length of the ill-formed part to replace (at least 1). A part is a byte that starts no
// sequence, or the longest start of one that the text cuts short (the Unicode standard's
// recommended practice, and the JSON dependency's "replace" handling, byte for byte).
size_t pv_utf8_sequence(std::string_view text, size_t at, bool& well_formed);

// The text with each ill-formed UTF-8 part replaced by U+FFFD, as in every JSON text, and each
// control character but the tab written as an escape: "\n" and "\r", "\xNN" for the others of
// C0 and for DEL, "\u00NN" for those of C1 (U+0080 to U+009F). Other text comes back unchanged.
// With line breaks kept, a newline stays one: for a report whose text argument is a message of
// several lines (a load failure, a tool's output), where only the terminal's commands must go.
std::string pv_terminal_text(std::string_view text, bool keep_line_breaks = false);
