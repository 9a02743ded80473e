#pragma once

// How a decoded SASS instruction moves control: its guard, its kind of transfer and its
// pc-relative target. The graph builder and the analyses read instructions through this.

#include <cstdint>
#include <vector>

class PVInstruction;

enum class pv_sass_guard_t : int8_t { never = -1, conditional = 0, always = 1 };

enum class pv_sass_transfer_t : uint8_t {
  none,
  branch,    // BRA, BRA.DIV: to a pc-relative target
  exit,      // EXIT
  call,      // CALL.REL: to a pc-relative callee, back to the next instruction
  ret,       // RET: back to the instruction after a call
  indirect,  // BRX, JMX, JMP: targets unknown here
  // CALL.ABS (a relocated address) or a CALL through a register: the callee is unknown here,
  // and control comes back to the next instruction
  call_unknown,
};

// The guard from "Pg", "Pp", "UPg", "UPp": always without a predicate or with PT, never with
// negated PT, conditional otherwise.
pv_sass_guard_t pv_sass_guard_of(const PVInstruction* instruction);

// Whether a transfer is taken whenever the instruction runs: its guard, made conditional by a
// branch's own condition (BRA.DIV and BRA.CONV test the warp's convergence, BRA.U a uniform
// predicate), so that such a branch keeps the edge to the instruction after it.
pv_sass_guard_t pv_sass_taken_of(const PVInstruction* instruction);

pv_sass_transfer_t pv_sass_transfer_of(const PVInstruction* instruction);

// Where control may go after an instruction of a kind whose transfer is taken as pv_sass_taken_of
// says: the rule the graph gives its edges by. It may leave for somewhere other than the next
// instruction when it is a transfer that comes not back to the next instruction (every kind but
// call_unknown) and may be taken; it may go on to the next instruction when it is no such
// transfer or may not be taken.
bool pv_sass_may_leave(pv_sass_transfer_t kind, pv_sass_guard_t taken);
bool pv_sass_may_fall_through(pv_sass_transfer_t kind, pv_sass_guard_t taken);
// The same for one instruction (false and true for a null one).
bool pv_sass_may_leave(const PVInstruction* instruction);
// The transfer of each instruction of a list (none for a null one), reading the name of each
// definition once: a kernel holds tens of thousands of instructions of a few hundred definitions.
std::vector<pv_sass_transfer_t> pv_sass_transfers_of(const std::vector<PVInstruction*>& list);

// Whether the instruction is a BRX through a general register: nvcc's jump through a table,
// whose targets the cubin lists (cubin_jump_tables.h).
bool pv_sass_is_table_jump(const PVInstruction* instruction);

// The target of a branch or call at pc: pc + instruction size + the offset the description
// keeps in "sImm" (or, for BRA.DIV and CALL, in "Sa"). False when the instruction has no such
// offset with a value.
bool pv_sass_branch_target(const PVInstruction* instruction, uint64_t pc, uint64_t instruction_size,
                           uint64_t& target);
