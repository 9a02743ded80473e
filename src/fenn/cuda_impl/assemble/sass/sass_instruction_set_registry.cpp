#include "fenn/cuda_impl/assemble/sass/sass_instruction_set_registry.h"

std::map<std::string, PVInstructionSet_SASS*>& pv_sass_instruction_set_map() {
  // Never destroyed: the sets it holds live as long as the process, and a map that outlives
  // every static destructor keeps them reachable for any code that runs at exit.
  static auto* map_instruction_set = new std::map<std::string, PVInstructionSet_SASS*>();
  return *map_instruction_set;
}

PVInstructionSet_SASS* pv_sass_find_instruction_set(const std::string& arch) {
  const auto& map_instruction_set = pv_sass_instruction_set_map();
  auto it = map_instruction_set.find(arch);
  return it == map_instruction_set.end() ? nullptr : it->second;
}

bool pv_sass_register_instruction_set(const std::string& arch, PVInstructionSet_SASS* set) {
  return pv_sass_instruction_set_map().try_emplace(arch, set).second;
}
