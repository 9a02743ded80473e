#pragma once

// The host's view of one launch of a SASS kernel. The instance itself is internal; the host
// creates it here, reaches the launch shape through PVKernel, and fills the params block,
// which the library only zeroes and copies.

#include <cstdint>

#include "common/base/export.h"

class PVKernel;
class PVKernelDef;

struct pv_kernel_cuda_params {
  uint64_t word_0 = 0;
  uint64_t word_1 = 0;
  uint64_t word_2 = 0;
  uint32_t word_3 = 0;
};

class PV_EXPORT PVKernelExt_CUDA {
 public:
  virtual ~PVKernelExt_CUDA();
  virtual pv_kernel_cuda_params* params() = 0;
  virtual const pv_kernel_cuda_params* params() const = 0;

  // A new instance for def, owned by the caller (deleted through this interface). A def that
  // is null or not a SASS kernel definition gives an instance without definition.
  static PVKernelExt_CUDA* create(PVKernelDef* def);
  // The interface of a CUDA kernel instance; null for null or any other kernel.
  static PVKernelExt_CUDA* get_ext_ptr(PVKernel* kernel);
  // The kernel instance that carries this interface.
  PVKernel* get_base_ptr();
};
