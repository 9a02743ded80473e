// plan(): one walk of the relevant blocks in reverse post-order, then the reconciliation of the
// edges the walk could not see (loop back edges).
//
// The walk knows, per block, where each value is at the block's start, before and after every
// instruction, and at its end. A move placed at a block's end copies the value into a second
// register without losing the first, so the end of a block keeps every register that holds a
// value there (its aliases): a successor is right when its entry register is one of them, and a
// later move at that end may write no register that another value or a reservation holds.
// Every move writes a register that is dead for the kernel everywhere the move takes effect:
// before the instruction for an overwrite, on every out-edge for a move at a block's end, and
// over the whole path from a BSSY to the overwrite for a move placed before the BSSY.
// A register-budget switch that lowers the warp's count takes back every general register at or
// above the new count: to the walk it overwrites them, and no move after it names one.
// A register that a warpgroup matrix word has in flight is dead to the liveness yet taken: no
// move writes it (matrix_in_flight.h). A call writes what its callee may write: every register
// the calling convention leaves to a callee the graph does not hold, and whatever the code of a
// callee it holds writes; values never sit there across it.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/base/report.h"
#include "common/kernel/basic_block.h"
#include "common/kernel/kernel_def.h"
#include "common/kernel/live_registers.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/analysis/matrix_in_flight.h"
#include "fenn/cuda_impl/analysis/register_budget.h"
#include "fenn/cuda_impl/analysis/register_migration.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_call_convention.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"

namespace {

using reg_set_t = std::set<uint64_t>;
using value_map_t = std::map<uint64_t, uint64_t>;  // value id -> register
using Planner = PVRegisterMigrationPlanner;

// Where a move can go so that it runs on every path out of the block: before a last instruction
// that may leave for somewhere other than the next instruction (a branch, a jump through a
// table, a direct call, a return, an exit), by the rule the graph gives its edges by; else at
// the end, which a call that comes back to the next instruction also reaches.
uint64_t _bb_exit_insert_idx(const PVBasicBlock* block) {
  const uint64_t n = block->list_instructions.size();
  if (n == 0) return 0;
  return pv_sass_may_leave(block->list_instructions.back()) ? n - 1 : n;
}

// Register ids a class offers: below the kernel's register count for general registers, and
// below the id that names no register (URZ, PT, UPT) for the others.
uint64_t register_bound(const PVKernelDef_CUDA_SASS& def, const std::string& reg_type) {
  if (reg_type == kPvSassGeneral.name) return def.nb_reg_per_thread;
  const pv_sass_register_class_t* reg_class = pv_sass_register_class(reg_type);
  return reg_class != nullptr ? reg_class->valueless : 0;
}

// The class's set of a block's sets by class; null when it has none.
template <typename Sets>
const typename Sets::mapped_type* live_set(const Sets& sets, const std::string& reg_type) {
  auto it = sets.find(reg_type);
  return it == sets.end() ? nullptr : &it->second;
}

// Dead when the instruction starts; a class without liveness has nothing dead.
bool dead_before(const PVInstruction* instruction, const std::string& reg_type, uint64_t reg) {
  const std::optional<bool> live = pv_instruction_register_live(instruction, reg_type, false, reg);
  return live.has_value() && !*live;
}

// Why no plan can honour the values, empty when one can: a value of no register class, one in
// a register that holds nothing (RZ, URZ, PT, UPT, or an id past them), or two values in one
// register. Entries of one id are one value, the last giving its data.
std::string refusal(const std::vector<Planner::HeldValue>& values) {
  std::map<uint64_t, const Planner::HeldValue*> by_id;
  for (const Planner::HeldValue& value : values) by_id[value.value_id] = &value;
  std::map<std::pair<int, uint64_t>, const Planner::HeldValue*> by_register;
  for (const auto& [id, value] : by_id) {
    const int reg_class = pv_sass_register_class_index(value->reg_type);
    if (reg_class < 0) return "value '" + value->name + "' has no register class '" + value->reg_type + "'";
    const pv_sass_register_class_t& info = kPvSassRegisterClasses[reg_class];
    const std::string reg = info.prefix + std::to_string(value->init_reg);
    if (value->init_reg >= info.valueless) return "value '" + value->name + "' is in " + reg + ", which holds no value";
    auto [other, fresh] = by_register.emplace(std::make_pair(reg_class, value->init_reg), value);
    if (!fresh) return "values '" + other->second->name + "' and '" + value->name + "' are both in " + reg;
  }
  return "";
}

std::string hex(uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "%lx", value);
  return text;
}

class migration_session {
 public:
  migration_session(Planner& planner, const PVKernelDef_CUDA_SASS& def, const std::set<uint64_t>& trace_pcs,
                    uint64_t instruction_size, PVMigrationResult& result,
                    const std::vector<Planner::DivergenceRegion>& regions)
      : _planner(planner),
        _def(def),
        _trace_pcs(trace_pcs),
        _size(instruction_size),
        _result(result),
        _regions(regions),
        _blocks(def.list_basic_blocks()),
        _budget(_blocks),
        _in_flight(pv_matrix_in_flight(def)) {}

  void run(const std::vector<Planner::HeldValue>& values);

 private:
  struct failure_args_t {
    const PVBasicBlock* block;
    uint64_t insn_idx;
    uint32_t mode;
    uint64_t nb_live_reg;
    uint64_t nb_alloc_reg;
    std::string reason;
  };

  void report(pv_report_level_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  const std::string& class_of(uint64_t value) const { return _values.at(value).reg_type; }
  bool walked(const PVBasicBlock* block) const { return _locations.count(block) != 0; }
  bool reachable(const PVBasicBlock* block) const { return _rpo_order.count(block) != 0; }
  std::string role_text(const PVBasicBlock* block) const;
  const reg_set_t& allocated(PVBasicBlock* block, const std::string& reg_type) {
    return _planner._get_allocated_regs(block, _result.warp_spec, reg_type, 0);
  }
  // Registers of class reg_type that tracked values hold in map.
  reg_set_t registers_in(const value_map_t& map, const std::string& reg_type) const;
  // Registers of the class below the result are the kernel's and the warp's own on every path
  // when the instruction at index of the block starts (its count for the block's end): where a
  // move there may write.
  uint64_t move_bound(const PVBasicBlock* block, uint64_t index, const std::string& reg_type) const;
  // Whether a matrix word has reg in flight when the instruction at index of the block starts or
  // ends (at its count: when the block ends).
  bool in_flight(const PVBasicBlock* block, uint64_t index, const std::string& reg_type, uint64_t reg) const;
  // The registers of the class that the instruction at index of the block writes: its operands,
  // and for a call what its callee may write.
  reg_set_t written_by(const PVBasicBlock* block, uint64_t index, const std::string& reg_type);
  // What the code of the callee at pc writes, by class, each found once.
  const reg_set_t& callee_writes(uint64_t pc, const std::string& reg_type);
  // Whether reg loses what it holds at instruction index of the block: written by it, or given
  // back by a switch there.
  bool overwrites(const PVBasicBlock* block, uint64_t index, const std::string& reg_type, uint64_t reg,
                  const reg_set_t& written) const;

  void select_relevant_blocks();
  void walk(PVBasicBlock* block);
  // settled: by class, the registers that the values settled before hold at the block's start.
  void settle_entry(PVBasicBlock* block, uint64_t value, value_map_t& in, std::map<std::string, reg_set_t>& settled);
  // What the overwrites at one instruction share, by class, each found once: the registers the
  // instruction writes, and the registers a move before it may not write: the values' registers
  // when its trace point runs, those the moves have taken, and the instruction's operands.
  struct step_t {
    const value_map_t before;
    std::map<std::string, reg_set_t> written;
    std::map<std::string, reg_set_t> taken;
  };
  void handle_overwrite(PVBasicBlock* block, uint64_t j, uint64_t value, step_t& step, value_map_t& current,
                        std::vector<uint64_t>& failed);
  bool relocate_before_bssy(PVBasicBlock* block, uint64_t j, uint64_t value, const reg_set_t& excluded,
                            value_map_t& current);
  void reconcile_edges();

  bool exit_move_fits(PVBasicBlock* block, uint64_t value, const std::string& reg_type, uint64_t dst);
  void add_exit_move(PVBasicBlock* block, uint64_t value, uint64_t src, uint64_t dst);
  void add_move(const PVBasicBlock* block, uint64_t insert_idx, uint64_t value, uint64_t src, uint64_t dst);
  void fail(uint64_t value, const failure_args_t& args);
  void record_busy(const PVBasicBlock* block, const value_map_t& map);
  std::set<PVBasicBlock*> reach(PVBasicBlock* start, bool forward, const PVBasicBlock* barrier) const;

  Planner& _planner;
  const PVKernelDef_CUDA_SASS& _def;
  const std::set<uint64_t>& _trace_pcs;
  const uint64_t _size;
  PVMigrationResult& _result;
  const std::vector<Planner::DivergenceRegion>& _regions;
  const std::vector<PVBasicBlock*>& _blocks;
  const pv_register_budget_t _budget;
  const pv_matrix_in_flight_t _in_flight;
  std::map<std::pair<uint64_t, std::string>, reg_set_t> _callee_writes;

  std::set<uint64_t> _tracked;
  std::map<uint64_t, Planner::HeldValue> _values;
  std::map<const PVBasicBlock*, Planner::BBRegState> _states;
  std::map<const PVBasicBlock*, uint64_t> _position;
  std::vector<PVBasicBlock*> _rpo;
  std::map<const PVBasicBlock*, uint64_t> _rpo_order;
  std::set<const PVBasicBlock*> _relevant;
  // Per walked block: where the values are while each instruction runs (after the moves before
  // it), and at the block's end (the last entry).
  std::map<const PVBasicBlock*, std::vector<value_map_t>> _locations;
  // Per walked block: every register of each value at its end.
  std::map<const PVBasicBlock*, std::map<uint64_t, reg_set_t>> _exit_aliases;
  // The same by register: (class, register) -> the value it holds at the block's end.
  std::map<const PVBasicBlock*, std::map<std::pair<std::string, uint64_t>, uint64_t>> _exit_alias_owner;
  // Per block and class: every register a value holds anywhere in the block, and the registers
  // reserved through its end by a move placed before a BSSY.
  std::map<const PVBasicBlock*, std::map<std::string, reg_set_t>> _busy;
  std::map<const PVBasicBlock*, std::map<std::string, reg_set_t>> _reserved_exit;
};

void migration_session::report(pv_report_level_t level, const char* format, ...) const {
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  pv_report_member(level, typeid(PVRegisterMigrationPlanner), &_planner, "%s", text);
}

std::string migration_session::role_text(const PVBasicBlock* block) const {
  const PVWarpSpecInfo& specialisation = _result.warp_spec;
  if (!specialisation.detected) return "common";
  auto role = specialisation.map_bb_role.find(block->id);
  return role == specialisation.map_bb_role.end() ? "common" : pv_warp_role_str(role->second);
}

reg_set_t migration_session::registers_in(const value_map_t& map, const std::string& reg_type) const {
  reg_set_t regs;
  for (const auto& [value, reg] : map) {
    if (_tracked.count(value) != 0 && class_of(value) == reg_type) regs.insert(reg);
  }
  return regs;
}

uint64_t migration_session::move_bound(const PVBasicBlock* block, uint64_t index, const std::string& reg_type) const {
  const uint64_t bound = register_bound(_def, reg_type);
  return reg_type == kPvSassGeneral.name ? std::min(bound, _budget.at(block, index)) : bound;
}

bool migration_session::in_flight(const PVBasicBlock* block, uint64_t index, const std::string& reg_type,
                                  uint64_t reg) const {
  const uint64_t n = block->list_instructions.size();
  if (reg_type != kPvSassGeneral.name || n == 0) return false;
  // What an instruction has in flight when it ends is what the block's end has.
  return _in_flight.in_flight(block->base_pc / _size + std::min(index, n - 1), reg);
}

// The registers a callee the graph does not hold may overwrite.
reg_set_t convention_writes(const std::string& reg_type) {
  reg_set_t regs;
  const pv_sass_register_class_t* reg_class = pv_sass_register_class(reg_type);
  for (uint64_t id = 0; reg_class != nullptr && id < reg_class->valueless; ++id) {
    if (!pv_sass_callee_keeps(reg_type, id)) regs.insert(regs.end(), id);
  }
  return regs;
}

reg_set_t migration_session::written_by(const PVBasicBlock* block, uint64_t index, const std::string& reg_type) {
  PVInstruction* instruction = block->list_instructions[index];
  reg_set_t written = _planner._get_def_set(instruction, reg_type);
  if (instruction == nullptr || pv_sass_guard_of(instruction) == pv_sass_guard_t::never) return written;
  const pv_sass_transfer_t kind = pv_sass_transfer_of(instruction);
  uint64_t target = 0;
  const uint64_t pc = block->base_pc + index * _size;
  if (kind == pv_sass_transfer_t::call_unknown) {
    const reg_set_t callee = convention_writes(reg_type);
    written.insert(callee.begin(), callee.end());
  } else if (kind == pv_sass_transfer_t::call && pv_sass_branch_target(instruction, pc, _size, target)) {
    const reg_set_t& callee = callee_writes(target, reg_type);
    written.insert(callee.begin(), callee.end());
  }
  return written;
}

const reg_set_t& migration_session::callee_writes(uint64_t pc, const std::string& reg_type) {
  auto [entry, fresh] = _callee_writes.try_emplace({pc, reg_type});
  if (!fresh) return entry->second;
  // The callee's code: from its entry along the graph, not past its returns; a call inside it
  // comes back to the instruction after the call.
  std::map<uint64_t, PVBasicBlock*> block_at;
  for (PVBasicBlock* block : _blocks) {
    if (!block->is_exit && !block->list_instructions.empty()) block_at[block->base_pc] = block;
  }
  std::set<PVBasicBlock*> seen;
  std::deque<PVBasicBlock*> work;
  auto visit = [&](PVBasicBlock* block) {
    if (block != nullptr && !block->is_exit && seen.insert(block).second) work.push_back(block);
  };
  auto found = block_at.find(pc);
  visit(found == block_at.end() ? nullptr : found->second);
  reg_set_t writes;
  while (!work.empty()) {
    PVBasicBlock* block = work.front();
    work.pop_front();
    const uint64_t n = block->list_instructions.size();
    for (uint64_t j = 0; j < n; ++j) {
      PVInstruction* instruction = block->list_instructions[j];
      const reg_set_t own = _planner._get_def_set(instruction, reg_type);
      writes.insert(own.begin(), own.end());
      if (instruction != nullptr && pv_sass_is_unknown_call(instruction)) {
        const reg_set_t callee = convention_writes(reg_type);
        writes.insert(callee.begin(), callee.end());
      }
    }
    const PVInstruction* last = block->list_instructions.back();
    const pv_sass_transfer_t kind = last != nullptr ? pv_sass_transfer_of(last) : pv_sass_transfer_t::none;
    if (kind == pv_sass_transfer_t::ret && pv_sass_taken_of(last) == pv_sass_guard_t::always) continue;
    if (kind == pv_sass_transfer_t::call) {
      auto after = block_at.find(block->end_pc + _size);
      if (after != block_at.end()) visit(after->second);
    }
    for (const auto& [next, pcs] : block->map_outgoing_edges) {
      // A return's edges lead back into its callers.
      if (kind != pv_sass_transfer_t::ret) visit(next);
    }
    if (kind == pv_sass_transfer_t::ret) {
      auto after = block_at.find(block->end_pc + _size);
      if (after != block_at.end()) visit(after->second);
    }
  }
  entry->second = std::move(writes);
  return entry->second;
}

bool migration_session::overwrites(const PVBasicBlock* block, uint64_t index, const std::string& reg_type,
                                   uint64_t reg, const reg_set_t& written) const {
  if (written.count(reg) != 0) return true;
  return reg_type == kPvSassGeneral.name && reg >= _budget.at(block, index + 1);
}

std::set<PVBasicBlock*> migration_session::reach(PVBasicBlock* start, bool forward, const PVBasicBlock* barrier) const {
  std::set<PVBasicBlock*> seen;
  std::deque<PVBasicBlock*> queue;
  auto visit_neighbours = [&](PVBasicBlock* block) {
    for (const auto& [next, pcs] : forward ? block->map_outgoing_edges : block->map_incoming_edges) {
      if (next != barrier && seen.insert(next).second) queue.push_back(next);
    }
  };
  visit_neighbours(start);
  while (!queue.empty()) {
    PVBasicBlock* block = queue.front();
    queue.pop_front();
    visit_neighbours(block);
  }
  return seen;
}

void migration_session::select_relevant_blocks() {
  std::set<PVBasicBlock*> trace_blocks;
  for (PVBasicBlock* block : _blocks) {
    for (uint64_t j = 0; j < block->list_instructions.size(); ++j) {
      if (_trace_pcs.count(block->base_pc + j * _size) != 0) {
        trace_blocks.insert(block);
        break;
      }
    }
  }
  std::set<PVBasicBlock*> from_entry = reach(_rpo.front(), true, nullptr);
  from_entry.insert(_rpo.front());
  std::set<PVBasicBlock*> to_trace(trace_blocks);
  for (PVBasicBlock* block : trace_blocks) {
    std::set<PVBasicBlock*> before = reach(block, false, nullptr);
    to_trace.insert(before.begin(), before.end());
  }
  for (PVBasicBlock* block : from_entry) {
    if (to_trace.count(block) != 0) _relevant.insert(block);
  }
  report(PV_REPORT_LOG, "migration planner: %lu relevant BBs, %lu trace BBs", _relevant.size(), trace_blocks.size());
}

void migration_session::record_busy(const PVBasicBlock* block, const value_map_t& map) {
  for (const auto& [value, reg] : map) _busy[block][class_of(value)].insert(reg);
}

void migration_session::add_move(const PVBasicBlock* block, uint64_t insert_idx, uint64_t value, uint64_t src,
                                 uint64_t dst) {
  _result.list_movs.push_back({_position.at(block), insert_idx, class_of(value), src, dst, value});
}

bool migration_session::exit_move_fits(PVBasicBlock* block, uint64_t value, const std::string& reg_type,
                                       uint64_t dst) {
  const uint64_t n = block->list_instructions.size();
  if (n == 0) return false;
  const PVBasicBlock::register_set_t* live_out = live_set(block->map_registers_out, reg_type);
  if (live_out == nullptr || live_out->count(dst) != 0) return false;
  if (reg_type == kPvSassGeneral.name && dst >= _budget.at(block, n)) return false;
  const uint64_t idx = _bb_exit_insert_idx(block);
  if (in_flight(block, idx, reg_type, dst)) return false;
  if (idx < n) {
    PVInstruction* last = block->list_instructions[idx];
    if (!dead_before(last, reg_type, dst) || written_by(block, idx, reg_type).count(dst) != 0) return false;
  }
  const auto& owners = _exit_alias_owner[block];
  auto owner = owners.find({reg_type, dst});
  if (owner != owners.end() && owner->second != value && _tracked.count(owner->second) != 0) return false;
  return _reserved_exit[block][reg_type].count(dst) == 0;
}

void migration_session::add_exit_move(PVBasicBlock* block, uint64_t value, uint64_t src, uint64_t dst) {
  add_move(block, _bb_exit_insert_idx(block), value, src, dst);
  _exit_aliases[block][value].insert(dst);
  _exit_alias_owner[block][{class_of(value), dst}] = value;
  _busy[block][class_of(value)].insert(dst);
}

void migration_session::fail(uint64_t value, const failure_args_t& args) {
  const Planner::HeldValue& held = _values.at(value);
  _result.list_failures.push_back({value, held.name, args.block->id, args.insn_idx, args.mode,
                                   role_text(args.block), args.nb_live_reg, args.nb_alloc_reg, args.reason});
  _tracked.erase(value);
  // A value given up is not where an entry recorded before says on every path (a loop may
  // bring it back there overwritten), so no entry keeps it.
  for (auto it = _result.map_trace_pc_regs.begin(); it != _result.map_trace_pc_regs.end();) {
    it->second.erase(value);
    it = it->second.empty() ? _result.map_trace_pc_regs.erase(it) : std::next(it);
  }
}

void migration_session::settle_entry(PVBasicBlock* block, uint64_t value, value_map_t& in,
                                     std::map<std::string, reg_set_t>& settled) {
  const std::string& reg_type = class_of(value);
  const reg_set_t& block_set = allocated(block, reg_type);
  std::vector<std::pair<PVBasicBlock*, uint64_t>> pairs;
  for (const auto& [pred, pcs] : block->map_incoming_edges) {
    if (!walked(pred)) continue;
    const value_map_t& out = _states[pred].map_out_reg;
    auto found = out.find(value);
    if (found != out.end()) pairs.emplace_back(pred, found->second);
  }
  if (pairs.empty()) return;

  const bool same = std::all_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.second == pairs[0].second; });
  // A register at or above the budget is given back on some path into the block.
  const bool in_budget = reg_type != kPvSassGeneral.name || pairs[0].second < _budget.at(block, 0);
  if (pairs.size() == 1 && in_budget && (reg_type != "general" || block_set.count(pairs[0].second) != 0)) {
    in[value] = pairs[0].second;
    return;
  }
  if (pairs.size() > 1 && same && in_budget && block_set.count(pairs[0].second) != 0) {
    in[value] = pairs[0].second;
    return;
  }

  // A register every predecessor can write at its end and that is dead when the block starts.
  reg_set_t candidates = block_set;
  const reg_set_t& taken = settled[reg_type];
  reg_set_t excluded;
  for (const auto& [pred, reg] : pairs) {
    excluded.insert(reg);
    if (pairs.size() > 1) {
      const reg_set_t& pred_set = allocated(pred, reg_type);
      for (auto it = candidates.begin(); it != candidates.end();) {
        it = pred_set.count(*it) != 0 ? std::next(it) : candidates.erase(it);
      }
    }
  }
  const uint64_t bound = move_bound(block, 0, reg_type);
  PVInstruction* first = block->list_instructions.empty() ? nullptr : block->list_instructions.front();
  bool found = false;
  uint64_t dst = 0;
  for (auto it = candidates.rbegin(); it != candidates.rend() && !found; ++it) {
    const uint64_t reg = *it;
    if (reg < 2 || reg >= kPvSassGeneral.valueless || reg >= bound || excluded.count(reg) != 0 || taken.count(reg) != 0 ||
        !dead_before(first, reg_type, reg) || in_flight(block, 0, reg_type, reg)) {
      continue;
    }
    found = std::all_of(pairs.begin(), pairs.end(),
                        [&](const auto& pair) { return exit_move_fits(pair.first, value, reg_type, reg); });
    if (found) dst = reg;
  }

  if (pairs.size() == 1) {
    if (!found) {
      fail(value, {block, UINT64_MAX, PV_MIGRATION_WARP_CONFLICT, 0, block_set.size(),
                   "R" + std::to_string(pairs[0].second) + " not in allocated set (" +
                       std::to_string(block_set.size()) + " regs)"});
      return;
    }
    add_exit_move(pairs[0].first, value, pairs[0].second, dst);
    in[value] = dst;
    return;
  }
  if (!found) {
    std::string reason = "preds: ";
    for (const auto& [pred, reg] : pairs) reason += "BB" + std::to_string(pred->id) + "=R" + std::to_string(reg) + " ";
    fail(value, {block, UINT64_MAX, PV_MIGRATION_RENDEZVOUS, 0, candidates.size(), reason});
    return;
  }
  in[value] = dst;
  for (const auto& [pred, reg] : pairs) {
    if (_exit_aliases[pred][value].count(dst) == 0) add_exit_move(pred, value, reg, dst);
    _states[pred].map_out_reg[value] = dst;
  }
}

bool migration_session::relocate_before_bssy(PVBasicBlock* block, uint64_t j, uint64_t value,
                                             const reg_set_t& excluded, value_map_t& current) {
  const uint64_t pc = block->base_pc + j * _size;
  if (!Planner::_is_pc_divergent(pc, _regions)) return false;
  const uint64_t bssy_pc = Planner::_find_bssy_pc_for(pc, _regions);
  if (bssy_pc == 0) return false;
  PVBasicBlock* home = nullptr;
  for (PVBasicBlock* candidate : _blocks) {
    const uint64_t count = candidate->list_instructions.size();
    if (candidate->base_pc <= bssy_pc && bssy_pc < candidate->base_pc + count * _size) {
      home = candidate;
      break;
    }
  }
  if (home == nullptr) return false;
  const uint64_t k = (bssy_pc - home->base_pc) / _size;
  const uint64_t src = current.at(value);
  const std::string& reg_type = class_of(value);

  // The positions from the BSSY to the overwrite on every path, which must all pass the BSSY:
  // (block, first index, last index) of instructions, and the blocks whose end lies inside.
  struct span_t {
    PVBasicBlock* block;
    uint64_t first;
    uint64_t last;  // inclusive; the block's count for its end
  };
  std::vector<span_t> spans;
  std::vector<PVBasicBlock*> through_exit;
  if (home == block) {
    if (k >= j) return false;
    spans.push_back({block, k, j});
  } else {
    if (!walked(home)) return false;
    std::set<PVBasicBlock*> after = reach(home, true, home);
    std::set<PVBasicBlock*> before = reach(block, false, home);
    if (after.count(block) == 0 || before.count(block) != 0) return false;
    std::set<PVBasicBlock*> between;
    for (PVBasicBlock* candidate : after) {
      if (before.count(candidate) != 0) between.insert(candidate);
    }
    std::vector<PVBasicBlock*> entered(between.begin(), between.end());
    entered.push_back(block);
    for (PVBasicBlock* target : entered) {
      if (target != block && !walked(target)) return false;
      for (const auto& [pred, pcs] : target->map_incoming_edges) {
        if (reachable(pred) && pred != home && between.count(pred) == 0) return false;
      }
    }
    spans.push_back({home, k, home->list_instructions.size()});
    through_exit.push_back(home);
    for (PVBasicBlock* middle : between) {
      spans.push_back({middle, 0, middle->list_instructions.size()});
      through_exit.push_back(middle);
    }
    spans.push_back({block, 0, j});
  }

  // The value stays in src over the whole range, so the copy taken at the BSSY is still right.
  for (const span_t& span : spans) {
    const std::vector<value_map_t>& where = _locations[span.block];
    const uint64_t end = span.block == block ? span.last : span.last + 1;
    for (uint64_t idx = span.first; idx < end; ++idx) {
      if (idx >= where.size()) return false;
      auto found = where[idx].find(value);
      if (found == where[idx].end() || found->second != src) return false;
    }
  }

  auto fits = [&](uint64_t reg) {
    if (reg < 2 || reg >= kPvSassGeneral.valueless || excluded.count(reg) != 0) return false;
    for (const span_t& span : spans) {
      if (allocated(span.block, reg_type).count(reg) == 0 || _busy[span.block][reg_type].count(reg) != 0) return false;
      const uint64_t count = span.block->list_instructions.size();
      // The budget only falls along a block: its value after the span's last instruction holds
      // over the whole span.
      if (reg >= move_bound(span.block, std::min(span.last + 1, count), reg_type)) return false;
      for (uint64_t idx = span.first; idx <= span.last && idx < count; ++idx) {
        PVInstruction* instruction = span.block->list_instructions[idx];
        if (!dead_before(instruction, reg_type, reg) || in_flight(span.block, idx, reg_type, reg)) return false;
        if (!(span.block == block && idx == j) && written_by(span.block, idx, reg_type).count(reg) != 0) {
          return false;
        }
      }
    }
    return true;
  };
  const reg_set_t& home_set = allocated(home, reg_type);
  for (auto it = home_set.rbegin(); it != home_set.rend(); ++it) {
    if (!fits(*it)) continue;
    const uint64_t dst = *it;
    report(PV_REPORT_LOG, "migration: '%s' relocated from divergent pc=0x%lx to convergent BSSY at pc=0x%lx (BB%lu[%lu])",
           _values.at(value).name.c_str(), pc, bssy_pc, _position.at(home), k);
    add_move(home, k, value, src, dst);
    for (const span_t& span : spans) _busy[span.block][reg_type].insert(dst);
    for (PVBasicBlock* passed : through_exit) _reserved_exit[passed][reg_type].insert(dst);
    current[value] = dst;
    return true;
  }
  return false;
}

void migration_session::handle_overwrite(PVBasicBlock* block, uint64_t j, uint64_t value, step_t& step,
                                         value_map_t& current, std::vector<uint64_t>& failed) {
  PVInstruction* instruction = block->list_instructions[j];
  const std::string& reg_type = class_of(value);
  const uint64_t src = current.at(value);
  auto written = step.written.find(reg_type);
  if (written == step.written.end()) {
    written = step.written.emplace(reg_type, written_by(block, j, reg_type)).first;
  }
  if (!overwrites(block, j, reg_type, src, written->second)) return;
  const uint64_t pc = block->base_pc + j * _size;
  const reg_set_t& block_set = allocated(block, reg_type);
  // A move may take neither a value's register, nor one the instruction names or writes, nor one
  // a matrix word has in flight there.
  auto taken = step.taken.find(reg_type);
  if (taken == step.taken.end()) {
    taken = step.taken.emplace(reg_type, registers_in(step.before, reg_type)).first;
    taken->second.insert(written->second.begin(), written->second.end());
    if (reg_type == kPvSassGeneral.name) _in_flight.add_in_flight(block->base_pc / _size + j, block->base_pc / _size + j, taken->second);
    auto operands = instruction->map_register_operands.find(reg_type);
    if (operands != instruction->map_register_operands.end()) {
      for (const PVOperand* operand : operands->second) {
        if (operand != nullptr) taken->second.insert(operand->value.u64);
      }
    }
  }
  reg_set_t& excluded = taken->second;
  report(PV_REPORT_LOG, "migration: '%s' clobbered at BB%lu[%lu] (pc=0x%lx), role=%s, alloc=%lu, cur=R%lu",
         _values.at(value).name.c_str(), block->id, j, pc, role_text(block).c_str(), block_set.size(), src);
  if (relocate_before_bssy(block, j, value, excluded, current)) {
    excluded.insert(current.at(value));
    return;
  }

  uint64_t dst = 0;
  if (PVRegisterMigrationPlanner::_find_dead_reg_below(block, j, reg_type, move_bound(block, j + 1, reg_type), excluded,
                                                       block_set, dst)) {
    add_move(block, j, value, src, dst);
    current[value] = dst;
    excluded.insert(dst);
    return;
  }
  std::vector<uint64_t> live;
  pv_instruction_live_registers(instruction, reg_type, false, live);
  fail(value, {block, j, PV_MIGRATION_CHAIN_STEP, live.size(), block_set.size(),
               "R" + std::to_string(src) + " clobbered at pc=0x" + hex(pc) + ", no dead reg in allocated set (" +
                   std::to_string(block_set.size()) + " regs)"});
  failed.push_back(value);
}

void migration_session::walk(PVBasicBlock* block) {
  Planner::BBRegState& state = _states[block];
  if (block != _rpo.front()) {
    const std::set<uint64_t> values(_tracked);
    std::map<std::string, reg_set_t> settled;
    for (uint64_t value : values) {
      if (_tracked.count(value) == 0) continue;
      settle_entry(block, value, state.map_in_reg, settled);
      auto entry = state.map_in_reg.find(value);
      if (entry != state.map_in_reg.end() && _tracked.count(value) != 0) settled[class_of(value)].insert(entry->second);
    }
  }
  value_map_t current;
  for (const auto& [value, reg] : state.map_in_reg) {
    if (_tracked.count(value) != 0) current[value] = reg;
  }
  std::vector<value_map_t>& where = _locations[block];
  const uint64_t n = block->list_instructions.size();
  for (uint64_t j = 0; j < n; ++j) {
    const uint64_t pc = block->base_pc + j * _size;
    record_busy(block, current);
    if (_trace_pcs.count(pc) != 0) {
      for (const auto& [value, reg] : current) _result.map_trace_pc_regs[pc][value] = reg;
    }
    std::vector<uint64_t> failed;
    if (block->list_instructions[j] != nullptr) {
      step_t step{current, {}, {}};
      for (const auto& [value, reg] : step.before) {
        if (_tracked.count(value) != 0) handle_overwrite(block, j, value, step, current, failed);
      }
    }
    for (uint64_t value : failed) current.erase(value);
    record_busy(block, current);
    where.push_back(current);
  }
  where.push_back(current);
  state.map_out_reg = current;
  for (const auto& [value, reg] : current) {
    _exit_aliases[block][value] = {reg};
    _exit_alias_owner[block][{class_of(value), reg}] = value;
  }
}

void migration_session::reconcile_edges() {
  for (PVBasicBlock* block : _rpo) {
    if (!walked(block)) continue;
    for (const auto& [pred, pcs] : block->map_incoming_edges) {
      if (!walked(pred)) continue;
      const std::set<uint64_t> values(_tracked);
      for (uint64_t value : values) {
        if (_tracked.count(value) == 0) continue;
        const value_map_t& in = _states[block].map_in_reg;
        auto expected = in.find(value);
        if (expected == in.end()) continue;
        const uint64_t dst = expected->second;
        const reg_set_t& aliases = _exit_aliases[pred][value];
        if (aliases.count(dst) != 0) continue;
        const std::string& reg_type = class_of(value);
        const value_map_t& out = _states[pred].map_out_reg;
        auto delivered = out.find(value);
        if (delivered != out.end() && (reg_type != "general" || allocated(pred, reg_type).count(dst) != 0) &&
            exit_move_fits(pred, value, reg_type, dst)) {
          add_exit_move(pred, value, delivered->second, dst);
          continue;
        }
        std::string reason = "preds: ";
        for (const auto& [other, other_pcs] : block->map_incoming_edges) {
          if (!walked(other)) continue;
          auto reg = _states[other].map_out_reg.find(value);
          if (reg != _states[other].map_out_reg.end()) {
            reason += "BB" + std::to_string(other->id) + "=R" + std::to_string(reg->second) + " ";
          }
        }
        fail(value, {block, UINT64_MAX, PV_MIGRATION_RENDEZVOUS, 0, allocated(pred, reg_type).size(), reason});
      }
    }
  }
}

void migration_session::run(const std::vector<Planner::HeldValue>& values) {
  std::map<PVBasicBlock*, PVBasicBlock*> idom;
  _planner._build_dominator_tree(_blocks, idom, _rpo);
  for (uint64_t i = 0; i < _blocks.size(); ++i) _position[_blocks[i]] = i;
  for (uint64_t i = 0; i < _rpo.size(); ++i) _rpo_order[_rpo[i]] = i;
  report(PV_REPORT_LOG, "migration planner: %lu BBs, %lu values, %lu trace PCs, warp_spec=%s, kernel_regs=%lu",
         _blocks.size(), values.size(), _trace_pcs.size(), _result.warp_spec.detected ? "yes" : "no",
         static_cast<uint64_t>(_def.nb_reg_per_thread));
  select_relevant_blocks();
  for (const Planner::HeldValue& value : values) {
    _tracked.insert(value.value_id);
    _states[_rpo.front()].map_in_reg[value.value_id] = value.init_reg;
    _values[value.value_id] = value;
  }
  for (PVBasicBlock* block : _rpo) {
    if (_relevant.count(block) != 0) walk(block);
  }
  reconcile_edges();

  for (uint64_t value : _tracked) {
    _result.map_value_movs[value];
    report(PV_REPORT_LOG, "migration: value '%s' OK", _values.at(value).name.c_str());
  }
  for (const PVMigrationFailure& failure : _result.list_failures) {
    report(PV_REPORT_WARN, "migration: value '%s' FAILED at BB%lu: %s (mode=%s, role=%s)",
           failure.value_name.c_str(), failure.bb_id, failure.reason.c_str(), pv_migration_mode_str(failure.mode),
           failure.role.c_str());
  }
  report(PV_REPORT_LOG, "migration planner: %lu values migrated, %lu failed, %lu total MOVs",
         _result.map_value_movs.size(), _result.list_failures.size(), _result.list_movs.size());
  for (const auto& [pc, regs] : _result.map_trace_pc_regs) {
    std::string text;
    for (const auto& [value, reg] : regs) text += "v" + std::to_string(value) + "=R" + std::to_string(reg) + " ";
    report(PV_REPORT_LOG, "migration: trace PC 0x%lx: %s", pc, text.c_str());
  }
}

}  // namespace

pv_retval_t PVRegisterMigrationPlanner::plan(const PVKernelDef* def, const std::vector<HeldValue>& values,
                                             const std::set<uint64_t>& trace_pcs, uint64_t instruction_size,
                                             PVMigrationResult& result) {
  result = PVMigrationResult();
  const auto* sass = dynamic_cast<const PVKernelDef_CUDA_SASS*>(def);
  if (sass == nullptr) {
    PV_WARN_M("failed to plan register migration, not a SASS kernel definition");
    return PV_FAILED_INVALID_INPUT;
  }
  if (instruction_size == 0) {
    PV_WARN_M("failed to plan register migration, instruction size is 0");
    return PV_FAILED_INVALID_INPUT;
  }
  const std::string refused = refusal(values);
  if (!refused.empty()) {
    PV_WARN_M("failed to plan register migration, %s", refused.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  // Without liveness no register is known to be dead, and moves into live ones would break
  // the kernel.
  if (sass->list_basic_blocks().empty() || !sass->is_register_liveness_parsed) {
    PV_WARN_M("failed to plan register migration, CFG or register liveness haven't parsed: kernel(%s)",
              sass->mangled_prototype.c_str());
    return PV_FAILED_NOT_READY;
  }
  result.warp_spec = _detect_warp_spec(def, instruction_size);
  const std::vector<DivergenceRegion> regions = _detect_divergence_regions(def, instruction_size);
  if (values.empty()) return PV_SUCCESS;
  migration_session session(*this, *sass, trace_pcs, instruction_size, result, regions);
  session.run(values);
  return PV_SUCCESS;
}
