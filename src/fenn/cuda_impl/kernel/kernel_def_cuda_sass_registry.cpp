#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

std::map<std::string, PVInstructionSet_SASS*>& PVKernelDef_CUDA_SASS::get_instruction_set_map() {
  // Never destroyed: the sets it holds live as long as the process, and a map that outlives
  // every static destructor keeps them reachable for any code that runs at exit.
  static auto* map_instruction_set = new std::map<std::string, PVInstructionSet_SASS*>();
  return *map_instruction_set;
}

PVInstructionSet_SASS* PVKernelDef_CUDA_SASS::find_instruction_set(const std::string& arch) {
  const auto& map_instruction_set = get_instruction_set_map();
  auto it = map_instruction_set.find(arch);
  return it == map_instruction_set.end() ? nullptr : it->second;
}

bool PVKernelDef_CUDA_SASS::register_instruction_set(const std::string& arch, PVInstructionSet_SASS* set) {
  return get_instruction_set_map().try_emplace(arch, set).second;
}
