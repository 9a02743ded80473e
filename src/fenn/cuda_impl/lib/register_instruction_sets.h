#pragma once

// Registration of the instruction sets named by meta.json into the process-wide maps.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/retval.h"
#include "fenn/cuda_impl/assemble/load_instruction_set.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"

class PVInstructionSet_SASS;

// Builds the SASS set of `arch` from the archive members and registers it unless the map
// already holds one for `arch` (the first set registered wins). The members are consumed.
// A non-zero code means the members did not load, after the set's own reports. `registered`,
// when given, receives the new set when the map took it, else null.
pv_retval_t __pv_register_sass_instruction_set(const std::string& arch, uint32_t instruction_size,
                                               pv_isa_member_list_t& members, const nlohmann::json& metadata,
                                               PVInstructionSet_SASS** registered = nullptr);

// Registers a set already loaded from the same archive contents under another architecture
// text, unless the map already holds one for `arch`. The two names then share the set: the
// map never releases its sets, so sharing needs no owner of its own.
void __pv_register_sass_instruction_set_alias(const std::string& arch, PVInstructionSet_SASS* set);

// Files the PTX instruction table at `path` into the set of `version`, creating and registering
// the set (with `metadata`) when the map has none. A table whose SHA-256 digest `sha256` matches
// is parsed by the set's first decode, and `on_failure` runs, after the loader's reports, when it
// fails then; a table given without a digest is loaded now. A non-zero code means the table
// failed now (a digest that differs, a path that is no regular file, a table that does not load),
// after the loader's reports. A metadata value that is not an object throws the JSON library's
// type error when the set is created.
pv_retval_t __pv_register_ptx_instruction_set(const std::string& version, const std::string& path,
                                              const std::string& sha256, const nlohmann::json& metadata,
                                              PVInstructionSet_PTX::table_failure_handler_t on_failure);
