#pragma once

// One launch of a SASS kernel: the launch shape of PVKernel, the SASS kernel definition it runs
// (not owned), and the host's params block.

#include "common/kernel/kernel.h"
#include "fenn/cuda_impl/kernel/kernel_cuda_ext.h"

class PVKernelDef_CUDA_SASS;

class PVKernel_CUDA : public PVKernel, public PVKernelExt_CUDA {
 public:
  // A null def is kept as null.
  explicit PVKernel_CUDA(PVKernelDef_CUDA_SASS* def);
  ~PVKernel_CUDA() override;

  // Copies the launch shape and the definition pointer; the params block too when other is a
  // CUDA kernel instance.
  void assign(const PVKernel& other) override;

  pv_kernel_cuda_params* params() override { return &_params; }
  const pv_kernel_cuda_params* params() const override { return &_params; }

 private:
  pv_kernel_cuda_params _params;
};
