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

// The largest section alignment any cubin may ask for. libelf places each section at a multiple
// of its alignment, padding the file up to it. nvcc writes 128 for code and at most 8 for
// everything else, and the CUDA libraries' cubins of every architecture stay within 128
// (tools/cubin/section_alignments.py); a variable's __align__(N) carries N to its section, and
// nvcc pads its own file to it as well. Up to 1 MiB the padding stays small beside any file.
inline constexpr uint64_t kPvCubinMaxSectionAlignment = uint64_t{1} << 20;

// Whether a section asking for a larger alignment already has it in the input: it lies at a
// nonzero multiple of the alignment inside the file, as nvcc places __align__(2 MiB) data. The
// padding the rewrite may add for it is then bounded by the input's own size (an alignment no
// larger than its offset), where a small file asking for 2^40 would be padded to a terabyte.
inline constexpr bool pv_cubin_section_honours_alignment(uint64_t offset, uint64_t alignment, uint64_t file_size) {
  return alignment != 0 && offset % alignment == 0 && offset >= alignment && offset <= file_size;
}

// The most bytes a rewritten cubin may take: the input's, what the new contents add, the
// program-header table libelf moves to follow the ELF header, and two of the largest alignment's
// padding (kPvCubinMaxSectionAlignment, or a larger one the input honours): the input, laid out
// in section order at multiples of its alignments, moves by whole multiples of the largest
// alignment as contents grow. A file larger than this holds sections that overlap (each would be
// written in full) or alignments that its own layout does not honour, and is refused before it
// is written.
inline constexpr uint64_t pv_cubin_rewrite_size_bound(uint64_t input, uint64_t growth, uint64_t program_headers,
                                                      uint64_t largest_alignment) {
  return input + growth + program_headers + 2 * largest_alignment;
}

// Section name -> its new bytes.
using pv_cubin_section_contents = std::map<std::string, std::vector<uint8_t>>;

// Writes the cubin with the given sections replaced into out. 5 for a section the file does
// not have; 9 after a warning for bytes that are no ELF image, an alignment that is no power of
// two or exceeds kPvCubinMaxSectionAlignment where the input does not honour it, new contents
// for a section that takes no file space, or a layout past pv_cubin_rewrite_size_bound; 1 after
// a warning with the system's reason when the in-memory file cannot be written or held (the
// address-space limit counts it), or would pass the file-size limit (refused before any write,
// so that the host never receives SIGXFSZ), or when libelf fails. out is untouched on failure.
pv_retval_t pv_rewrite_cubin_sections(const std::vector<uint8_t>& bytes, const pv_cubin_section_contents& contents,
                                      std::vector<uint8_t>& out);
