/*
 * Replays a register migration plan over a kernel's basic blocks, following which value each
 * register holds rather than its bits. The constructor of tracker_t indexes the planned moves by
 * block and insertion index. run() then takes (block, state) pairs from a queue, passes them
 * through run_block() and hands a copy of the resulting state to each successor block. For an
 * instruction the order is trace check, moves, trace check, kernel reads, kernel writes, then
 * matrix words, unseen calls and register count switches. Findings gather in one report, and the
 * search stops at 20 errors.
 */
#include "support/value_tracker.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <sstream>
#include <tuple>
#include <utility>

#include "common/kernel/basic_block.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"

namespace pv_test {

namespace {

using reg_key_t = std::pair<std::string, uint64_t>;  // (class, register)

// What is known at one point of one path. A register missing from holds has unknown content, and a
// trace entry that names it fails. Two paths that reach a block with equal states are explored
// once, so a new field that affects the checks must also go into tie(); otherwise states that
// differ in it would be taken for the same.
struct state_t {
  std::map<reg_key_t, uint64_t> holds;  // register -> the value it holds
  std::set<reg_key_t> moved;            // written by a move, not since by the kernel
  uint64_t nb_general = 255;            // general registers the warp holds: R0 up to this one, excluded
  // Warpgroup matrix words in flight: the general registers of the words since the last gsb0
  // (a group not closed yet), and those of each closed group, the oldest first.
  std::set<uint64_t> open_group;
  std::vector<std::set<uint64_t>> groups;
  std::set<uint64_t> moved_since_fence;  // general registers moves wrote since the last WARPGROUP.ARRIVE
  auto tie() const { return std::tie(holds, moved, nb_general, open_group, groups, moved_since_fence); }
  bool operator<(const state_t& other) const { return tie() < other.tie(); }
};

// The general register count a USETMAXREG sets; none for other instructions.
std::optional<uint64_t> register_count_set(const PVInstruction* instruction) {
  if (instruction->get_def()->readable_name.rfind("USETMAXREG", 0) != 0) return std::nullopt;
  auto count = instruction->map_operands.find("Sb");
  // A switch without the Sb operand counts as 0, which takes every general register away from the
  // warp.
  return count == instruction->map_operands.end() ? 0 : count->second->value.u64;
}

enum class guard_t { always, never, sometimes };

// Predicate 7 is the constant true one. Guard 7 runs always, its negation never, and another
// number may hold on some threads only. Either guard being a negated 7 is enough for never, while
// one variable guard makes the result sometimes: Pg = 3 with UPg = 7 gives sometimes.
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

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool is_matrix_word(const PVInstruction* instruction) {
  const std::string& name = instruction->get_def()->readable_name;
  return starts_with(name, "HGMMA") || starts_with(name, "IGMMA") || starts_with(name, "QGMMA") ||
         starts_with(name, "BGMMA");
}

// A matrix word closes its group when its group field (bits 84-86) says gsb0.
bool closes_group(const PVInstruction* instruction) {
  // The field has one of two names, and the first one present decides. Without either the group
  // stays open.
  for (const char* name : {"gsb", "label_84_86"}) {
    auto field = instruction->map_operands.find(name);
    if (field != instruction->map_operands.end() && field->second != nullptr) return field->second->value.u64 == 0;
  }
  return false;
}

std::set<uint64_t> general_registers_of(const PVInstruction* instruction) {
  std::set<uint64_t> regs;
  auto operands = instruction->map_register_operands.find("general");
  if (operands == instruction->map_register_operands.end()) return regs;
  for (const PVOperand* operand : operands->second) {
    // 255 is the zero register RZ: it stores nothing, so it cannot be in flight.
    if (operand->value.u64 < 255) regs.insert(operand->value.u64);
  }
  return regs;
}

// A call whose callee the graph does not hold: through a register, or to an absolute address.
bool calls_unseen_code(const PVInstruction* instruction) {
  const std::string& name = instruction->get_def()->readable_name;
  if (!starts_with(name, "CALL")) return false;
  return instruction->map_operands.count("Ra") != 0 || instruction->map_operands.count("URa") != 0 ||
         name.find("abs") != std::string::npos || name.find("ABS") != std::string::npos;
}

// Whether the calling convention leaves the register to a callee, which may overwrite it.
bool callee_may_write(const std::string& cls, uint64_t id) {
  if (cls == "general") {
    // From R36 on, the upper four of every eight registers are kept: 36 % 8 is 4, so R36 to R39
    // are kept, 40 % 8 is 0, so R40 to R43 are not, and R44 to R47 are kept again. Below that, R20
    // and R21 are free to the callee, between two kept runs.
    const bool kept = id == 1 || id == 2 || (id >= 16 && id <= 19) || (id >= 22 && id <= 31) || (id >= 36 && id % 8 >= 4);
    return !kept;
  }
  if (cls == "uniform_general") return id < 36;
  return true;  // predicates
}

// Whether a move placed after the instruction, at the end of its block, can run: not after a
// jump, return or exit that is always taken.
bool may_fall_through(const PVInstruction* instruction) {
  // A guard that may fail leaves a way past the instruction, whatever its kind.
  if (instruction == nullptr || guard_of(instruction) != guard_t::always) return true;
  const std::string& name = instruction->get_def()->readable_name;
  for (const char* always_leaves : {"BRX", "JMX", "JMP", "RET", "EXIT"}) {
    if (starts_with(name, always_leaves)) return false;
  }
  // The name has to match exactly here: a plain instruction or a call ends the block by running
  // on, and so gives true.
  if (name != "BRA") return true;
  // BRA.DIV, BRA.CONV and BRA.U with a uniform predicate may go on.
  for (const auto& [operand_name, operand] : instruction->map_operands) {
    if (operand == nullptr || operand->get_def() == nullptr) continue;
    const std::string& type = operand->get_def()->type;
    // Predicate 7 is constant true and cannot stop the branch. The guard UPg is left out because
    // guard_of() has already judged it.
    if (type == "UniformPredicate" && operand_name != "UPg" && operand->value.u64 != 7) return true;
  }
  auto opcode = instruction->map_operands.find("Opcode");
  if (opcode != instruction->map_operands.end()) {
    // A nonzero constraint on the opcode marks a branch variant that may go on, even where no
    // uniform predicate shows it.
    for (const PVOperand_SASS* constraint : static_cast<const PVOperand_SASS*>(opcode->second)->list_constrains) {
      if (constraint != nullptr && constraint->has_value && constraint->value.u64 != 0) return true;
    }
  }
  return false;
}

// Holds references to the kernel and the plan, and pointers to the plan's moves, so both must
// outlive it and list_movs must not change meanwhile. One object serves one run, as the report and
// the set of moves that ran are not reset.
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
      // Moves at the same place keep their order in the plan, which run_moves() relies on.
      _moves[{blocks[move.bb_idx], move.insert_idx}].push_back(&move);
    }
  }

  // Searches breadth first from the first block, with the values in their initial registers. A
  // loop brings its block back with a new state until nothing changes any more; then the pair is
  // already in seen and that path ends.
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
      const bool falls_through =
          !block->list_instructions.empty() && may_fall_through(block->list_instructions.back());
      for (const auto& [next, pcs] : block->map_outgoing_edges) {
        // Each edge gets its own copy, because the moves at the block's end belong to the
        // fall-through edge alone.
        state_t out = state;
        // end_pc is the address of the last instruction, not one past it: with 16-byte
        // instructions, a block ending at 0x30 falls through to the one at 0x40. After a
        // conditional branch, the taken edge to another block skips these moves.
        if (falls_through && next->base_pc == block->end_pc + _size) {
          run_moves(block, block->list_instructions.size(), out);
        }
        work.push_back({next, std::move(out)});
      }
    }
    _report.nb_states = seen.size();
    // With errors present the search may have stopped early, and moves it had not reached yet
    // would be reported as running on no path.
    if (_report.errors.empty()) {
      for (const PVMigrationMOV& move : _result.list_movs) {
        if (_ran.count(&move) == 0) {
          error("a move of value " + std::to_string(move.value_id) + " into " + move.reg_type + " " +
                std::to_string(move.dst_reg) + " at block " + std::to_string(move.bb_idx) + "[" +
                std::to_string(move.insert_idx) + "] runs on no path");
        }
      }
    }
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
    // Moves run one after another, not at once. R4 to R5 followed by R5 to R4 leaves the old R4
    // value in both registers, so a plan that swaps two registers needs a third.
    for (const PVMigrationMOV* move : moves->second) {
      const reg_key_t src{move->reg_type, move->src_reg};
      const reg_key_t dst{move->reg_type, move->dst_reg};
      _ran.insert(move);
      ++_report.nb_checks;
      if (move->reg_type == "general") {
        bool in_flight = state.open_group.count(move->dst_reg) != 0;
        for (const std::set<uint64_t>& group : state.groups) in_flight = in_flight || group.count(move->dst_reg) != 0;
        if (in_flight) {
          error(where(block, block->base_pc + index * _size) + ": a move of value " + std::to_string(move->value_id) +
                " writes R" + std::to_string(move->dst_reg) + ", which a matrix word has in flight");
        }
        state.moved_since_fence.insert(move->dst_reg);
      }
      // With a count of 40, R39 is the last register the warp has; a move from R4 to R40 is
      // reported because the larger of the two numbers counts.
      if (move->reg_type == "general" && std::max(move->src_reg, move->dst_reg) >= state.nb_general) {
        error(where(block, block->base_pc + index * _size) + ": a move of value " + std::to_string(move->value_id) +
              " names a general register at or above the warp's " + std::to_string(state.nb_general));
      }
      auto held = state.holds.find(src);
      if (held != state.holds.end()) {
        state.holds[dst] = held->second;
      } else {
        // Copying an unknown content makes the destination unknown too; keeping its old value
        // would let a later trace check pass wrongly.
        state.holds.erase(dst);
      }
      state.moved.insert(dst);
    }
  }

  // Called with the same table entry before and after the moves at a pc, so a named register must
  // hold its value at both times: a move placed there may neither bring the value in nor overwrite
  // it. A pc without an entry checks nothing.
  void check_trace(const PVBasicBlock* block, uint64_t pc, const state_t& state, const char* when) {
    auto entry = _result.map_trace_pc_regs.find(pc);
    if (entry == _result.map_trace_pc_regs.end()) return;
    for (const auto& [value, reg] : entry->second) {
      ++_report.nb_checks;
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

  // Changes state in place to what holds after the last instruction. Moves at the index past that
  // instruction are not run here but in run(), which knows the edge taken.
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
          // For example, a write to R8 guarded by P3 leaves the old R8 on threads where P3 is
          // false. If a move took R8, those threads would go on with the moved value.
          const bool reads = access == "r" || access == "rw" || (access == "w" && guard == guard_t::sometimes);
          if (reads && state.moved.count({cls, operand->value.u64}) != 0) {
            error(where(block, pc) + ": the kernel reads " + cls + " " + std::to_string(operand->value.u64) +
                  " that a move wrote");
          }
        }
      }
      // Writes follow in a loop of their own, after all reads: an instruction that both reads and
      // writes R8 must be checked against the mark before its write clears it.
      for (const auto& [cls, operands] : instruction->map_register_operands) {
        for (const PVOperand* operand : operands) {
          const std::string& access = operand->get_def()->optype;
          if (access != "w" && access != "rw") continue;
          // Even a guarded write loses the tracked value, since some threads overwrite it. The
          // moved mark goes only with an unguarded write, since other threads still see what the
          // move left. Both choices lean towards reporting an error.
          state.holds.erase({cls, operand->value.u64});
          if (guard == guard_t::always) state.moved.erase({cls, operand->value.u64});
        }
      }
      run_matrix_words(block, pc, instruction, guard, state);
      if (calls_unseen_code(instruction)) {
        // The moved marks stay, so that a kernel read after the call of a register that a move
        // wrote is still reported.
        for (auto it = state.holds.begin(); it != state.holds.end();) {
          it = callee_may_write(it->first.first, it->first.second) ? state.holds.erase(it) : std::next(it);
        }
      }
      // A switch sets the warp's count: the general registers at and above it are not the warp's.
      if (const std::optional<uint64_t> count = register_count_set(instruction)) {
        state.nb_general = *count;
        // Keys sort by class and then by number, so this range covers general registers only: a
        // count of 40 drops R40 to R255 and leaves uniform registers and predicates alone.
        state.holds.erase(state.holds.lower_bound({"general", *count}), state.holds.lower_bound({"general", 256}));
        state.moved.erase(state.moved.lower_bound({"general", *count}), state.moved.lower_bound({"general", 256}));
      }
    }
  }

  // The groups of warpgroup matrix words: a word joins the open group (a move since the fence
  // must not have written its registers), gsb0 closes the group, and WARPGROUP.DEPBAR.LE gsb0, N
  // retires all but the N newest closed groups. A guarded wait may not run: it retires nothing.
  void run_matrix_words(const PVBasicBlock* block, uint64_t pc, const PVInstruction* instruction, guard_t guard,
                        state_t& state) {
    const std::string& name = instruction->get_def()->readable_name;
    if (name == "WARPGROUP") {
      state.moved_since_fence.clear();
    } else if (starts_with(name, "WARPGROUP.depbar") || starts_with(name, "WARPGROUP.DEPBAR")) {
      auto count = instruction->map_operands.find("Sb");
      if (guard == guard_t::always && count != instruction->map_operands.end() &&
          count->second->value.u64 < state.groups.size()) {
        // Groups are stored oldest first, so the front goes: with three closed groups and N = 1,
        // the first two are retired. If N is at least the number of groups, nothing changes, and
        // the open group is not touched in either case.
        state.groups.erase(state.groups.begin(), state.groups.end() - static_cast<long>(count->second->value.u64));
      }
    } else if (is_matrix_word(instruction)) {
      const std::set<uint64_t> regs = general_registers_of(instruction);
      for (uint64_t reg : regs) {
        // The fence makes earlier register writes visible to the matrix word, so a move between
        // the two comes too late for it.
        if (state.moved_since_fence.count(reg) != 0) {
          error(where(block, pc) + ": a move wrote R" + std::to_string(reg) +
                " after the fence before the matrix word that reads or writes it");
        }
      }
      state.open_group.insert(regs.begin(), regs.end());
      if (closes_group(instruction)) {
        state.groups.push_back(std::move(state.open_group));
        state.open_group.clear();
        // A loop that never waits would grow the list without end: the oldest groups merge,
        // which only keeps their registers in flight longer.
        if (state.groups.size() > 16) {
          // At 17 groups the first joins the second, which leaves 16. The bound also keeps the
          // number of distinct states finite, without which the search in run() would not end on
          // such a loop.
          state.groups[1].insert(state.groups[0].begin(), state.groups[0].end());
          state.groups.erase(state.groups.begin());
        }
      }
    }
  }

  const PVKernelDef& _def;
  const uint64_t _size;
  std::set<const PVMigrationMOV*> _ran;
  const PVMigrationResult& _result;
  std::map<uint64_t, std::string> _class_of;
  // The key is (block, insertion index). The index may equal the block's instruction count, which
  // stands for the end of the block.
  std::map<std::pair<const PVBasicBlock*, uint64_t>, std::vector<const PVMigrationMOV*>> _moves;
  value_tracker_report_t _report;
};

}  // namespace

// values is needed twice: the constructor takes the register class of each value from it, and
// run() the registers they start in.
value_tracker_report_t track_values(const PVKernelDef& def, uint64_t instruction_size,
                                    const std::vector<PVRegisterMigrationPlanner::HeldValue>& values,
                                    const PVMigrationResult& result) {
  tracker_t tracker(def, instruction_size, values, result);
  return tracker.run(values);
}

}  // namespace pv_test
