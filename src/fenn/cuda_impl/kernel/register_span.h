#pragma once

// Registers that one register operand of a decoded SASS instruction covers. A 64-bit value
// lives in an aligned pair, a vector or a matrix fragment in consecutive registers, and the word
// names only the first. The decoder adds the covered registers of the forms whose description
// marks their width through a size operand (the "sz" size control, 64-bit addresses); the rules
// here cover the rest: the width follows from the class (FP64 arithmetic, wide multiply-adds,
// return and call addresses, a BRX's offset, the pc LEPC writes) or from the labels of its opcode modifiers (the access size of loads, stores
// and atomics, the 64-bit CS2R, the shapes and types of matrix instructions).

#include <cstdint>
#include <string>

class PVInstruction;
class PVInstructionDef;
class PVOperand_SASS;

// How many consecutive registers, the named one included, the operand operand_name of the
// instruction covers: 1 unless its class or its modifiers fix a wider value.
uint64_t pv_sass_register_span(const PVInstruction* instruction, const std::string& operand_name);

// Whether an operand of an instruction of this class can cover more than one register: when
// not, pv_sass_register_span gives 1 for every operand of every such instruction, whatever its
// modifiers.
bool pv_sass_class_has_register_spans(const PVInstructionDef* def);

// Whether the address register of the instruction's memory operand `address` is a 64-bit pair:
// global and generic accesses with the .E modifier, unless the description marks the register
// as a 32-bit address (.U32).
bool pv_sass_address_is_64bit(const PVInstruction* instruction, const PVOperand_SASS* address);
