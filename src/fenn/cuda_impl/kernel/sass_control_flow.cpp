/*
 * Classifies a decoded instruction by its operands and its definition's name: whether it runs,
 * what transfer it makes and where a pc-relative one lands. pv_sass_guard_of reads the guard
 * predicates, and pv_sass_taken_of can only weaken its result from always to conditional. The kind
 * comes from the name first and, for calls, from the operands. Kind and guard meet in
 * pv_sass_may_leave, from which pv_sass_may_fall_through is derived, so the two rules cannot drift
 * apart. Nothing is kept between calls, so they may come in any order.
 */
#include "fenn/cuda_impl/kernel/sass_control_flow.h"

#include <string>
#include <string_view>

#include "common/memory/pointer_memo.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"

namespace {

constexpr uint64_t k_pt = 7;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

const PVOperand* operand_of(const PVInstruction* instruction, const std::string& name) {
  auto it = instruction->map_operands.find(name);
  return it == instruction->map_operands.end() ? nullptr : it->second;
}

// Whether the instruction's target offset ("sImm" or "Sa") is counted from the next instruction.
bool has_pc_relative_offset(const PVInstruction* instruction) {
  for (const char* name : {"sImm", "Sa"}) {
    // A dynamic_cast of null gives null, so a missing operand and one of another class both just
    // move on to the next name.
    const auto* offset = dynamic_cast<const PVOperand_SASS*>(operand_of(instruction, name));
    if (offset != nullptr && offset->get_def_sass() != nullptr && offset->get_def_sass()->is_pc_relative) return true;
  }
  return false;
}

}  // namespace

// Merges all guard operands present: conditional sticks once set, and a negated PT ends the search
// at once. With Pg 3 and UPg 7 unnegated the result is conditional; with Pg 3 and UPg 7 negated it
// is never, as one false guard is enough.
pv_sass_guard_t pv_sass_guard_of(const PVInstruction* instruction) {
  static const std::string names[][2] = {{"Pg", "Pg@not"}, {"Pp", "Pp@not"}, {"UPg", "UPg@not"}, {"UPp", "UPp@not"}};
  pv_sass_guard_t guard = pv_sass_guard_t::always;
  for (const auto& [name, negation_name] : names) {
    const PVOperand* predicate = operand_of(instruction, name);
    if (predicate == nullptr) continue;
    // The value of such an operand cannot be read as a predicate index, so it counts as
    // conditional. The loop goes on because a later guard may still give never.
    if (predicate->get_def() == nullptr || !contains(predicate->get_def()->type, "Predicate")) {
      guard = pv_sass_guard_t::conditional;
      continue;
    }
    const PVOperand* negation = operand_of(instruction, negation_name);
    const uint64_t value = predicate->value.u64;
    if (negation == nullptr) {
      if (value != k_pt) guard = pv_sass_guard_t::conditional;
    } else if (value != k_pt) {
      guard = pv_sass_guard_t::conditional;
    } else if (negation->value.u64 != 0) {
      return pv_sass_guard_t::never;
    }
  }
  return guard;
}

pv_sass_guard_t pv_sass_taken_of(const PVInstruction* instruction) {
  const pv_sass_guard_t guard = pv_sass_guard_of(instruction);
  // Only always can be weakened below. Returning never unchanged matters, since the later checks
  // would turn it into conditional.
  if (guard != pv_sass_guard_t::always) return guard;
  const auto* opcode = dynamic_cast<const PVOperand_SASS*>(operand_of(instruction, "Opcode"));
  if (opcode != nullptr) {
    for (const PVOperand_SASS* constraint : opcode->list_constrains) {
      if (constraint != nullptr && (constraint->enum_label == "DIV" || constraint->enum_label == "CONV")) {
        return pv_sass_guard_t::conditional;
      }
    }
  }
  // A uniform predicate that is no guard ("P24" of BRA.U UP0): taken only when it holds.
  for (const auto& [name, operand] : instruction->map_operands) {
    // UPg and UPp were already weighed as guards. The type must match exactly, so operands of the
    // general predicate type are not tested here. For the rest, value 7 without negation keeps
    // always, while 7 negated gives conditional and not never, which keeps both edges.
    if (operand == nullptr || operand->get_def() == nullptr || operand->get_def()->type != "UniformPredicate" ||
        name == "UPg" || name == "UPp") {
      continue;
    }
    const PVOperand* negation = operand_of(instruction, name + "@not");
    if (operand->value.u64 != k_pt || (negation != nullptr && negation->value.u64 != 0)) {
      return pv_sass_guard_t::conditional;
    }
  }
  return guard;
}

namespace {

// The transfer a definition's name gives; every call is taken as one to a known callee until its
// operands say otherwise.
pv_sass_transfer_t __transfer_of_name(const std::string& name) {
  // The tests match anywhere in the name and the first hit wins, so their order matters: a name
  // holding both "call" and "ret" is a call.
  if (contains(name, "brx") || contains(name, "jmx") || contains(name, "jmp")) return pv_sass_transfer_t::indirect;
  if (contains(name, "call")) return pv_sass_transfer_t::call;
  if (contains(name, "ret")) return pv_sass_transfer_t::ret;
  if (contains(name, "bra")) return pv_sass_transfer_t::branch;
  if (contains(name, "exit")) return pv_sass_transfer_t::exit;
  return pv_sass_transfer_t::none;
}

pv_sass_transfer_t __transfer_of(const PVInstruction* instruction, pv_sass_transfer_t by_name) {
  if (by_name != pv_sass_transfer_t::call) return by_name;
  // A call through a register, general or uniform (absolute, or relative to a register), has
  // no fixed callee; nor has an absolute one, whose address a relocation fills in.
  const bool through_register = operand_of(instruction, "Ra") != nullptr || operand_of(instruction, "URa") != nullptr;
  // The || binds tighter than the ?:, so either condition alone makes the callee unknown. A
  // register operand decides even when the offset beside it is pc-relative.
  return through_register || !has_pc_relative_offset(instruction) ? pv_sass_transfer_t::call_unknown
                                                                   : pv_sass_transfer_t::call;
}

}  // namespace

// The instruction must not be null here, unlike in pv_sass_transfers_of and the one-argument
// pv_sass_may_leave; only a missing definition is handled.
pv_sass_transfer_t pv_sass_transfer_of(const PVInstruction* instruction) {
  const PVInstructionDef* def = instruction->get_def();
  if (def == nullptr) return pv_sass_transfer_t::none;
  return __transfer_of(instruction, __transfer_of_name(def->name));
}

std::vector<pv_sass_transfer_t> pv_sass_transfers_of(const std::vector<PVInstruction*>& list) {
  std::vector<pv_sass_transfer_t> kinds(list.size(), pv_sass_transfer_t::none);
  // Holds only what the name gives, which all instructions of a definition share. The call
  // refinement reads each instruction's own operands, so it must stay outside the memo.
  pv_pointer_memo_t<PVInstructionDef, pv_sass_transfer_t> by_name;
  for (size_t i = 0; i < list.size(); ++i) {
    const PVInstructionDef* def = list[i] != nullptr ? list[i]->get_def() : nullptr;
    if (def == nullptr) continue;
    const pv_sass_transfer_t kind =
        by_name.value_of(def, [](const PVInstructionDef* key) { return __transfer_of_name(key->name); });
    kinds[i] = __transfer_of(list[i], kind);
  }
  return kinds;
}

bool pv_sass_may_leave(pv_sass_transfer_t kind, pv_sass_guard_t taken) {
  return kind != pv_sass_transfer_t::none && kind != pv_sass_transfer_t::call_unknown &&
         taken != pv_sass_guard_t::never;
}

bool pv_sass_may_fall_through(pv_sass_transfer_t kind, pv_sass_guard_t taken) {
  // An always taken branch leaves and does not fall through; a conditional one does both; a never
  // taken one, a call_unknown or a plain instruction only falls through.
  return !pv_sass_may_leave(kind, taken) || taken != pv_sass_guard_t::always;
}

bool pv_sass_may_leave(const PVInstruction* instruction) {
  if (instruction == nullptr || instruction->get_def() == nullptr) return false;
  const pv_sass_transfer_t kind = pv_sass_transfer_of(instruction);
  // Testing for none first does not change the result; it spares plain instructions the operand
  // walk of pv_sass_taken_of.
  return kind != pv_sass_transfer_t::none && pv_sass_may_leave(kind, pv_sass_taken_of(instruction));
}

bool pv_sass_branch_target(const PVInstruction* instruction, uint64_t pc, uint64_t instruction_size,
                           uint64_t& target) {
  for (const char* name : {"sImm", "Sa"}) {
    const PVOperand* offset = operand_of(instruction, name);
    if (offset == nullptr || offset->get_def() == nullptr || !offset->get_def()->is_imm) continue;
    // An immediate without a value ends the search: "Sa" is not tried after such an "sImm", and
    // target stays untouched.
    if (!offset->has_value) return false;
    // The sum is unsigned and wraps, so a backward offset works when u64 holds it sign-extended:
    // pc 0x100, size 0x10 and offset -0x20 give 0xf0.
    target = pc + instruction_size + offset->value.u64;
    return true;
  }
  return false;
}

bool pv_sass_is_table_jump(const PVInstruction* instruction) {
  const PVInstructionDef* def = instruction != nullptr ? instruction->get_def() : nullptr;
  // Compares the whole part before "__" (the full name when there is none), so "brxu" does not
  // match, though __transfer_of_name would call it indirect.
  return def != nullptr && def->name.substr(0, def->name.find("__")) == "brx";
}
