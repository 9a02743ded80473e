/*
 * Bridges the host's interface PVKernelExt_CUDA and the internal PVKernel_CUDA by casts, and
 * copies one launch into another.
 */
#include "fenn/cuda_impl/kernel/kernel_cuda.h"

#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

PVKernelExt_CUDA::~PVKernelExt_CUDA() = default;

PVKernelExt_CUDA* PVKernelExt_CUDA::create(PVKernelDef* def) {
  return new PVKernel_CUDA(dynamic_cast<PVKernelDef_CUDA_SASS*>(def));
}

PVKernelExt_CUDA* PVKernelExt_CUDA::get_ext_ptr(PVKernel* kernel) { return dynamic_cast<PVKernel_CUDA*>(kernel); }

// Valid only while PVKernel_CUDA is the sole class implementing this interface, since static_cast
// checks nothing at run time.
PVKernel* PVKernelExt_CUDA::get_base_ptr() { return static_cast<PVKernel_CUDA*>(this); }

PVKernel_CUDA::PVKernel_CUDA(PVKernelDef_CUDA_SASS* def) : PVKernel(def) {}

PVKernel_CUDA::~PVKernel_CUDA() = default;

void PVKernel_CUDA::assign(const PVKernel& other) {
  PVKernel::assign(other);
  // A source of another kind leaves the params block as it was.
  if (const auto* cuda = dynamic_cast<const PVKernel_CUDA*>(&other)) _params = cuda->_params;
}
