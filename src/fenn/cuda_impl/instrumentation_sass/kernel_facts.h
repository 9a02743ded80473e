#pragma once

// What the instrumentation needs to know of the kernel it rewrites, read from its definition in
// one place: the architecture text, its SASS instruction set, the register count the cubin gives
// the kernel, and how far inserted code may reach past it.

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
  // General registers 0 to general_register_limit - 1 may be lent to inserted code; a register
  // at or past nb_general_registers makes the rewrite raise the kernel's register count. The
  // limit is the count itself when the count cannot be raised safely.
  uint64_t general_register_limit = 0;
};

// 9 for a definition that is not a decoded SASS kernel, 5 when no instruction set is registered
// for its architecture.
pv_retval_t pv_sass_kernel_facts(const PVKernelDef* def, pv_sass_kernel_facts_t& out);

// Instructions that the instrumentation's walks over whole kernels have visited in this process.
// A kernel is walked a fixed number of times however many points are instrumented in it; tests
// read the count to see that no walk is made per point. Each walk adds what it visited.
uint64_t pv_sass_kernel_walk_steps();
void pv_sass_count_kernel_walk(uint64_t nb_instructions);
