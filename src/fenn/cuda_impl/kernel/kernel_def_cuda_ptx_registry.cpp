#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"

std::map<std::string, PVInstructionSet_PTX*>& PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map() {
  // Never destroyed: the sets it holds live as long as the process, and a map that outlives
  // every static destructor keeps them reachable for any code that runs at exit.
  static auto* map_instruction_set_ptx = new std::map<std::string, PVInstructionSet_PTX*>();
  return *map_instruction_set_ptx;
}
