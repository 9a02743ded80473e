#pragma once

// What an instruction's live sets (map_register_set_IN, map_register_set_OUT, filled by the
// register liveness) say, in the forms the analyses ask for.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class PVInstruction;

// The registers of reg_class live when the instruction starts (after: once it has completed),
// ascending. False when the instruction holds no set of the class.
bool pv_instruction_live_registers(const PVInstruction* instruction, const std::string& reg_class, bool after,
                                   std::vector<uint64_t>& out);
// Whether one register is live there; nothing when the instruction holds no set of the class.
std::optional<bool> pv_instruction_register_live(const PVInstruction* instruction, const std::string& reg_class,
                                                 bool after, uint64_t reg);
