/*
 * Sets up a launch record as a single thread, with every dimension 1 and both host values 0, and
 * copies one record over another; the copy shares the definition pointer, which is not deleted
 * here.
 */
#include "common/kernel/kernel.h"

PVKernel::PVKernel(PVKernelDef* def)
    : grid_dim_x(1),
      grid_dim_y(1),
      grid_dim_z(1),
      block_dim_x(1),
      block_dim_y(1),
      block_dim_z(1),
      launch_value(0),
      launch_handle(0),
      _def(def) {}

PVKernel::~PVKernel() = default;

void PVKernel::assign(const PVKernel& other) {
  grid_dim_x = other.grid_dim_x;
  grid_dim_y = other.grid_dim_y;
  grid_dim_z = other.grid_dim_z;
  block_dim_x = other.block_dim_x;
  block_dim_y = other.block_dim_y;
  block_dim_z = other.block_dim_z;
  launch_value = other.launch_value;
  launch_handle = other.launch_handle;
  _def = other._def;
}
