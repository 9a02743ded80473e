#pragma once

// The library as the host loads it: dlopen, which runs its load-time entry (so the shipped
// instruction sets are registered), then the few exported functions that are not reached
// through virtual calls, looked up by their mangled names.

#include <gelf.h>
#include <libelf.h>

#include <map>
#include <string>

#include "common/base/report.h"
#include "common/base/retval.h"
#include "fenn/cuda_impl/assemble/sass/sass_opcode_key.h"

class PVBinaryImage;
class PVBinaryImageExt_CUDAPTX;
class PVInstructionSet_SASS;
class PVKernelDef;
class PVKernelDefExt_CUDA_PTX;
class PVKernelDef_CUDA_PTX;

namespace pivane {

struct library_t {
  PVBinaryImageExt_CUDAPTX* (*ptx_image_create)() = nullptr;
  PVBinaryImage* (*ptx_image_base)(PVBinaryImageExt_CUDAPTX*) = nullptr;
  PVKernelDefExt_CUDA_PTX* (*ptx_kernel_ext)(PVKernelDef*) = nullptr;
  PVKernelDef_CUDA_PTX* (*ptx_kernel_base)(PVKernelDefExt_CUDA_PTX*) = nullptr;
  // PVKernelDef_CUDA_SASS::get_instruction_set_map: architecture text -> SASS set.
  std::map<std::string, PVInstructionSet_SASS*>& (*sass_instruction_set_map)() = nullptr;
  // PVBinaryImage::__verify_elf.
  pv_retval_t (*verify_elf)(Elf*) = nullptr;
  decltype(&pv_sass_read_opcode_key) read_opcode_key = nullptr;
};

// Loads the library (the path in PIVANE_LIBRARY, else the one this program was built with)
// and resolves its entry points; false after a message on standard error.
bool load_library(library_t& library);

// From the next load on, the library reports errors only (what its load-time entry reports
// while dlopen runs it is shown in full).
void set_errors_only();

}  // namespace pivane
