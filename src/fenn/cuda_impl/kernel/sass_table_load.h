#pragma once

// Which LDC loads the word a BRX jumps through, as far as the code proves it.
//
// nvcc's jump through a table loads the table's word for the case with LDC Rn, c[0x2][Rm+offset],
// sign-extends it into Rn+1 and branches with BRX Rn, so that the BRX lands at the word plus its
// next pc plus its immediate. The load is taken as the table's only when the last instruction
// before the BRX (from the first instruction of its block on) that writes Rn is an unconditional
// 32-bit LDC of bank 2 at a constant offset (plus an index register); a guarded write of Rn
// before it leaves what Rn holds untold. The graph reads the table words through this rule, and
// the instrumentation moves them by it.

#include <cstdint>
#include <string>
#include <vector>

class PVInstruction;

// The constant bank in which nvcc keeps a kernel's jump tables.
inline constexpr uint64_t kPvSassJumpTableBank = 2;

struct pv_sass_table_load_t {
  uint64_t index = 0;   // the LDC's index in the list
  uint64_t offset = 0;  // its constant offset in bank 2, as its instruction word holds it
};

// The LDC that loads the word of the BRX at list[branch], looking back no further than
// list[first]. Empty when it is found; otherwise why not, in words that follow "BRX at pc ...".
std::string pv_sass_find_table_load(const std::vector<PVInstruction*>& list, uint64_t first, uint64_t branch,
                                    uint64_t instruction_size, pv_sass_table_load_t& out);

// The immediate the BRX at branch adds to its table word and its next pc; false when it has none
// that decodes.
bool pv_sass_table_jump_immediate(const PVInstruction* branch, int64_t& immediate);
