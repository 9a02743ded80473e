#pragma once

// Whether every call of a kernel still returns to its return site and reaches its callee once
// code is inserted, and what the re-targeting must move for that.
//
// A call returns through the address its caller puts in R20:R21 before it:
// - a relative call (CALL.REL, to an offset or through a register) returns by RET.REL to the
//   kernel's start plus R20 (R0 for the kernel's own slow-path subroutines), which a MOV of the
//   return site's offset sets: that MOV moves with the code;
// - an absolute call (CALL.ABS) returns to the absolute address that LEPC R20 sets (an offset
//   from the instruction after it, re-targeted like a branch) or that a MOV pair takes from a
//   relocation against a symbol of the text (which the cubin rewrite moves).
// A callee is reached through a pc-relative offset (re-targeted), a relocation (moved by the
// rewrite with the symbol it names), or, for a relative call through a register, an offset that
// the kernel loads from its own function table in constant bank 2 (moved by the rewrite).
// Anything else (a return address or callee offset computed some other way) cannot be proven
// to land, and the kernel is refused naming the call.

#include <cstdint>
#include <string>
#include <vector>

class PVInstruction;

// A return address to move: the MOV at origin index mov sets the offset of origin index site,
// in its immediate operand.
struct pv_return_address_t {
  uint64_t mov;
  uint64_t site;
  std::string operand;
};

// Fills moves with the MOVs of relative calls' return addresses. False, with the index of the
// call (or return) that cannot be proven to land and why, in words that follow its name.
bool pv_prove_call_landings(const std::vector<PVInstruction*>& origin, uint64_t instruction_size,
                            std::vector<pv_return_address_t>& moves, uint64_t& failed, std::string& why);
