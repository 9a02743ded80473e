/*
 * These static members forward to free functions of the instruction set registry, so the map that
 * callers get by reference is the registry's and this class keeps none itself.
 */
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set_registry.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

std::map<std::string, PVInstructionSet_SASS*>& PVKernelDef_CUDA_SASS::get_instruction_set_map() {
  return pv_sass_instruction_set_map();
}

PVInstructionSet_SASS* PVKernelDef_CUDA_SASS::find_instruction_set(const std::string& arch) {
  return pv_sass_find_instruction_set(arch);
}

bool PVKernelDef_CUDA_SASS::register_instruction_set(const std::string& arch, PVInstructionSet_SASS* set) {
  return pv_sass_register_instruction_set(arch, set);
}
