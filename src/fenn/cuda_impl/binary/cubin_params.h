#pragma once

// Growing a kernel's parameter list in its attribute section: the layout of the added
// parameters and the rewritten section bytes. Recorded parameters keep their offsets; added
// ones follow the last recorded one, each at the natural alignment of its size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/base/retval.h"
#include "fenn/cuda_impl/binary/cubin_nv_info.h"

struct pv_cubin_param_growth {
  std::vector<uint64_t> list_added_offsets;  // in the order of the added sizes
  uint32_t old_end = 0;                     // end of the recorded parameter space
  uint32_t new_end = 0;                     // end after the added parameters
  std::vector<uint8_t> section;             // the rewritten attribute section
};

// The alignment a parameter of size bytes gets: its largest power-of-two divisor, at most 16.
uint64_t pv_param_alignment(uint64_t size);

// Where the parameters of a kernel that has none go: the constant section's symbol, the offset
// of the parameter space in the bank and the bank bits of the parameter entries.
struct pv_cubin_param_bank {
  uint32_t symbol = 0;
  uint16_t offset = 0;
  uint8_t cbank = 0;
};

// Appends parameters of the given sizes (each at least 1) to the attribute section of a kernel
// whose recorded parameters are described by attributes. New parameter entries (bank and space
// index of the recorded ones) go before the first recorded parameter entry, the last added
// first; the parameter-space size entries take the new end. A kernel that records no parameter
// bank gets both size entries, placed at created_bank, with its parameters from offset 0 (9
// when created_bank is null). 9 after a warning for a size of 0, a space that would pass 16
// bits, or a damaged section.
pv_retval_t pv_append_kernel_params(const uint8_t* data, size_t size, const pv_cubin_kernel_attributes& attributes,
                                    const std::vector<uint32_t>& added_sizes, pv_cubin_param_growth& out,
                                    const pv_cubin_param_bank* created_bank = nullptr);
