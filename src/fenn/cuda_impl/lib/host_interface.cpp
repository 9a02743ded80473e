#include "fenn/cuda_impl/lib/host_interface.h"

#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"
#include "fenn/cuda_impl/binary/binary_image_ptx_ext.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx_ext.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

extern "C" const pv_host_interface_t* pv_host_interface() {
  static const pv_host_interface_t table = {
      &PVBinaryImageExt_CUDACubin::create,
      [](PVBinaryImageExt_CUDACubin* image) { return image->get_base_ptr(); },
      &PVBinaryImageExt_CUDAPTX::create,
      [](PVBinaryImageExt_CUDAPTX* image) { return image->get_base_ptr(); },
      &PVKernelDefExt_CUDA_PTX::get_ext_ptr,
      &PVKernelDefExt_CUDA_PTX::get_base_ptr,
      &PVKernelDef_CUDA_SASS::get_instruction_set_map,
      &pv_report_set_max_level,
  };
  return &table;
}
