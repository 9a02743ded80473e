#pragma once

// Which words of constant bank 2 each BRX of a kernel goes through, as far as its code proves it.
//
// A BRX is taken as one the rewrite can move only when its targets are listed and lie on
// instructions of the kernel, its immediate is minus its next pc (so that each table word is a
// target itself), and the LDC of its block that loads its word is known (sass_table_load.h).
// The words at that offset are compared with the listed targets by the rewrite, which knows
// where a relocated offset points.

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
