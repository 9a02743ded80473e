/*
 * Gives an architecture's instruction size in bytes from its registered set, or 0 when none is
 * registered.
 */
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set_registry.h"

size_t pv_sass_instruction_size(const std::string& arch) {
  const PVInstructionSet_SASS* set = pv_sass_find_instruction_set(arch);
  return set != nullptr ? set->instruction_size : 0;
}
