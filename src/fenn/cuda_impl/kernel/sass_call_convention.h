#pragma once

// What the callee of a call that the graph cannot follow (CALL.ABS to a relocated address, a
// CALL through a register) may do to the caller's registers, so that the liveness stays sound
// without it.
//
// nvcc's device functions that are called by address follow one calling convention, read off
// the code that nvcc makes (with the CUDA 13 and the 11.8 ptxas, at -O3 and -G: calls through
// tables of function pointers, and -G's calls of every device function by relocation):
// - R1 is the stack pointer; the arguments are in R4 to R15 (further ones in the caller's frame,
//   stored through R1), the result comes back in R4 (R4:R5 and on for wider ones);
// - the caller sets the return address in R20:R21 right before the call (MOV R20, ... and a
//   zero R21 by MOV, IMAD.MOV or HFMA2.MMA, a 64-bit relocation pair, or LEPC R20, which
//   writes the pair), and RET reads it there;
// - R2, R16 to R19, R22 to R31, and four of every eight from R36 on (R36-R39, R44-R47, ...) keep
//   their values across the call: a callee that uses one stores it below the stack pointer
//   first and loads it back before its RET; the others are the callee's scratch;
// - no uniform register carries a value into a callee (each starts by loading what it needs;
//   UR36 and up are kept across the call as R36 and up are).
// The reference disassembler reads a call so as well, and also counts R0 as read by it.
//
// So a callee may read R0, R1, R4 to R15, R20 and R21, and no uniform register: these are live
// before the call. What it may write is at most the scratch registers; the liveness kills
// nothing at the call (a value live after it was live before it), so what it writes is never
// taken as free across it. Whether the block sets R20 and R21 is read from the registers its
// instructions kill, whatever instructions they are. A call whose block does not shows no sign
// of the convention: nothing bounds its callee, and every general register of the kernel's
// allocation (and every one its text names) and every uniform register is taken as read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/kernel/register_accesses.h"

class PVKernelDef_CUDA_SASS;

// R1, the stack pointer: a callee, and the kernel's own local memory accesses, read it even where
// the kernel's text does not.
inline constexpr uint64_t kPvSassStackPointer = 1;

// The positions in def's instruction list of the calls that the graph cannot follow and that may
// run (their guard is not negated PT), ascending.
std::vector<size_t> pv_sass_unknown_calls(const PVKernelDef_CUDA_SASS& def);

// The registers of reg_class that a callee may read by the convention, ascending: R0, R1, R4 to
// R15, R20 and R21 of "general", none of any other class. They are what a caller may hold live
// for a callee, and so what is live into a device function that the graph enters from no edge.
std::vector<uint64_t> pv_sass_convention_reads(const std::string& reg_class);

// Adds, for each of those calls (the positions pv_sass_unknown_calls gives), the registers of
// reg_class ("general" or "uniform_general") that its callee may read, as above.
void pv_sass_unknown_call_reads(const PVKernelDef_CUDA_SASS& def, const std::vector<size_t>& calls,
                                const std::string& reg_class, pv_implied_reads_t& out);

// Whether a callee must keep register id of reg_class for its caller: R1, R2, R16 to R19, R22
// to R31, R36-R39, R44-R47, ... and UR36 and up. Code that only such calls reach may use the
// others as scratch, whatever its caller holds there.
bool pv_sass_callee_keeps(const std::string& reg_class, uint64_t id);

// Whether the instruction is a call whose callee the graph cannot follow.
bool pv_sass_is_unknown_call(const PVInstruction* instruction);
