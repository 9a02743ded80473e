#pragma once

// The general registers that warpgroup matrix words (HGMMA, IGMMA, QGMMA, BGMMA: PTX's
// wgmma.mma_async) have in flight: the one home of that rule for everything that picks a free
// register (the migration planner, the instrumentation's reuse pools and extra registers).
//
// A matrix word reads its A fragment and reads and writes its accumulators while it runs, after
// it issues, and the liveness takes it as done when it issues: its A registers look dead right
// after it. Its registers stay taken until the wait that retires it: a word marked gsb0 closes
// its group (with the words before it since the last closing one), and WARPGROUP.DEPBAR.LE
// gsb0, N leaves at most the N newest closed groups running; a group not closed yet keeps
// running through every wait. The fence before a word (WARPGROUP.ARRIVE) orders the register
// accesses before it, so its registers are taken from that fence on. Its descriptors are
// uniform registers that it reads when it issues; they are not in flight.
//
// The groups follow every path of the graph; where paths join, a register is in flight when it
// is on some path, and a group counts at the newest place any path puts it (so a wait retires
// it only when it does on every path). A guarded wait may not run, and retires nothing; a
// guarded gsb0 word may close its group or not.

#include <bitset>
#include <cstdint>
#include <set>
#include <vector>

class PVInstruction;
class PVKernelDef;

class pv_matrix_in_flight_t {
 public:
  using registers_t = std::bitset<256>;

  // Whether general register reg is in flight when the instruction at index of the kernel's
  // list starts or when it ends: a register a move placed before or right after it may not write.
  bool in_flight(uint64_t index, uint64_t reg) const {
    return index < _by_index.size() && reg < 256 && _by_index[index].test(reg);
  }
  // Adds the registers in flight at any instruction from first to last (both included).
  void add_in_flight(uint64_t first, uint64_t last, std::set<uint64_t>& out) const;
  // Every register some matrix word of the kernel has in flight somewhere.
  const registers_t& anywhere() const { return _anywhere; }
  // No matrix word: nothing is ever in flight.
  bool empty() const { return _anywhere.none(); }

 private:
  friend pv_matrix_in_flight_t pv_matrix_in_flight(const PVKernelDef& def);
  std::vector<registers_t> _by_index;  // by instruction index; empty without matrix words
  registers_t _anywhere;
};

// The registers in flight at every instruction of def, over its graph; without a graph, every
// register of a matrix word counts as in flight at every instruction.
pv_matrix_in_flight_t pv_matrix_in_flight(const PVKernelDef& def);

// Whether the instruction is a warpgroup matrix word.
bool pv_is_matrix_word(const PVInstruction* instruction);
