#pragma once

// Where the returns of a kernel's graph go back to.
//
// A call whose target the graph holds enters a device function there: the function is the code
// that control reaches from the target without following a call into its callee (a call goes on
// at its return site instead). A return goes back to the return site of every call whose target
// reaches it. So functions that share code or fall into one another share the returns they
// reach, a nested callee returns into the code of its caller, and a recursive call into its own
// function.
//
// Calls whose callee the graph cannot see (through a register, to an absolute address, or to a
// target outside the text) may enter any function: every return may go back to their return
// sites. A return that no seen target reaches, or that the kernel's own entry reaches without a
// call, cannot be tied to its callers: it goes back to every return site.

#include <cstdint>
#include <vector>

class PVBasicBlock;
class PVCFG;

inline constexpr uint64_t kPvSassUnseenCallee = UINT64_MAX;

// A call that may run: its pc (its return site is the next instruction) and the pc of its callee,
// kPvSassUnseenCallee when the graph cannot see it.
struct pv_sass_call_t {
  uint64_t pc;
  uint64_t target;
};

// Adds the edges from every return (their pcs in returns) to the return sites it may go back to,
// by the rule above. block_of gives the block of each instruction index. The blocks hold every
// other edge already, and each call ends its block.
void pv_sass_add_return_edges(PVCFG& cfg, const std::vector<PVBasicBlock*>& block_of, uint64_t instruction_size,
                              const std::vector<pv_sass_call_t>& calls, const std::vector<uint64_t>& returns);
