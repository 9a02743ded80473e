#include "fenn/cuda_impl/analysis/matrix_in_flight.h"

#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/kernel/basic_block.h"
#include "common/kernel/cfg.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"

namespace {

using registers_t = pv_matrix_in_flight_t::registers_t;

// More closed groups than a wait can name (its count has three bits) behave alike: the oldest
// merge, which only keeps their registers in flight longer.
constexpr size_t kMaxGroups = 8;

// The class name up to "__" (the form), and up to the first '_' (the family).
std::string_view class_stem(const PVInstruction* instruction) {
  const std::string_view name(instruction->get_def()->name);
  return name.substr(0, name.find("__"));
}

const PVOperand* operand_named(const PVInstruction* instruction, const char* name) {
  auto it = instruction->map_operands.find(name);
  return it == instruction->map_operands.end() ? nullptr : it->second;
}

enum class matrix_role_t { none, word, fence, wait };

matrix_role_t role_of(const PVInstruction* instruction) {
  if (instruction == nullptr || instruction->get_def() == nullptr) return matrix_role_t::none;
  const std::string_view stem = class_stem(instruction);
  if (stem == "warpgroup") return matrix_role_t::fence;
  if (stem == "warpgroup_depbar") return matrix_role_t::wait;
  return pv_is_matrix_word(instruction) ? matrix_role_t::word : matrix_role_t::none;
}

// A word closes its group when its group field says gsb0 (0); the description names the field
// by its type. A word whose field cannot be read leaves its group open: that only keeps it in
// flight longer.
bool closes_group(const PVInstruction* instruction) {
  for (const auto& [name, operand] : instruction->map_operands) {
    if (operand == nullptr || operand->get_def() == nullptr) continue;
    const std::string& type = operand->get_def()->type;
    if (type == "GMMA_GSB" || type == "GSB0") return operand->value.u64 == 0;
  }
  return false;
}

// The closed groups a wait leaves running; none for a wait on another scoreboard or one whose
// count cannot be read (it retires nothing).
bool groups_left(const PVInstruction* instruction, uint64_t& count) {
  const PVOperand* scoreboard = operand_named(instruction, "gsb");
  const PVOperand* left = operand_named(instruction, "Sb");
  if (scoreboard == nullptr || left == nullptr || scoreboard->value.u64 != 0) return false;
  count = left->value.u64;
  return true;
}

registers_t registers_of(const PVInstruction* instruction) {
  registers_t regs;
  auto operands = instruction->map_register_operands.find(kPvSassGeneral.name);
  if (operands == instruction->map_register_operands.end()) return regs;
  for (const PVOperand* operand : operands->second) {
    if (operand != nullptr && operand->value.u64 < kPvSassGeneral.valueless) regs.set(operand->value.u64);
  }
  return regs;
}

// The words in flight at one point: those of the group not closed yet, and the closed groups,
// the newest first.
struct groups_t {
  registers_t open;
  std::vector<registers_t> closed;

  bool operator==(const groups_t& other) const { return open == other.open && closed == other.closed; }
  registers_t all() const {
    registers_t regs = open;
    for (const registers_t& group : closed) regs |= group;
    return regs;
  }
  // Paths join: each group at the newest place some path puts it.
  void join(const groups_t& other) {
    open |= other.open;
    if (closed.size() < other.closed.size()) closed.resize(other.closed.size());
    for (size_t k = 0; k < other.closed.size(); ++k) closed[k] |= other.closed[k];
  }
  void close() {
    closed.insert(closed.begin(), open);
    open.reset();
    if (closed.size() > kMaxGroups) {
      closed[kMaxGroups - 1] |= closed[kMaxGroups];
      closed.resize(kMaxGroups);
    }
  }
};

void step(const PVInstruction* instruction, groups_t& groups) {
  const matrix_role_t role = role_of(instruction);
  if (role == matrix_role_t::none || role == matrix_role_t::fence) return;
  const pv_sass_guard_t guard = pv_sass_guard_of(instruction);
  if (guard == pv_sass_guard_t::never) return;
  if (role == matrix_role_t::wait) {
    uint64_t count = 0;
    if (guard == pv_sass_guard_t::always && groups_left(instruction, count) && count < groups.closed.size()) {
      groups.closed.resize(count);
    }
    return;
  }
  groups.open |= registers_of(instruction);
  if (!closes_group(instruction)) return;
  if (guard == pv_sass_guard_t::always) {
    groups.close();
    return;
  }
  groups_t closed = groups;
  closed.close();
  groups.join(closed);
}

// Marks the registers of the word at index from the fence before it: back along its block and,
// without a fence there, through the blocks before it.
void mark_fence_window(const PVKernelDef& def, uint64_t index, const std::map<uint64_t, PVBasicBlock*>& block_at,
                       uint64_t size, std::vector<registers_t>& by_index) {
  const registers_t regs = registers_of(def.list_instructions[index]);
  std::set<const PVBasicBlock*> seen;
  std::deque<std::pair<const PVBasicBlock*, uint64_t>> work;  // (block, index of the last to mark + 1)
  auto start = block_at.upper_bound(index * size);
  if (start == block_at.begin()) return;
  work.push_back({std::prev(start)->second, index + 1});
  while (!work.empty()) {
    auto [block, end] = work.front();
    work.pop_front();
    const uint64_t first = block->base_pc / size;
    bool fenced = false;
    for (uint64_t i = end; i-- > first;) {
      if (i >= by_index.size()) continue;
      if (i != index && role_of(def.list_instructions[i]) == matrix_role_t::fence) {
        fenced = true;
        break;
      }
      by_index[i] |= regs;
    }
    if (fenced) continue;
    for (const auto& [pred, pcs] : block->map_incoming_edges) {
      if (!pred->is_exit && !pred->list_instructions.empty() && seen.insert(pred).second) {
        work.push_back({pred, pred->end_pc / size + 1});
      }
    }
  }
}

}  // namespace

bool pv_is_matrix_word(const PVInstruction* instruction) {
  if (instruction == nullptr || instruction->get_def() == nullptr) return false;
  const std::string_view stem = class_stem(instruction);
  const std::string_view family = stem.substr(0, stem.find('_'));
  return family == "hgmma" || family == "igmma" || family == "qgmma" || family == "bgmma";
}

void pv_matrix_in_flight_t::add_in_flight(uint64_t first, uint64_t last, std::set<uint64_t>& out) const {
  registers_t regs;
  for (uint64_t i = first; i <= last && i < _by_index.size(); ++i) regs |= _by_index[i];
  for (uint64_t reg = 0; reg < regs.size(); ++reg) {
    if (regs.test(reg)) out.insert(reg);
  }
}

pv_matrix_in_flight_t pv_matrix_in_flight(const PVKernelDef& def) {
  pv_matrix_in_flight_t result;
  const std::vector<PVInstruction*>& list = def.list_instructions;
  std::vector<uint64_t> words;
  for (uint64_t i = 0; i < list.size(); ++i) {
    if (pv_is_matrix_word(list[i])) {
      words.push_back(i);
      result._anywhere |= registers_of(list[i]);
    }
  }
  if (words.empty()) return result;
  result._by_index.assign(list.size(), registers_t());
  const PVCFG* cfg = def.cfg;
  if (cfg == nullptr || cfg->list_basic_blocks.empty() || cfg->instruction_size == 0) {
    result._by_index.assign(list.size(), result._anywhere);
    return result;
  }
  const uint64_t size = cfg->instruction_size;
  const std::vector<PVBasicBlock*>& blocks = cfg->list_basic_blocks;

  // The groups when each block starts, to a fixed point from the entry.
  std::map<const PVBasicBlock*, groups_t> at_start;
  std::deque<const PVBasicBlock*> work{blocks.front()};
  std::set<const PVBasicBlock*> queued{blocks.front()};
  at_start[blocks.front()];
  while (!work.empty()) {
    const PVBasicBlock* block = work.front();
    work.pop_front();
    queued.erase(block);
    groups_t groups = at_start[block];
    for (const PVInstruction* instruction : block->list_instructions) step(instruction, groups);
    for (const auto& [next, pcs] : block->map_outgoing_edges) {
      auto [entry, fresh] = at_start.try_emplace(next, groups);
      if (!fresh) {
        groups_t joined = entry->second;
        joined.join(groups);
        if (joined == entry->second) continue;
        entry->second = std::move(joined);
      }
      if (queued.insert(next).second) work.push_back(next);
    }
  }

  // What each instruction has in flight when it starts or ends.
  std::map<uint64_t, PVBasicBlock*> block_at;
  for (PVBasicBlock* block : blocks) {
    if (!block->is_exit && !block->list_instructions.empty()) block_at[block->base_pc] = block;
    auto start = at_start.find(block);
    if (start == at_start.end()) continue;
    groups_t groups = start->second;
    const uint64_t first = block->base_pc / size;
    for (uint64_t j = 0; j < block->list_instructions.size() && first + j < list.size(); ++j) {
      registers_t& regs = result._by_index[first + j];
      regs |= groups.all();
      step(block->list_instructions[j], groups);
      regs |= groups.all();
    }
  }
  for (uint64_t index : words) mark_fence_window(def, index, block_at, size, result._by_index);
  return result;
}
