/*
 * Answers liveness queries from the sets stored on an instruction. Both queries share one lookup,
 * which picks the IN or OUT map and then the class. A null instruction and a missing class give
 * the same "no set" result, while a set that is present but empty is a real answer.
 */
#include "common/kernel/live_registers.h"

#include "common/model/instruction.h"

namespace {

// The result points into the instruction's own map, so it is valid only while that entry exists.
const std::set<uint64_t>* live_set(const PVInstruction* instruction, const std::string& reg_class, bool after) {
  if (instruction == nullptr) return nullptr;
  const PVInstruction::register_sets_t& sets = after ? instruction->map_register_set_OUT : instruction->map_register_set_IN;
  auto found = sets.find(reg_class);
  return found == sets.end() ? nullptr : &found->second;
}

}  // namespace

bool pv_instruction_live_registers(const PVInstruction* instruction, const std::string& reg_class, bool after,
                                   std::vector<uint64_t>& out) {
  const std::set<uint64_t>* live = live_set(instruction, reg_class, after);
  if (live == nullptr) {
    out.clear();
    return false;
  }
  // std::set iterates in ascending order, so out needs no sort.
  out.assign(live->begin(), live->end());
  return true;
}

std::optional<bool> pv_instruction_register_live(const PVInstruction* instruction, const std::string& reg_class,
                                                 bool after, uint64_t reg) {
  const std::set<uint64_t>* live = live_set(instruction, reg_class, after);
  if (live == nullptr) return std::nullopt;
  return live->count(reg) != 0;
}
