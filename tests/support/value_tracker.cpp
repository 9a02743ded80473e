#include "support/value_tracker.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <sstream>
#include <utility>

#include "common/kernel/basic_block.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"

namespace pv_test {

namespace {

using reg_key_t = std::pair<std::string, uint64_t>;  // (class, register)

struct state_t {
  std::map<reg_key_t, uint64_t> holds;  // register -> the value it holds
  std::set<reg_key_t> moved;            // written by a move, not since by the kernel
  uint64_t nb_general = 255;            // general registers the warp holds: R0 up to this one, excluded
  bool operator<(const state_t& other) const {
    if (holds != other.holds) return holds < other.holds;
    return moved != other.moved ? moved < other.moved : nb_general < other.nb_general;
  }
};

// The general register count a USETMAXREG sets; none for other instructions.
std::optional<uint64_t> register_count_set(const PVInstruction* instruction) {
  if (instruction->get_def()->readable_name.rfind("USETMAXREG", 0) != 0) return std::nullopt;
  auto count = instruction->map_operands.find("Sb");
  return count == instruction->map_operands.end() ? 0 : count->second->value.u64;
}

enum class guard_t { always, never, sometimes };

guard_t guard_of(const PVInstruction* instruction) {
  guard_t guard = guard_t::always;
  for (const char* name : {"Pg", "UPg"}) {
    auto predicate = instruction->map_operands.find(name);
    if (predicate == instruction->map_operands.end() || predicate->second == nullptr) continue;
    auto negation = instruction->map_operands.find(std::string(name) + "@not");
    const bool negated = negation != instruction->map_operands.end() && negation->second != nullptr &&
                         negation->second->value.u64 != 0;
    if (predicate->second->value.u64 != 7) {
      guard = guard_t::sometimes;
    } else if (negated) {
      return guard_t::never;
    }
  }
  return guard;
}

class tracker_t {
 public:
  tracker_t(const PVKernelDef& def, uint64_t size, const std::vector<PVRegisterMigrationPlanner::HeldValue>& values,
            const PVMigrationResult& result)
      : _def(def), _size(size), _result(result) {
    for (const auto& value : values) _class_of[value.value_id] = value.reg_type;
    const auto& blocks = def.list_basic_blocks();
    for (const PVMigrationMOV& move : result.list_movs) {
      if (move.bb_idx >= blocks.size()) {
        error("move of value " + std::to_string(move.value_id) + " into a block past the list");
        continue;
      }
      _moves[{blocks[move.bb_idx], move.insert_idx}].push_back(&move);
    }
  }

  value_tracker_report_t run(const std::vector<PVRegisterMigrationPlanner::HeldValue>& values) {
    const auto& blocks = _def.list_basic_blocks();
    if (blocks.empty()) return _report;
    state_t start;
    for (const auto& value : values) start.holds[{value.reg_type, value.init_reg}] = value.value_id;
    std::set<std::pair<const PVBasicBlock*, state_t>> seen;
    std::deque<std::pair<const PVBasicBlock*, state_t>> work{{blocks.front(), start}};
    while (!work.empty() && _report.errors.size() < 20) {
      auto [block, state] = std::move(work.front());
      work.pop_front();
      if (!seen.insert({block, state}).second) continue;
      run_block(block, state);
      for (const auto& [next, pcs] : block->map_outgoing_edges) {
        state_t out = state;
        if (next->base_pc == block->end_pc + _size && !block->list_instructions.empty()) {
          run_moves(block, block->list_instructions.size(), out);
        }
        work.push_back({next, std::move(out)});
      }
    }
    _report.nb_states = seen.size();
    return _report;
  }

 private:
  void error(const std::string& text) {
    if (_report.errors.size() < 20) _report.errors.push_back(text);
  }

  std::string where(const PVBasicBlock* block, uint64_t pc) const {
    std::ostringstream out;
    out << "BB" << block->id << " pc=0x" << std::hex << pc;
    return out.str();
  }

  void run_moves(const PVBasicBlock* block, uint64_t index, state_t& state) {
    auto moves = _moves.find({block, index});
    if (moves == _moves.end()) return;
    for (const PVMigrationMOV* move : moves->second) {
      const reg_key_t src{move->reg_type, move->src_reg};
      const reg_key_t dst{move->reg_type, move->dst_reg};
      if (move->reg_type == "general" && std::max(move->src_reg, move->dst_reg) >= state.nb_general) {
        error(where(block, block->base_pc + index * _size) + ": a move of value " + std::to_string(move->value_id) +
              " names a general register at or above the warp's " + std::to_string(state.nb_general));
      }
      auto held = state.holds.find(src);
      if (held != state.holds.end()) {
        state.holds[dst] = held->second;
      } else {
        state.holds.erase(dst);
      }
      state.moved.insert(dst);
    }
  }

  void check_trace(const PVBasicBlock* block, uint64_t pc, const state_t& state, const char* when) {
    auto entry = _result.map_trace_pc_regs.find(pc);
    if (entry == _result.map_trace_pc_regs.end()) return;
    for (const auto& [value, reg] : entry->second) {
      auto cls = _class_of.find(value);
      if (cls == _class_of.end()) {
        error(where(block, pc) + ": unknown value " + std::to_string(value));
        continue;
      }
      if (cls->second == "general" && reg >= state.nb_general) {
        error(where(block, pc) + " " + when + " the moves: value " + std::to_string(value) + " is named in R" +
              std::to_string(reg) + ", at or above the warp's " + std::to_string(state.nb_general) + " registers");
      }
      auto held = state.holds.find({cls->second, reg});
      if (held == state.holds.end() || held->second != value) {
        error(where(block, pc) + " " + when + " the moves: value " + std::to_string(value) + " is not in " +
              cls->second + " " + std::to_string(reg));
      }
    }
  }

  void run_block(const PVBasicBlock* block, state_t& state) {
    for (uint64_t i = 0; i < block->list_instructions.size(); ++i) {
      const uint64_t pc = block->base_pc + i * _size;
      _report.set_pc_reached.insert(pc);
      check_trace(block, pc, state, "before");
      run_moves(block, i, state);
      check_trace(block, pc, state, "after");
      const PVInstruction* instruction = block->list_instructions[i];
      if (instruction == nullptr) continue;
      const guard_t guard = guard_of(instruction);
      if (guard == guard_t::never) continue;
      // Reads first (a guarded write keeps the old value on some threads: a read too).
      for (const auto& [cls, operands] : instruction->map_register_operands) {
        for (const PVOperand* operand : operands) {
          const std::string& access = operand->get_def()->optype;
          const bool reads = access == "r" || access == "rw" || (access == "w" && guard == guard_t::sometimes);
          if (reads && state.moved.count({cls, operand->value.u64}) != 0) {
            error(where(block, pc) + ": the kernel reads " + cls + " " + std::to_string(operand->value.u64) +
                  " that a move wrote");
          }
        }
      }
      for (const auto& [cls, operands] : instruction->map_register_operands) {
        for (const PVOperand* operand : operands) {
          const std::string& access = operand->get_def()->optype;
          if (access != "w" && access != "rw") continue;
          state.holds.erase({cls, operand->value.u64});
          if (guard == guard_t::always) state.moved.erase({cls, operand->value.u64});
        }
      }
      // A switch sets the warp's count: the general registers at and above it are not the warp's.
      if (const std::optional<uint64_t> count = register_count_set(instruction)) {
        state.nb_general = *count;
        state.holds.erase(state.holds.lower_bound({"general", *count}), state.holds.lower_bound({"general", 256}));
        state.moved.erase(state.moved.lower_bound({"general", *count}), state.moved.lower_bound({"general", 256}));
      }
    }
  }

  const PVKernelDef& _def;
  const uint64_t _size;
  const PVMigrationResult& _result;
  std::map<uint64_t, std::string> _class_of;
  std::map<std::pair<const PVBasicBlock*, uint64_t>, std::vector<const PVMigrationMOV*>> _moves;
  value_tracker_report_t _report;
};

}  // namespace

value_tracker_report_t track_values(const PVKernelDef& def, uint64_t instruction_size,
                                    const std::vector<PVRegisterMigrationPlanner::HeldValue>& values,
                                    const PVMigrationResult& result) {
  tracker_t tracker(def, instruction_size, values, result);
  return tracker.run(values);
}

}  // namespace pv_test
