#pragma once

// What the instrumentation needs to know of the kernel it rewrites, gathered in one place: the
// architecture text, its SASS instruction set and the number of general registers the kernel
// may hold.

#include <cstdint>
#include <string>

#include "common/base/retval.h"

class PVKernelDef;
class PVInstructionSet_SASS;

struct pv_sass_kernel_facts_t {
  std::string arch;
  PVInstructionSet_SASS* set = nullptr;
  // General registers 0 to nb_general_registers - 1 belong to the kernel's allocation.
  uint64_t nb_general_registers = 0;
};

// 9 for a definition without decoded SASS instructions, 5 when no instruction set is registered
// for its architecture.
pv_retval_t pv_sass_kernel_facts(const PVKernelDef* def, pv_sass_kernel_facts_t& out);
