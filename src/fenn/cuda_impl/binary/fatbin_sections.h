#pragma once

// The sections of a program, library or object file that hold fat binaries back to back.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/base/retval.h"
#include "fenn/cuda_impl/binary/binary_image_fatbin_ext.h"

// ".nv_fatbin" holds what a whole-program compile or a device link made; "__nv_relfatbin" the
// relocatable device code of an object compiled with -rdc=true, which a link of such objects
// carries into the program beside the first (whose section comes first in the files nvcc and
// the host linker write).
inline constexpr std::string_view kPvFatbinSectionNames[] = {".nv_fatbin", "__nv_relfatbin"};

// Where each fat-binary section of the ELF file lies within its size bytes, every section of
// either name (several of one name too), in the order of the section header table: 0; 5 when
// the file has none; 9 when the bytes are no ELF file the library reads. sections is emptied
// first.
pv_retval_t pv_find_fatbin_sections(const uint8_t* file, size_t size,
                                    std::vector<pv_binary_image_fatbin_span>& sections);
