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

// Section name -> its new bytes.
using pv_cubin_section_contents = std::map<std::string, std::vector<uint8_t>>;

// Writes the cubin with the given sections replaced into out. 5 for a section the file does
// not have, 9 for bytes that are no ELF image, 1 after a warning when libelf fails; out is
// untouched on failure.
pv_retval_t pv_rewrite_cubin_sections(const std::vector<uint8_t>& bytes, const pv_cubin_section_contents& contents,
                                      std::vector<uint8_t>& out);
