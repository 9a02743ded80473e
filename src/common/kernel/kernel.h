#pragma once

#include <cstdint>

#include "common/base/export.h"

class PVKernelDef;

// One launch of a kernel: its grid and block shape, two launch values that the host sets, and
// the definition it runs (not owned).
class PV_EXPORT PVKernel {
 public:
  explicit PVKernel(PVKernelDef* def);
  virtual ~PVKernel();

  // Copies the launch shape, both launch values and the definition pointer.
  virtual void assign(const PVKernel& other);

  PVKernelDef* get_def() const { return _def; }

  // Launch shape; only the product (the thread count) is read inside the library.
  uint32_t grid_dim_x;
  uint32_t grid_dim_y;
  uint32_t grid_dim_z;
  uint32_t block_dim_x;
  uint32_t block_dim_y;
  uint32_t block_dim_z;
  // Host values, stored and copied only.
  uint32_t launch_value;
  uintptr_t launch_handle;
  PVKernelDef* _def;
};
