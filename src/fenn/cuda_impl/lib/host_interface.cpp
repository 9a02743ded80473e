#include "fenn/cuda_impl/lib/host_interface.h"

#include "common/base/report.h"
#include "common/binary/binary_image.h"
#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/binary/binary_image_ptx.h"
#include "fenn/cuda_impl/driver/cuda_api.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_factory.h"
#include "fenn/cuda_impl/kernel/kernel_cuda_ext.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

pv_retval_t find_fatbin_section(const uint8_t* file, size_t size, pv_binary_image_fatbin_span& section) {
  pv_cubin_elf_t elf;
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, elf.open(file, size))) return retval;
  const uint8_t* data = nullptr;
  size_t data_size = 0;
  if ((retval = elf.section_bytes(".nv_fatbin", data, data_size)) != PV_SUCCESS) return retval;
  // The section's bytes lie within the file (the open checked every section's extent).
  section.offset = data == nullptr ? 0 : static_cast<uint64_t>(data - file);
  section.size = data_size;
  return PV_SUCCESS;
}

// The definition numbers lines within the kernel's body; the image knows where each body line
// lies in the module.
uint64_t ptx_statement_line(PVBinaryImageExt_CUDAPTX* image, const std::string& kernel, PVKernelDef* def,
                            uint64_t pc) {
  PVKernelDef_CUDA_PTX* ptx = PVKernelDefExt_CUDA_PTX::get_base_ptr(PVKernelDefExt_CUDA_PTX::get_ext_ptr(def));
  if (image == nullptr || ptx == nullptr) return 0;
  auto lines = ptx->map_pc_to_lines.find(pc);
  if (lines == ptx->map_pc_to_lines.end() || lines->second.empty()) return 0;
  const auto& module_lines = static_cast<PVBinaryImage_CUDAPTX*>(image)->map_kernel_lines;
  auto body = module_lines.find(kernel);
  uint64_t local = lines->second.front();
  if (body == module_lines.end() || local == 0 || local > body->second.size()) return 0;
  return body->second[local - 1].first;
}

}  // namespace

extern "C" const pv_host_interface_t* pv_host_interface() {
  static const pv_host_interface_t table = {
      &PVBinaryImageExt_CUDACubin::create,
      [](PVBinaryImageExt_CUDACubin* image) { return image->get_base_ptr(); },
      &PVBinaryImageExt_CUDACubin::get_ext_ptr,
      &PVBinaryImageExt_CUDAFatbin::create,
      [](PVBinaryImageExt_CUDAFatbin* image) { return image->get_base_ptr(); },
      &PVBinaryImageExt_CUDAFatbin::list_fatbins,
      &find_fatbin_section,
      &PVBinaryImageExt_CUDAPTX::create,
      [](PVBinaryImageExt_CUDAPTX* image) { return image->get_base_ptr(); },
      &PVKernelDefExt_CUDA_PTX::get_ext_ptr,
      &PVKernelDefExt_CUDA_PTX::get_base_ptr,
      &ptx_statement_line,
      &PVKernelDef_CUDA_SASS::get_instruction_set_map,
      &pv_report_set_max_level,
      &PVKernelDefExt_CUDA_SASS::get_ext_ptr,
      &PVKernelExt_CUDA::create,
      [](PVKernelExt_CUDA* kernel) { return kernel->get_base_ptr(); },
      &PVInstrumentCxtFactory::instance,
      &PVCudaApi::install,
  };
  return &table;
}
