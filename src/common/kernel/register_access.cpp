#include "common/kernel/register_access.h"

#include "common/model/instruction.h"

namespace {

enum class guard_t { none, guarded, never };

// The first id of reg_class that holds no value on the instruction's architecture.
uint64_t __first_valueless_id(const PVInstruction& instruction, const std::string& reg_class) {
  const PVInstructionDef* def = instruction.get_def();
  return def != nullptr ? def->valueless_register_id(reg_class) : UINT64_MAX;
}

// How the instruction's guard "Pg" (with its negation "Pg@not") lets it run. A guard on the
// class's always-true predicate (PT) runs it always, or never when negated.
guard_t __guard_of(const PVInstruction& instruction) {
  static const std::string guard_name = "Pg";
  static const std::string negation_name = "Pg@not";
  auto pg = instruction.map_operands.find(guard_name);
  if (pg == instruction.map_operands.end() || pg->second == nullptr) return guard_t::none;
  const PVOperandDef* def = pg->second->get_def();
  if (def == nullptr || def->type.find("Predicate") == std::string::npos) return guard_t::none;
  const PVInstructionDef* instruction_def = instruction.get_def();
  const uint64_t always_true = instruction_def != nullptr ? instruction_def->valueless_register_id_of(*def) : UINT64_MAX;
  if (pg->second->value.u64 != always_true) return guard_t::guarded;
  auto negation = instruction.map_operands.find(negation_name);
  bool negated = negation != instruction.map_operands.end() && negation->second != nullptr &&
                 negation->second->value.u64 != 0;
  return negated ? guard_t::never : guard_t::none;
}

struct access_t {
  bool reads = false;
  bool writes = false;
};

// The access text of an operand: "r", "w" or "rw"; any other text neither reads nor writes.
access_t __access_of(const std::string& text) {
  if (text.size() == 1) return {text[0] == 'r', text[0] == 'w'};
  if (text.size() == 2 && text[0] == 'r' && text[1] == 'w') return {true, true};
  return {};
}

}  // namespace

void pv_register_use_define(const PVInstruction& instruction, const std::string& reg_class,
                            std::vector<uint64_t>& use, std::vector<uint64_t>& define) {
  use.clear();
  define.clear();
  auto operands = instruction.map_register_operands.find(reg_class);
  if (operands == instruction.map_register_operands.end() || operands->second.empty()) return;
  const guard_t guard = __guard_of(instruction);
  if (guard == guard_t::never) return;
  const uint64_t valueless = __first_valueless_id(instruction, reg_class);
  for (const PVOperand* operand : operands->second) {
    if (operand == nullptr || operand->get_def() == nullptr || operand->value.u64 >= valueless) continue;
    const auto [reads, writes] = __access_of(operand->get_def()->optype);
    // The old value survives a guarded write: the write reads it.
    if (reads || (writes && guard == guard_t::guarded)) use.push_back(operand->value.u64);
    if (writes && guard == guard_t::none) define.push_back(operand->value.u64);
  }
}
