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
//   those registers back, and they hold nothing after it.
//
// Moves run as the plan says: before the instruction insert_idx (also for branches to it), or,
// at a block's instruction count, when the block falls through to the next block.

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
};

value_tracker_report_t track_values(const PVKernelDef& def, uint64_t instruction_size,
                                    const std::vector<PVRegisterMigrationPlanner::HeldValue>& values,
                                    const PVMigrationResult& result);

}  // namespace pv_test
