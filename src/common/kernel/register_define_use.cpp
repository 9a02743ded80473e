// Per-block DEF and USE sets of one register class, the inputs of backward liveness.

#include "common/base/report.h"
#include "common/kernel/basic_block.h"
#include "common/model/instruction.h"

namespace {

// The register index of PT, the always-true predicate.
constexpr uint64_t kPredicateTrue = 7;

enum class guard_t { none, guarded, never };

// How the instruction's guard "Pg" (with its negation "Pg@not") lets it run.
guard_t __guard_of(const PVInstruction& instruction) {
  auto pg = instruction.map_operands.find("Pg");
  if (pg == instruction.map_operands.end() || pg->second == nullptr) return guard_t::none;
  const PVOperandDef* def = pg->second->get_def();
  if (def == nullptr || def->type.find("Predicate") == std::string::npos) return guard_t::none;
  if (pg->second->value.u64 != kPredicateTrue) return guard_t::guarded;
  auto negation = instruction.map_operands.find("Pg@not");
  bool negated = negation != instruction.map_operands.end() && negation->second != nullptr &&
                 negation->second->value.u64 != 0;
  return negated ? guard_t::never : guard_t::none;
}

}  // namespace

const PVBasicBlock::reg_define_use_record_t* PVBasicBlock::__find_record(
    const std::string& reg_type, uint64_t pc) const {
  auto records = map_reg_define_use_records.find(reg_type);
  if (records == map_reg_define_use_records.end()) return nullptr;
  for (const reg_define_use_record_t& record : records->second) {
    if (record.base_pc == pc) return &record;
  }
  return nullptr;
}

pv_retval_t PVBasicBlock::__parse_register_use_define_set(std::string reg_type, uint64_t pc) {
  std::vector<reg_define_use_record_t>& records = map_reg_define_use_records[reg_type];
  for (const reg_define_use_record_t& record : records) {
    if (record.base_pc == pc) return PV_SUCCESS;
  }

  reg_define_use_record_t record;
  record.base_pc = pc;
  std::set<uint64_t>& defined = record.set_define_reg_idx;
  std::set<uint64_t>& used = record.set_use_reg_idx;
  // A pc below the block wraps to an index past its end, so it covers nothing.
  uint64_t start = instruction_size != 0 ? (pc - base_pc) / instruction_size : UINT64_MAX;

  for (uint64_t i = start; i < list_instructions.size(); ++i) {
    const PVInstruction* instruction = list_instructions[i];
    if (instruction == nullptr) continue;
    guard_t guard = __guard_of(*instruction);
    if (guard == guard_t::never) continue;  // reads and writes nothing
    auto operands = instruction->map_register_operands.find(reg_type);
    if (operands == instruction->map_register_operands.end()) continue;

    // An instruction reads its sources before it writes its destinations, whatever order its
    // operand objects happen to have in the set.
    for (const PVOperand* operand : operands->second) {
      if (operand == nullptr || operand->get_def() == nullptr) continue;
      const std::string& access = operand->get_def()->optype;
      if ((access == "r" || access == "rw") && !defined.count(operand->value.u64)) {
        used.insert(operand->value.u64);
      }
    }
    for (const PVOperand* operand : operands->second) {
      if (operand == nullptr || operand->get_def() == nullptr) continue;
      const std::string& access = operand->get_def()->optype;
      if (access != "w" && access != "rw") continue;
      if (guard == guard_t::none) {
        defined.insert(operand->value.u64);
      } else if (!defined.count(operand->value.u64)) {
        // The old value survives when the guard is false: the write reads it.
        used.insert(operand->value.u64);
      }
    }
  }
  records.push_back(std::move(record));
  return PV_SUCCESS;
}

pv_retval_t PVBasicBlock::__get_record(const std::string& reg_type, uint64_t pc, bool define,
                                       const reg_define_use_record_t*& record) {
  pv_retval_t retval = this->__parse_register_use_define_set(reg_type, pc);
  if (retval != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, "this->__parse_register_use_define_set(reg_type, base_pc)");
    PV_WARN_M("failed to parse register define/use set, reg_type(%s), base_pc(%lu), error(%s)",
              reg_type.c_str(), pc, pv_retval_str(retval));
    return retval;
  }
  record = __find_record(reg_type, pc);
  if (record == nullptr) {
    if (define) {
      PV_WARN_M("register define record not exist, reg_type(%s), base_pc(%lu)", reg_type.c_str(),
                pc);
    } else {
      PV_WARN_M("register use record not exist, reg_type(%s), base_pc(%lu)", reg_type.c_str(), pc);
    }
    return PV_FAILED_NOT_EXIST;
  }
  return PV_SUCCESS;
}

pv_retval_t PVBasicBlock::get_registers_define_set(std::string reg_type, uint64_t pc,
                                                   std::set<uint64_t>& out) {
  const reg_define_use_record_t* record = nullptr;
  pv_retval_t retval = __get_record(reg_type, pc, true, record);
  if (retval == PV_SUCCESS) out = record->set_define_reg_idx;
  return retval;
}

pv_retval_t PVBasicBlock::get_registers_use_set(std::string reg_type, uint64_t pc,
                                                std::set<uint64_t>& out) {
  const reg_define_use_record_t* record = nullptr;
  pv_retval_t retval = __get_record(reg_type, pc, false, record);
  if (retval == PV_SUCCESS) out = record->set_use_reg_idx;
  return retval;
}
