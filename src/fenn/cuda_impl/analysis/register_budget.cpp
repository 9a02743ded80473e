/*
 * Computes a falling upper bound on usable general registers with a forward worklist over the
 * block graph. The constructor collects each block's switches, then pushes bounds from the entry
 * along outgoing edges until none drops. Queries replay a block's switches on its stored entry
 * bound, and the constructor uses that same replay to get the bound a block passes on.
 */
#include "fenn/cuda_impl/analysis/register_budget.h"

#include <algorithm>
#include <deque>
#include <string>

#include "common/kernel/basic_block.h"
#include "common/model/instruction.h"
#include "common/model/operand.h"
#include "fenn/cuda_impl/arch/sass_registers.h"

std::optional<uint64_t> pv_register_budget_switch(const PVInstruction* instruction) {
  if (instruction == nullptr || instruction->get_def() == nullptr) return std::nullopt;
  const std::string& name = instruction->get_def()->name;
  bool is_switch = false;
  for (const char* text : {"setmaxnreg", "SETMAXNREG", "SETMAXREG", "setmaxreg"}) {
    is_switch = is_switch || name.find(text) != std::string::npos;
  }
  if (!is_switch) return std::nullopt;
  auto count = instruction->map_operands.find("Sb");
  const bool known = count != instruction->map_operands.end() && count->second != nullptr && count->second->has_value;
  return known ? count->second->value.u64 : 0;
}

pv_register_budget_t::pv_register_budget_t(const std::vector<PVBasicBlock*>& blocks) {
  for (const PVBasicBlock* block : blocks) {
    block_budget_t& budget = _blocks[block];
    // Must exceed 255: a first arrival carrying 255 would otherwise fail the test below, and the
    // block's successors would never be visited.
    budget.in = UINT64_MAX;  // not reached yet
    for (uint64_t i = 0; i < block->list_instructions.size(); ++i) {
      const std::optional<uint64_t> count = pv_register_budget_switch(block->list_instructions[i]);
      if (count.has_value()) budget.switches.emplace_back(i, *count);
    }
  }
  if (blocks.empty()) return;
  // The bound only falls, and only to a switch's count, so each block is queued again at most
  // once per switch of the kernel. Blocks the entry does not reach keep every register.
  _blocks[blocks.front()].in = kPvSassGeneral.valueless;
  std::deque<const PVBasicBlock*> work{blocks.front()};
  while (!work.empty()) {
    const PVBasicBlock* block = work.front();
    work.pop_front();
    const uint64_t out = at(block, block->list_instructions.size());
    for (const auto& [next, pcs] : block->map_outgoing_edges) {
      auto found = _blocks.find(next);
      // An equal bound is not queued again, which is what ends the walk on loops.
      if (found == _blocks.end() || found->second.in <= out) continue;
      found->second.in = out;
      work.push_back(next);
    }
  }
}

uint64_t pv_register_budget_t::at(const PVBasicBlock* block, uint64_t index) const {
  auto found = _blocks.find(block);
  if (found == _blocks.end()) return kPvSassGeneral.valueless;
  uint64_t budget = std::min(found->second.in, kPvSassGeneral.valueless);
  for (const auto& [switch_idx, count] : found->second.switches) {
    // A switch counts only after its own index: with 255 at the start and switches (2, 128) and
    // (5, 200), index 2 gives 255, while 3 and 6 give 128.
    if (switch_idx >= index) break;
    budget = std::min(budget, count);
  }
  return budget;
}
