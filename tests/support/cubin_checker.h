#pragma once

// An ELF checker for rewritten cubins that shares no code with the library's rewriting: it reads
// both files with libelf (and their line tables with the library's reader) and compares the output with the input through the pc map of the
// rewritten kernel (the new byte offset of each old instruction).
//
// What it holds the output to:
// - every section and segment lies inside the file; PT_PHDR covers the program-header table;
//   every segment covers the same sections as in the input; the header's version field is kept;
// - the kernel's symbol spans its new text; symbols inside the text and addends that name a place
//   in it moved to where control now arrives for the old place (right after the previous old
//   instruction's new place, so inserted code runs); every other symbol is unchanged;
// - each relocation of the kernel's text sits at the mapped offset, on the same instruction word
//   as before (the word at the old offset in the input equals the word at the new one), with the
//   same type and symbol;
// - the entries of the kernel's constant bank 2 that held the start of a function of its text
//   (its table of functions that calls through registers reach) hold where control now arrives
//   for that function; its other entries (the jump tables' words aside) are unchanged;
// - each BRX's indirect-branch record (attribute 0x34) holds the BRX's mapped offset and, for each
//   target, the target's new place or a place in the code inserted right before it; the words of
//   constant bank 2 that held its targets in order hold those places;
// - the instruction-offset attributes (0x1c EXIT, 0x1d, 0x25, 0x27, 0x28, 0x2d, 0x31) hold the
//   mapped offsets, and every EXIT offset points at an EXIT instruction;
// - the text holds every old word at its mapped place, apart from the words the caller names as
//   changed;
// - sections the rewrite has no business with are byte-identical; debug sections are either
//   identical (text not moved) or empty, but the line tables of moved code, which keep every
//   other kernel's rows as they were and none of the kernel's (read by the library's line-table
//   reader, which the rewriting does not use).

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace pv_test {

struct cubin_check_request {
  std::string kernel;
  // Empty: the identity map.
  std::vector<uint64_t> list_pc_map;
  uint64_t instruction_size = 16;
  // Old instruction indices whose words may differ (re-targeted branches).
  std::set<uint64_t> set_changed_words;
  // Sections the rewrite may change besides the kernel's own (".nv.info" for a raised count).
  std::set<std::string> set_other_changes;
  // Whether a word is an EXIT instruction; not checked when empty.
  std::function<bool(const uint8_t* word)> is_exit;
};

// The problems found, one line each; empty when the output passes.
std::vector<std::string> check_rewritten_cubin(const std::vector<uint8_t>& input, const std::vector<uint8_t>& output,
                                               const cubin_check_request& request);

}  // namespace pv_test
