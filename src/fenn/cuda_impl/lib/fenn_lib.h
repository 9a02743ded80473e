#pragma once

// The library's own entry: finds the instruction-set directory, reads its meta.json and
// registers the SASS and PTX instruction sets it lists. It runs once while the library is
// loaded, and the host may call it again.

#include <string>

#include "common/base/export.h"

// Runs the load sequence; every failure throws PVException in the load-failure form.
PV_EXPORT void fenn_lib_loaded();

// "assets/cuda" beside the file of the loaded library, or "/usr/share/pivane/cuda" when the
// library's file cannot be found.
std::string get_instruction_set_directory();

// The instruction-set directory for a library file as the dynamic loader recorded it
// (null when unknown).
std::string __pv_instruction_set_directory_of(const char* library_file);

// True for the compilers, build tools, shells and common commands in which the library stays inert.
bool __pv_is_tool_process(const std::string& process_name);

// The load sequence over `directory`: nothing in a tool process, otherwise meta.json and
// every instruction set it lists.
void __pv_run_load_sequence(const std::string& directory);

// Why the last load sequence registered no instruction set for the architecture text `arch`
// ("90a", "9.0"): the file that failed to load and why, or that the load stopped at an earlier
// failure. Empty when that load did not fail for `arch`.
std::string __pv_instruction_set_load_failure(const std::string& arch);
