// The analyses the register migration planner builds on: warp specialisation, divergence
// regions, dominators with the reverse post-order, written registers, the registers a block may
// use and the search for a dead register.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/report.h"
#include "common/kernel/basic_block.h"
#include "common/kernel/kernel_def.h"
#include "common/kernel/live_registers.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/analysis/register_budget.h"
#include "fenn/cuda_impl/analysis/register_migration.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

// A register-budget switch: the instruction's index and the count it sets.
struct SetMaxNReg {
  // Index into list_instructions, not a pc: block ends are divided by the instruction size before
  // they are compared with it.
  uint64_t instruction_idx;
  uint64_t nb_reg;
};

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A null result covers both a name the instruction lacks and one filed with a null operand, so
// callers need a single check.
const PVOperand* operand_named(const PVInstruction* instruction, const char* name) {
  auto it = instruction->map_operands.find(name);
  return it == instruction->map_operands.end() ? nullptr : it->second;
}

// The description names the BSSY's barrier operand by its own scheme; its type says what it is.
const PVOperand* barrier_operand(const PVInstruction* instruction) {
  for (const auto& [name, operand] : instruction->map_operands) {
    if (operand != nullptr && operand->get_def() != nullptr && operand->get_def()->type == "BarrierRegister") {
      return operand;
    }
  }
  return nullptr;
}

// A null kernel or one of another kind fails the cast and counts as 0 registers, which makes
// id_range give an empty set.
uint64_t register_count_of(const PVKernelDef* def) {
  const auto* sass = dynamic_cast<const PVKernelDef_CUDA_SASS*>(def);
  return sass != nullptr ? sass->nb_reg_per_thread : 0;
}

std::set<uint64_t> id_range(uint64_t end) {
  std::set<uint64_t> ids;
  // The ids arrive in ascending order, so the end hint spares a tree search for each insertion.
  for (uint64_t id = 0; id < end; ++id) ids.insert(ids.end(), id);
  return ids;
}

}  // namespace

// A value that is neither consumer nor producer reads as "common".
const char* pv_warp_role_str(PVWarpRole role) {
  switch (role) {
    case PV_WARP_ROLE_CONSUMER:
      return "consumer";
    case PV_WARP_ROLE_PRODUCER:
      return "producer";
    default:
      return "common";
  }
}

const char* pv_migration_mode_str(uint32_t mode) {
  switch (mode) {
    case PV_MIGRATION_CHAIN_STEP:
      return "chain_step";
    case PV_MIGRATION_RENDEZVOUS:
      return "rendezvous";
    case PV_MIGRATION_WARP_CONFLICT:
      return "warp_conflict";
    default:
      return "unknown";
  }
}

// Works in three steps: find the register-budget switches, give each block a role by where it ends
// relative to the first two, then collect the general registers that the blocks of each role name.
// The result's detected flag stays false for a null kernel or fewer than two switches, and
// _get_allocated_regs then falls back to the full register range.
PVWarpSpecInfo PVRegisterMigrationPlanner::_detect_warp_spec(const PVKernelDef* def, uint64_t instruction_size) {
  PVWarpSpecInfo info;
  if (def == nullptr) return info;
  std::vector<SetMaxNReg> switches;
  for (uint64_t i = 0; i < def->list_instructions.size(); ++i) {
    const std::optional<uint64_t> count = pv_register_budget_switch(def->list_instructions[i]);
    if (count.has_value()) switches.push_back({i, *count});
  }
  if (switches.size() < 2) return info;

  info.detected = true;
  const SetMaxNReg& first_switch = switches[0];
  const SetMaxNReg& second_switch = switches[1];
  // The larger count marks the consumer, and a tie goes to the first switch. Counts 24 then 40
  // make the second switch the consumer: nb_consumer_reg is 40, while nb_producer_reg and
  // nb_min_reg are 24.
  const bool first_is_consumer = first_switch.nb_reg >= second_switch.nb_reg;
  const SetMaxNReg& consumer = first_is_consumer ? first_switch : second_switch;
  const SetMaxNReg& producer = first_is_consumer ? second_switch : first_switch;
  info.nb_consumer_reg = consumer.nb_reg;
  info.nb_producer_reg = producer.nb_reg;
  info.nb_min_reg = std::min(consumer.nb_reg, producer.nb_reg);
  PV_LOG_M("warp specialisation detected: SETMAXNREG consumer=%lu, producer=%lu", info.nb_consumer_reg, info.nb_producer_reg);

  // Switches come in list order, so the first one is also the one at the smaller index.
  const uint64_t first = first_switch.instruction_idx;
  const uint64_t second = second_switch.instruction_idx;
  const PVWarpRole first_role = first_is_consumer ? PV_WARP_ROLE_CONSUMER : PV_WARP_ROLE_PRODUCER;
  const PVWarpRole second_role = first_is_consumer ? PV_WARP_ROLE_PRODUCER : PV_WARP_ROLE_CONSUMER;
  // A size of 0 would divide by zero below.
  const uint64_t size = instruction_size != 0 ? instruction_size : 1;
  // A block takes the role in force after its last instruction: nvcc puts a WARPSYNC before a
  // switch, so the block that holds it starts in the old role, yet what follows the switch in
  // it runs with the new count.
  for (const PVBasicBlock* block : def->list_basic_blocks()) {
    // With 16-byte instructions an end_pc of 0x80 gives 8. For switches at indices 5 and 20 that
    // is past the first only, so the block takes the first role. Both comparisons are strict: a
    // quotient equal to a switch's index leaves the block in the role before that switch.
    const uint64_t last = block->end_pc / size;
    PVWarpRole role = PV_WARP_ROLE_COMMON;
    if (last > second) {
      role = second_role;
    } else if (last > first) {
      role = first_role;
    }
    info.map_bb_role[block->id] = role;
  }

  // The common set is the kernel's whole range, 0 to its register count less one, and not a
  // collection from the common blocks, which the loop below skips.
  info.set_common_reg_idx = id_range(register_count_of(def));
  for (const PVBasicBlock* block : def->list_basic_blocks()) {
    const PVWarpRole role = info.map_bb_role[block->id];
    if (role == PV_WARP_ROLE_COMMON) continue;
    // Bound by reference, so the insertions below land in info itself.
    std::set<uint64_t>& used = role == PV_WARP_ROLE_CONSUMER ? info.set_consumer_reg_idx : info.set_producer_reg_idx;
    for (const PVInstruction* instruction : block->list_instructions) {
      if (instruction == nullptr) continue;
      auto operands = instruction->map_register_operands.find("general");
      if (operands == instruction->map_register_operands.end()) continue;
      for (const PVOperand* operand : operands->second) {
        // Reads and writes count alike. Ids from 255 up are RZ or the tail of a wide operand
        // starting there, and name no register to allocate.
        if (operand != nullptr && operand->value.u64 < kPvSassGeneral.valueless) used.insert(operand->value.u64);
      }
    }
  }
  PV_LOG_M("warp specialisation allocated registers: consumer=%lu, producer=%lu, common=%lu (all kernel regs)",
           info.set_consumer_reg_idx.size(), info.set_producer_reg_idx.size(), info.set_common_reg_idx.size());
  return info;
}

std::vector<PVRegisterMigrationPlanner::DivergenceRegion> PVRegisterMigrationPlanner::_detect_divergence_regions(
    const PVKernelDef* def, uint64_t instruction_size) {
  std::vector<DivergenceRegion> regions;
  if (def == nullptr) return regions;
  for (uint64_t i = 0; i < def->list_instructions.size(); ++i) {
    const PVInstruction* instruction = def->list_instructions[i];
    if (instruction == nullptr || instruction->get_def() == nullptr) continue;
    // A substring test, so variants of the instruction whose names contain "bssy" match too.
    if (!contains(instruction->get_def()->name, "bssy")) continue;
    const PVOperand* offset = operand_named(instruction, "Sa");
    if (offset == nullptr || !offset->has_value) continue;
    const PVOperand* barrier = barrier_operand(instruction);
    // The offset counts from the instruction after the BSSY. At index 4 with 16-byte instructions
    // and an offset of 0x60, the region starts at 0x40 and reconverges at 0x50 + 0x60 = 0xb0.
    // Without a barrier operand the id is 0, the same as for B0.
    regions.push_back({i * instruction_size, offset->value.u64 + (i + 1) * instruction_size,
                       barrier != nullptr ? barrier->value.u64 : 0});
  }
  if (!regions.empty()) {
    PV_LOG_M("divergence: detected %lu BSSY regions", regions.size());
    for (const DivergenceRegion& region : regions) {
      PV_LOG_M("  BSSY B%lu @ 0x%lx -> reconverge 0x%lx", region.barrier_id, region.bssy_pc, region.reconverge_pc);
    }
  }
  return regions;
}

// Cooper, Harvey and Kennedy's iterative algorithm over the reverse post-order.
void PVRegisterMigrationPlanner::_build_dominator_tree(const std::vector<PVBasicBlock*>& blocks,
                                                       std::map<PVBasicBlock*, PVBasicBlock*>& idom,
                                                       std::vector<PVBasicBlock*>& rpo) {
  // With no blocks the caller's idom and rpo keep what they held; they are replaced only further
  // down.
  if (blocks.empty()) return;
  PVBasicBlock* entry = blocks.front();
  std::vector<PVBasicBlock*> post_order;
  std::set<PVBasicBlock*> visited;
  // Depth-first search on an explicit stack, so a deep graph can't exhaust the call stack. The
  // flag tells a block's first pop (false: visit its successors) from its second (true: they are
  // done, so emit it).
  std::vector<std::pair<PVBasicBlock*, bool>> stack{{entry, false}};
  while (!stack.empty()) {
    auto [block, expanded] = stack.back();
    stack.pop_back();
    if (expanded) {
      post_order.push_back(block);
      continue;
    }
    // A block can be pushed by several predecessors before its first visit; later copies are
    // dropped here.
    if (!visited.insert(block).second) continue;
    // Pushed before the successors, so it is popped after them, which is what makes the order a
    // post-order.
    stack.push_back({block, true});
    for (const auto& [successor, pcs] : block->map_outgoing_edges) {
      if (visited.count(successor) == 0) stack.push_back({successor, false});
    }
  }
  // The entry finishes last and so gets index 0. Blocks it can't reach appear in neither rpo nor
  // idom.
  rpo.assign(post_order.rbegin(), post_order.rend());
  std::map<PVBasicBlock*, uint64_t> order;
  for (uint64_t i = 0; i < rpo.size(); ++i) order[rpo[i]] = i;

  idom.clear();
  // The entry is its own dominator. That ends the climb in intersect, and a caller walking up idom
  // must stop there too.
  idom[entry] = entry;
  // Climbs from whichever block lies later in rpo until both meet at the nearest common dominator.
  // In a diamond with entry 0, arms 1 and 2 and a join, the arms 2 and 1 each climb to 0, so the
  // entry dominates the join.
  auto intersect = [&](PVBasicBlock* a, PVBasicBlock* b) {
    while (a != b) {
      while (order.at(a) > order.at(b)) a = idom.at(a);
      while (order.at(b) > order.at(a)) b = idom.at(b);
    }
    return a;
  };
  // Passes repeat until one changes nothing, since a back edge can alter a result computed
  // earlier. A lone entry needs no pass.
  for (bool changed = rpo.size() > 1; changed;) {
    changed = false;
    for (size_t i = 1; i < rpo.size(); ++i) {
      PVBasicBlock* block = rpo[i];
      PVBasicBlock* dominator = nullptr;
      for (const auto& [predecessor, pcs] : block->map_incoming_edges) {
        // Skips predecessors with no dominator yet: sources of back edges in the first pass, and
        // unreachable blocks, for which order.at would throw.
        if (idom.count(predecessor) == 0) continue;
        dominator = dominator == nullptr ? predecessor : intersect(predecessor, dominator);
      }
      if (dominator == nullptr) continue;
      auto current = idom.find(block);
      if (current == idom.end() || current->second != dominator) {
        idom[block] = dominator;
        changed = true;
      }
    }
  }
}

// Takes the operands whose description marks them "w" or "rw". A null instruction or a class
// without operands gives an empty set. Ids are not filtered, so a write to RZ shows up as 255.
std::set<uint64_t> PVRegisterMigrationPlanner::_get_def_set(PVInstruction* instruction, const std::string& reg_type) {
  std::set<uint64_t> written;
  if (instruction == nullptr) return written;
  auto operands = instruction->map_register_operands.find(reg_type);
  if (operands == instruction->map_register_operands.end()) return written;
  for (const PVOperand* operand : operands->second) {
    if (operand == nullptr || operand->get_def() == nullptr) continue;
    const std::string& access = operand->get_def()->optype;
    if (access == "w" || access == "rw") written.insert(operand->value.u64);
  }
  return written;
}

// Returns a reference, either to a static set or into warp_spec, so warp_spec must outlive the use
// of the result.
const std::set<uint64_t>& PVRegisterMigrationPlanner::_get_allocated_regs(PVBasicBlock* block,
                                                                         const PVWarpSpecInfo& warp_spec,
                                                                         const std::string& reg_type,
                                                                         [[maybe_unused]] uint64_t unused) {
  static const std::set<uint64_t> all_general = id_range(256);
  static const std::set<uint64_t> all_uniform = id_range(64);
  if (reg_type != "general") return all_uniform;
  if (!warp_spec.detected || block == nullptr) return all_general;
  auto role = warp_spec.map_bb_role.find(block->id);
  // A block that got no role is treated as if no specialisation had been found.
  if (role == warp_spec.map_bb_role.end()) return all_general;
  switch (role->second) {
    case PV_WARP_ROLE_CONSUMER:
      return warp_spec.set_consumer_reg_idx;
    case PV_WARP_ROLE_PRODUCER:
      return warp_spec.set_producer_reg_idx;
    default:
      return warp_spec.set_common_reg_idx;
  }
}

bool PVRegisterMigrationPlanner::_find_dead_reg(PVBasicBlock* block, uint64_t index, const std::string& reg_type,
                                                [[maybe_unused]] uint64_t unused, const std::set<uint64_t>& excluded,
                                                const std::set<uint64_t>& allocated, uint64_t& out) {
  // UINT64_MAX as the bound lifts the register-count limit.
  return _find_dead_reg_below(block, index, reg_type, UINT64_MAX, excluded, allocated, out);
}

bool PVRegisterMigrationPlanner::_find_dead_reg_below(PVBasicBlock* block, uint64_t index, const std::string& reg_type,
                                                      uint64_t nb_reg, const std::set<uint64_t>& excluded,
                                                      const std::set<uint64_t>& allocated, uint64_t& out) {
  // The index counts within the block, not the kernel. On every false return out is left
  // unwritten.
  if (block == nullptr || index >= block->list_instructions.size()) return false;
  const PVInstruction* instruction = block->list_instructions[index];
  if (instruction == nullptr) return false;
  // Without liveness for the class nothing is known to be dead.
  std::vector<uint64_t> live;
  if (!pv_instruction_live_registers(instruction, reg_type, false, live)) return false;
  // Tries the highest id first. With 2 to 9 allocated, 7 and 9 live and 8 excluded, it returns 6.
  for (auto it = allocated.rbegin(); it != allocated.rend(); ++it) {
    const uint64_t reg = *it;
    // Ids 0 and 1 are never handed out, even when dead. nb_reg is exclusive: a bound of 8 allows 7
    // at most.
    if (reg < 2 || reg >= kPvSassGeneral.valueless || reg >= nb_reg) continue;
    // The binary search relies on live being in ascending order.
    if (std::binary_search(live.begin(), live.end(), reg) || excluded.count(reg) != 0) continue;
    out = reg;
    return true;
  }
  return false;
}

// Both ends are exclusive: the BSSY itself and the reconvergence point count as convergent.
bool PVRegisterMigrationPlanner::_is_pc_divergent(uint64_t pc, const std::vector<DivergenceRegion>& regions) {
  return std::any_of(regions.begin(), regions.end(), [pc](const DivergenceRegion& region) {
    return region.bssy_pc < pc && pc < region.reconverge_pc;
  });
}

// Of nested regions the inner one starts later, so the largest start wins. With regions 0x40 to
// 0x200 and 0x80 to 0x100, pc 0x90 gives 0x80 and pc 0x140 gives 0x40. The result is 0 outside
// every region, but also for a BSSY at pc 0; _is_pc_divergent tells these apart.
uint64_t PVRegisterMigrationPlanner::_find_bssy_pc_for(uint64_t pc, const std::vector<DivergenceRegion>& regions) {
  uint64_t innermost = 0;
  for (const DivergenceRegion& region : regions) {
    if (region.bssy_pc < pc && pc < region.reconverge_pc) innermost = std::max(innermost, region.bssy_pc);
  }
  return innermost;
}
