#pragma once

// What the instructions of a graph's blocks read and kill of one register class, instruction
// after instruction in block order, as bit numbers over the class's distinct registers: the input
// of the liveness, and what the registers live at each instruction are made from when they are
// asked for. The rule per instruction is the one of register_access.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class PVBasicBlock;
class PVInstruction;

// Registers that instructions read beyond their operands, by instruction: what the callee of a
// call that the graph cannot follow may read.
using pv_implied_reads_t = std::unordered_map<const PVInstruction*, std::vector<uint64_t>>;

struct pv_register_accesses_t {
  static constexpr size_t kWordBits = 64;

  // The class's registers, ascending: bit b of a row stands for ids[b].
  std::vector<uint64_t> ids;
  // Words of a row of bits.
  size_t words = 0;
  // The first instruction slot of each block, and the end.
  std::vector<size_t> block_begin;
  // The first entry of each slot, and the end.
  std::vector<size_t> slot_begin;
  // A read or a kill of one bit: the bit number times two, plus one for a kill.
  std::vector<uint64_t> entries;

  static bool is_kill(uint64_t entry) { return (entry & 1) != 0; }
  static size_t bit_of(uint64_t entry) { return static_cast<size_t>(entry >> 1); }

  // live := (live - kills) | reads of one slot: from what is live after its instruction to what
  // is live before it.
  void step_back(size_t slot, uint64_t* live) const;
  // Sets the bits the slot kills.
  void add_kills(size_t slot, uint64_t* row) const;
};

// The accesses of reg_class by the instructions of blocks (none null); an instruction listed in
// implied_reads also reads the registers listed for it.
void pv_collect_register_accesses(const std::vector<PVBasicBlock*>& blocks, const std::string& reg_class,
                                  const pv_implied_reads_t* implied_reads, pv_register_accesses_t& out);
