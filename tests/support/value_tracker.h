#pragma once

// A reference for register migration plans, sharing no code with the planner: it runs the
// kernel's control-flow graph with only the planned moves and the registers the kernel's
// instructions write, over every path (every state a loop can bring back is explored, so loops
// run as often as they can change anything), and checks
// - at every trace pc, before and after the moves planned there, that each register the plan
//   names holds its value;
// - that the kernel never reads a register a move wrote before the kernel wrote it again (a
//   move took a register that was still live on some path).
// - that no trace pc names, and no move reads or writes, a general register at or above the
//   count that the last register-budget switch (USETMAXREG) on the path set: the switch gives
//   those registers back, and they hold nothing after it;
// - that no move writes a register that a warpgroup matrix word (HGMMA, IGMMA, QGMMA, BGMMA)
//   reads or writes while it runs: from the fence (WARPGROUP.ARRIVE) before the word until the
//   WARPGROUP.DEPBAR.LE gsb0, N that leaves at most N groups behind its group (a word marked
//   gsb0 closes its group);
// - that every move runs on some path.
// A call through a register (or to an absolute address) runs a callee the graph does not hold:
// it overwrites every register that the calling convention leaves to a callee (all but R1, R2,
// R16-R19, R22-R31, R36-R39, R44-R47, ... and UR36 up; every predicate), so a value there is
// lost, and a trace pc that names it fails.
//
// Moves run as the plan says: before the instruction insert_idx (also for branches to it), or,
// at a block's instruction count, when the block falls through to the next block: never after
// a jump, return or exit that is always taken.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fenn/cuda_impl/analysis/register_migration.h"

class PVKernelDef;

namespace pv_test {

struct value_tracker_report_t {
  std::vector<std::string> errors;  // the first ones found, each with block, pc and register
  std::set<uint64_t> set_pc_reached;  // every pc some path runs
  uint64_t nb_states = 0;             // (block, register contents) pairs explored
  uint64_t nb_checks = 0;             // register names and moves checked
};

value_tracker_report_t track_values(const PVKernelDef& def, uint64_t instruction_size,
                                    const std::vector<PVRegisterMigrationPlanner::HeldValue>& values,
                                    const PVMigrationResult& result);

}  // namespace pv_test
