#pragma once

// The process-wide registry of SASS instruction sets, one per architecture text ("90", "90a",
// ...). Only the library entry registers; every other user looks up, and a lookup never creates
// an entry. The SASS kernel definition hands the same map to the host; it lives here so that the
// decoder and encoder reach it without the kernel layer.

#include <cstddef>
#include <map>
#include <string>

class PVInstructionSet_SASS;

// Built on first use (thread-safe), filled at start-up and only read afterwards. The map and the
// sets it points to live for the whole process.
std::map<std::string, PVInstructionSet_SASS*>& pv_sass_instruction_set_map();

// The set registered for an architecture, or null.
PVInstructionSet_SASS* pv_sass_find_instruction_set(const std::string& arch);

// The instruction size in bytes of the set registered for an architecture, 0 when none is.
// Defined apart from the map so that readers of cubin headers need not link the sets.
size_t pv_sass_instruction_size(const std::string& arch);

// Registers a set when its architecture has none; false (and the map unchanged) otherwise, in
// which case the caller keeps ownership of set.
bool pv_sass_register_instruction_set(const std::string& arch, PVInstructionSet_SASS* set);
