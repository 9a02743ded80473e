#pragma once

// The host's view of a PTX kernel definition. The definition itself is internal; the host
// reaches it through this interface, the virtual operations of PVKernelDef, and get_base_ptr.

#include <string>

#include "common/base/export.h"

class PVKernelDef;
class PVKernelDef_CUDA_PTX;

struct pv_kernel_def_ptx_params {
  // PTX ISA version of the module; selects the instruction set.
  std::string version;
};

class PV_EXPORT PVKernelDefExt_CUDA_PTX {
 public:
  virtual ~PVKernelDefExt_CUDA_PTX();
  virtual pv_kernel_def_ptx_params& params() = 0;
  virtual const pv_kernel_def_ptx_params& params() const = 0;

  // The interface of a PTX kernel definition; null for null or any other definition.
  static PVKernelDefExt_CUDA_PTX* get_ext_ptr(PVKernelDef* def);
  // The definition behind the interface; null for null.
  static PVKernelDef_CUDA_PTX* get_base_ptr(PVKernelDefExt_CUDA_PTX* ext);
};
