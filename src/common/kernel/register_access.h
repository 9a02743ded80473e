#pragma once

// How one instruction reads and kills the registers of one class: the single rule behind the
// blocks' define/use records and the register liveness. All reads of an instruction come before
// its writes. An "r" or "rw" operand reads its register. A "w" or "rw" operand kills it when the
// instruction runs unguarded, and reads it when the guard "Pg" may keep the old value. An
// instruction whose guard is the negated always-true predicate (!PT) never runs and touches
// nothing. The ids that the instruction's definition calls valueless (valueless_register_id: the
// zero registers and the always-true predicates of its architecture) are neither read nor killed.

#include <cstdint>
#include <string>
#include <vector>

class PVInstruction;

// Replaces use and define with the registers of reg_class that the instruction reads (a guarded
// write included) and kills; a register may be in both, and a list may repeat one.
void pv_register_use_define(const PVInstruction& instruction, const std::string& reg_class,
                            std::vector<uint64_t>& use, std::vector<uint64_t>& define);
