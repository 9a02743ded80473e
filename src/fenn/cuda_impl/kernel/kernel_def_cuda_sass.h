#pragma once

// The SASS kernel definition. Its class holds the process-wide registry of SASS instruction
// sets, one per architecture text ("90", "90a", ...). Only the library entry registers; every
// other user looks up, and a lookup never creates an entry.

#include <map>
#include <string>

#include "common/base/export.h"

class PVInstructionSet_SASS;

class PVKernelDef_CUDA_SASS {
 public:
  // Built on first use (thread-safe), filled at start-up and only read afterwards. The map and
  // the sets it points to live for the whole process.
  // Exported so that a loader of the shared object (the pivane command) reads the sets that the
  // load-time entry registered; the class itself stays internal.
  PV_EXPORT static std::map<std::string, PVInstructionSet_SASS*>& get_instruction_set_map();

  // The set registered for an architecture, or null.
  static PVInstructionSet_SASS* find_instruction_set(const std::string& arch);
  // Registers a set when its architecture has none; false (and the map unchanged) otherwise,
  // in which case the caller keeps ownership of set.
  static bool register_instruction_set(const std::string& arch, PVInstructionSet_SASS* set);
};
