#pragma once

// Rewriting a cubin with new contents for some of its sections. libelf lays the file out anew
// (it moves the program-header table and the sections that follow a grown one), so the program
// headers are recomputed here: every segment covers the same sections as before at their new
// offsets and sizes, the PT_PHDR segment the new program-header table. The header's version
// field keeps the input's value, and a section that takes no file space (elf_section_space.h)
// its type and size, still without file space.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/base/retval.h"

// The largest section alignment a rewritten cubin may ask for. libelf places each section at a
// multiple of its alignment, padding the file up to it. nvcc writes 128 for code and at most 8 for
// everything else, and the CUDA libraries' cubins of every architecture stay within 128
// (tools/cubin/section_alignments.py); a variable's __align__(N) carries N to its section, and
// nvcc pads its own file to it as well. 1 MiB admits such alignments far past any object the
// hardware aligns (constant banks are 64 KiB), while the padding stays small beside the file.
inline constexpr uint64_t kPvCubinMaxSectionAlignment = uint64_t{1} << 20;

// The most bytes a rewritten cubin may take: the input's, what the new contents add, the
// program-header table libelf moves to follow the ELF header, and two alignments' padding: the
// input, laid out in section order at multiples of its alignments, moves by whole multiples of
// the largest alignment as contents grow. A file larger than this holds sections that overlap
// (each would be written in full) or alignments that its own layout does not honour, and is
// refused before it is written.
inline constexpr uint64_t pv_cubin_rewrite_size_bound(uint64_t input, uint64_t growth, uint64_t program_headers) {
  return input + growth + program_headers + 2 * kPvCubinMaxSectionAlignment;
}

// Section name -> its new bytes.
using pv_cubin_section_contents = std::map<std::string, std::vector<uint8_t>>;

// Writes the cubin with the given sections replaced into out. 5 for a section the file does
// not have; 9 after a warning for bytes that are no ELF image, an alignment that is no power of
// two or exceeds kPvCubinMaxSectionAlignment, new contents for a section that takes no file
// space, or a layout past pv_cubin_rewrite_size_bound; 1 after a warning with the system's
// reason when the in-memory file cannot be written or held (the address-space limit counts it),
// or when libelf fails. out is untouched on failure.
pv_retval_t pv_rewrite_cubin_sections(const std::vector<uint8_t>& bytes, const pv_cubin_section_contents& contents,
                                      std::vector<uint8_t>& out);
