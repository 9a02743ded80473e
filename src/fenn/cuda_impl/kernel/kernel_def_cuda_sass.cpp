#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

#include "common/model/instruction.h"

PVKernelDefExt_CUDA_SASS::~PVKernelDefExt_CUDA_SASS() = default;

PVKernelDefExt_CUDA_SASS* PVKernelDefExt_CUDA_SASS::get_ext_ptr(PVKernelDef* def) {
  return dynamic_cast<PVKernelDef_CUDA_SASS*>(def);
}

PVKernelDef* PVKernelDefExt_CUDA_SASS::get_base_ptr(PVKernelDefExt_CUDA_SASS* ext) {
  return dynamic_cast<PVKernelDef_CUDA_SASS*>(ext);
}

PVKernelDef_CUDA_SASS::PVKernelDef_CUDA_SASS() = default;

PVKernelDef_CUDA_SASS::~PVKernelDef_CUDA_SASS() { __release_instructions(); }

void PVKernelDef_CUDA_SASS::__release_instructions() {
  for (PVInstruction* instruction : list_instructions) delete instruction;
  list_instructions.clear();
  map_pc_instruction.clear();
}

PVInstructionSet_SASS* PVKernelDef_CUDA_SASS::instruction_set() const {
  return find_instruction_set(_params.arch_version);
}

namespace {

std::map<PVKernelDef::line_key_t, PVKernelDef::pv_dwarf_line_metadata> copy_line_metadata(
    const std::map<PVKernelDef::line_key_t, PVKernelDef::pv_dwarf_line_metadata*>& records) {
  std::map<PVKernelDef::line_key_t, PVKernelDef::pv_dwarf_line_metadata> copy;
  for (const auto& [key, record] : records) {
    if (record != nullptr) copy.emplace(key, *record);
  }
  return copy;
}

}  // namespace

const std::set<std::string>& PVKernelDef_CUDA_SASS::set_filepaths() const { return PVKernelDef::set_filepaths; }

const std::map<uint64_t, PVKernelDef::line_key_t>& PVKernelDef_CUDA_SASS::map_address_to_line() const {
  return PVKernelDef::map_address_to_line;
}

const std::map<PVKernelDef::line_key_t, std::vector<uint64_t>>& PVKernelDef_CUDA_SASS::map_line_to_addresses() const {
  return PVKernelDef::map_line_to_addresses;
}

std::map<PVKernelDef::line_key_t, PVKernelDef::pv_dwarf_line_metadata> PVKernelDef_CUDA_SASS::map_line_metadata()
    const {
  return copy_line_metadata(PVKernelDef::map_line_metadata);
}

const std::set<std::string>& PVKernelDef_CUDA_SASS::set_ptx_filepaths() const {
  return PVKernelDef::set_ptx_filepaths;
}

const std::map<uint64_t, PVKernelDef::line_key_t>& PVKernelDef_CUDA_SASS::map_address_to_ptx_line() const {
  return PVKernelDef::map_address_to_ptx_line;
}

const std::map<PVKernelDef::line_key_t, std::vector<uint64_t>>& PVKernelDef_CUDA_SASS::map_ptx_line_to_addresses()
    const {
  return PVKernelDef::map_ptx_line_to_addresses;
}

std::map<PVKernelDef::line_key_t, PVKernelDef::pv_dwarf_line_metadata> PVKernelDef_CUDA_SASS::map_ptx_line_metadata()
    const {
  return copy_line_metadata(PVKernelDef::map_ptx_line_metadata);
}
