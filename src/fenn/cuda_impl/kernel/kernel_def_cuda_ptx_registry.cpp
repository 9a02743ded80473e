#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"

std::map<std::string, PVInstructionSet_PTX*>& PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map() {
  static std::map<std::string, PVInstructionSet_PTX*> map_instruction_set_ptx;
  return map_instruction_set_ptx;
}
