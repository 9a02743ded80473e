#pragma once

// The PTX kernel definition. For now it carries the process-wide registry of PTX
// instruction sets, which the library entry fills at load time.

#include <map>
#include <string>

class PVInstructionSet_PTX;

class PVKernelDef_CUDA_PTX {
 public:
  // PTX version text to its instruction set. Created on first use; the sets live as long
  // as the process.
  static std::map<std::string, PVInstructionSet_PTX*>& get_instruction_set_ptx_map();
};
