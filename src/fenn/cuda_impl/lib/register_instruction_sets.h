#pragma once

// Registration of the instruction sets named by meta.json into the process-wide maps.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/retval.h"
#include "fenn/cuda_impl/assemble/load_instruction_set.h"

// Builds the SASS set of `arch` from the archive members and registers it unless the map
// already holds one for `arch` (the first set registered wins). The members are consumed.
// A non-zero code means the members did not load, after the set's own reports.
pv_retval_t __pv_register_sass_instruction_set(const std::string& arch, uint32_t instruction_size,
                                               pv_isa_member_list_t& members, const nlohmann::json& metadata);

// Loads the PTX instruction table at `path` into the set of `version`, creating and registering the
// set (with `metadata`) when the map has none. A metadata value that is not an object throws
// the JSON library's type error when the set is created.
pv_retval_t __pv_register_ptx_instruction_set(const std::string& version, const std::string& path,
                                              const nlohmann::json& metadata);
