#pragma once

// The general registers a warp holds at each point of a kernel that changes its register count.
//
// A register-budget switch (setmaxnreg; USETMAXREG in SASS) sets the number of general
// registers of the warps that run it. Lowering the count hands R(count) and up back to the
// SM's pool at the switch: what they held is gone, and warps of another role may take them.
// Raising it keeps the registers below the old count. Which count is in force depends on the
// path, so each point gets the smallest count that a switch on some path from the kernel's entry
// sets; below it a register is the warp's own on every path. A raise never lifts the bound.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class PVBasicBlock;
class PVInstruction;

// The count a register-budget switch sets: its operand "Sb", 0 when it has none (a count held
// in a register is not known, and 0 keeps nothing). None for any other instruction.
std::optional<uint64_t> pv_register_budget_switch(const PVInstruction* instruction);

class pv_register_budget_t {
 public:
  // The blocks of a kernel's graph, the entry first.
  explicit pv_register_budget_t(const std::vector<PVBasicBlock*>& blocks);

  // General registers below the result are the warp's own on every path when the instruction at
  // index of the block starts, or at the block's end for its instruction count. 255 (RZ, so
  // every register) where no switch comes before.
  uint64_t at(const PVBasicBlock* block, uint64_t index) const;

 private:
  struct block_budget_t {
    uint64_t in;                                          // at the block's start
    std::vector<std::pair<uint64_t, uint64_t>> switches;  // (index, count), ascending
  };
  std::map<const PVBasicBlock*, block_budget_t> _blocks;
};
