#include "fenn/cuda_impl/assemble/sass/sass_instruction_set_registry.h"

// The cubin fuzz targets link no instruction set; every architecture the library ships encodes
// its instructions in 16 bytes, so the readers check text sections against that.
size_t pv_sass_instruction_size(const std::string&) { return 16; }
