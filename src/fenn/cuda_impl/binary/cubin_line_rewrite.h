#pragma once

// Line tables of a cubin whose kernel's code moved: the sequences that describe that code are
// dropped, so that its old rows never name the new instructions, and every other kernel keeps
// its rows. A sequence belongs to the code whose symbol a relocation of one of its set_address
// operands names; unit lengths and the offsets of the remaining relocations follow the bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/base/retval.h"

// The sections that hold line programs.
inline constexpr const char* kPvLineSectionNames[] = {".debug_line", ".nv_debug_line_sass", ".nv_debug_ptx_line"};

// A relocation section of a line section, as bytes.
struct pv_line_relocations_view {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool with_addend = true;  // Elf64_Rela entries, else Elf64_Rel
};

// The line section data[0, size) named name without the sequences whose set_address a relocation
// points at a symbol for which moved(symbol index) holds, into out, and each relocation section
// of relocations without the entries of those sequences and with the others' offsets moved, into
// out_relocations (same order). nb_dropped counts the sequences dropped; with none, out is a copy.
// 9 after a warning when the section cannot be read whole (pv_split_line_table).
pv_retval_t pv_drop_line_sequences(const uint8_t* data, size_t size, const char* name,
                                   const std::vector<pv_line_relocations_view>& relocations,
                                   const std::function<bool(uint32_t symbol)>& moved, std::vector<uint8_t>& out,
                                   std::vector<std::vector<uint8_t>>& out_relocations, size_t& nb_dropped);
