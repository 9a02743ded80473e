#pragma once

// Small questions about CUDA binaries and architectures, answered by static functions. The
// architecture comparisons and the list of known architectures are those of
// fenn/cuda_impl/arch/cuda_arch.h, which says how architecture texts compare.

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"
#include "fenn/cuda_impl/arch/cuda_arch.h"

// A JIT target is the CUDA driver's CUjit_target when a host has the driver's header (one that
// passes targets to the driver has it). The library builds without that header and returns the
// same 32-bit value as a number, which is returned the same way.
#if !defined(PV_BUILDING_LIBRARY) && __has_include(<cuda.h>)
#include <cuda.h>
using pv_cuda_jit_target_t = CUjit_target;
#else
using pv_cuda_jit_target_t = uint32_t;
#endif

class PV_EXPORT PVBinaryUtility_CUDA {
 public:
  enum pv_cuda_binary_t : uint8_t {
    PV_CUDA_BINARY_UNKNOWN = 0,  // none of the kinds below, or shorter than 8 bytes
    PV_CUDA_BINARY_FATBIN = 1,   // a fat binary, or the wrapper record that names one
    PV_CUDA_BINARY_CUBIN = 2,    // an ELF image that passes the common ELF check
    PV_CUDA_BINARY_PTX = 3,      // PTX text (".version" after white space and comments)
  };

  // The kind of a buffer; type is always set. 0, or the ELF check's code (9) after its report
  // when the buffer is none of the kinds. A wrapper record's address is not followed: the
  // bytes may come from a file, where it means nothing.
  static pv_retval_t get_binary_type(const uint8_t* data, uint64_t size, pv_cuda_binary_t& type);

  // Without digits_only: the whole texts are equal. With it: the leading digit runs are equal
  // as texts ("090" is not "90"), or, when either run is empty, the whole texts are equal.
  static bool is_arch_equal(std::string arch, std::string other, bool digits_only);
  // The digit runs compared as numbers; equal numbers count with digits_only, and otherwise
  // only when the whole texts are equal. A text without a leading number (or one beyond 32
  // bits) is reported and gives false.
  static bool is_arch_greater_or_equal(std::string arch, std::string other, bool digits_only);
  static bool is_arch_less_or_equal(std::string arch, std::string other, bool digits_only);
  // The digit runs compared as numbers; equal numbers give false whatever the suffixes. A text
  // without a leading number is reported and gives false.
  static bool is_arch_greater(std::string arch, std::string other);
  static bool is_arch_less(std::string arch, std::string other);

  // The path of the newest usable ptxas ($PV_PTXAS_PATH when it names an executable file),
  // searched once per process; empty when none was found.
  static const std::string& get_ptxas();

  // The CUDA driver's JIT target (a CUjit_target value) of an architecture text: the number
  // itself for "90", 0x10000 plus the number for "90a". A text that names no JIT target
  // ("103a", "sm_90", "") is reported and gives 0, which is no target.
  static pv_cuda_jit_target_t arch_str_to_jit_target(std::string arch);

  static const std::vector<pv_cuda_arch_t>& list_known_archs();
};
