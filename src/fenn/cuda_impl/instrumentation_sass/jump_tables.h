#pragma once

// Which words of constant bank 2 each BRX of a kernel goes through, as far as its code proves it.
//
// nvcc's jump through a table loads the table's word for the case with LDC Rn, c[0x2][Rm+offset],
// sign-extends it into Rn+1 and branches with BRX Rn -next_pc, so that the word is the target
// itself; the cubin lists the targets of each BRX (cubin_jump_tables.h). Here a BRX is taken as
// one the rewrite can move only when all of that holds: its targets are listed and lie on
// instructions of the kernel, its immediate is minus its next pc, and the last instruction of
// its block before it that writes Rn is an unconditional 32-bit LDC of bank 2 at a constant
// offset (plus an index register). The words at that offset are compared with the listed
// targets by the rewrite, which knows where a relocated offset points.

#include <cstdint>
#include <string>
#include <vector>

class PVKernelDef_CUDA_SASS;

struct pv_jump_table_t {
  uint64_t branch = 0;       // origin index of the BRX
  uint64_t load = 0;         // origin index of the LDC that loads its word
  uint64_t load_offset = 0;  // the LDC's constant offset
  const std::vector<uint64_t>* targets = nullptr;  // the listed targets, byte offsets in the text
};

// Every BRX of def (decoded, its graph built) with its table, in pc order. False with the origin
// index of the first BRX that cannot be told with certainty and why, in words that follow
// "BRX at pc ...".
bool pv_find_jump_tables(const PVKernelDef_CUDA_SASS& def, uint64_t instruction_size,
                         std::vector<pv_jump_table_t>& out, uint64_t& failed, std::string& why);
