#include <algorithm>

#include "common/base/report.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/binary/cubin_params.h"
#include "fenn/cuda_impl/binary/cubin_rewrite.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

pv_retval_t PVBinaryImage_CUDACubin::get_param_constant_memory_addr(std::vector<uint64_t> list_param_sizes, uint64_t start,
                                                                    std::vector<uint64_t>& list_param_constant_memory_addrs,
                                                                    uint64_t param_base) {
  if (list_param_sizes.empty()) return PV_FAILED_INVALID_INPUT;
  std::vector<uint64_t> addresses;
  uint64_t offset = start;
  for (uint64_t size : list_param_sizes) {
    if (size == 0) return PV_FAILED_INVALID_INPUT;
    const uint64_t alignment = pv_param_alignment(size);
    offset = (offset + alignment - 1) / alignment * alignment;
    addresses.push_back(param_base + offset);
    offset += size;
  }
  list_param_constant_memory_addrs.insert(list_param_constant_memory_addrs.end(), addresses.begin(), addresses.end());
  return PV_SUCCESS;
}

pv_retval_t PVBinaryImage_CUDACubin::add_argument(std::string mangled_prototype, uint32_t size) {
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, this->parse())) {
    PV_WARN("failed to parse cubin: error(%s)", pv_retval_str(retval));
    return retval;
  }
  auto found = _map_kernel_def_sass.find(mangled_prototype);
  if (found == _map_kernel_def_sass.end()) {
    PV_WARN_M("failed to add argument, no kernel with mangled prototype found: mangled_prototype(%s)",
              mangled_prototype.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  auto* def = static_cast<PVKernelDef_CUDA_SASS*>(found->second);
  pv_cubin_elf_t file;
  if (PV_CALL_FAILED(retval, file.open(_binary.data(), _binary.size()))) return retval;
  std::string subname;
  if (PV_CALL_FAILED(retval, pv_cubin_kernel_subname(mangled_prototype, subname))) return retval;
  const std::string info_name = ".nv.info." + subname;
  const std::string constant_name = ".nv.constant" + std::to_string(def->param_space_index) + "." + mangled_prototype;
  const uint8_t* info = nullptr;
  size_t info_size = 0;
  const uint8_t* constant = nullptr;
  size_t constant_size = 0;
  if (PV_CALL_FAILED(retval, file.section_bytes(info_name.c_str(), info, info_size)) ||
      PV_CALL_FAILED(retval, file.section_bytes(constant_name.c_str(), constant, constant_size))) {
    PV_WARN_M("failed to obtain the parameter sections of kernel: kernel(%s)", mangled_prototype.c_str());
    return retval;
  }
  pv_cubin_kernel_attributes attributes;
  if (PV_CALL_FAILED(retval, pv_read_kernel_nv_info(info, info_size, info_name, attributes))) return retval;
  if (!attributes.has_param_cbank) {
    // Creating the parameter-bank entries of a kernel without parameters needs the bank's
    // symbol and offset, which this file does not record for the kernel.
    PV_WARN_M("failed to add argument, kernel records no parameter bank: kernel(%s)", mangled_prototype.c_str());
    return PV_FAILED_NOT_IMPLEMENTED;
  }
  pv_cubin_param_growth growth;
  if (PV_CALL_FAILED(retval, pv_append_kernel_params(info, info_size, attributes, {size}, growth))) return retval;
  pv_cubin_section_contents contents;
  contents[info_name] = growth.section;
  std::vector<uint8_t> grown(constant, constant + constant_size);
  const size_t needed = static_cast<size_t>(attributes.param_cbank_offset) + growth.new_end;
  if (grown.size() < needed) grown.resize(needed, 0);
  contents[constant_name] = std::move(grown);
  std::vector<uint8_t> rewritten;
  if (PV_CALL_FAILED(retval, pv_rewrite_cubin_sections(_binary, contents, rewritten))) {
    PV_WARN_M("failed to write new ELF: kernel(%s)", mangled_prototype.c_str());
    return retval;
  }
  _binary = std::move(rewritten);
  // The held definition describes the new layout; the image parses the new bytes on its next
  // query and builds new definitions, leaving the old ones to their holders.
  def->list_param_sizes_reversed.insert(def->list_param_sizes_reversed.begin(), size);
  def->list_param_offsets_reversed.insert(def->list_param_offsets_reversed.begin(), growth.list_added_offsets[0]);
  def->list_param_sizes.assign(def->list_param_sizes_reversed.rbegin(), def->list_param_sizes_reversed.rend());
  __reset_parse_state();
  return PV_SUCCESS;
}
