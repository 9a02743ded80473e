// Per-block DEF and USE sets of one register class, the inputs of backward liveness.

#include "common/base/report.h"
#include "common/kernel/basic_block.h"
#include "common/kernel/register_access.h"

// Answers which registers of one class a block defines, and which it reads before defining them,
// from a given pc to the block's end. Both getters go through __get_record, which has the record
// computed if the pc has none yet, then looks it up. Records stay in map_reg_define_use_records,
// which pv_register_liveness also fills, and these methods never recompute one.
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
  // One record per class and pc: a record that pv_register_liveness stored at the block's base pc
  // is kept as it is, with any implied reads it counted.
  for (const reg_define_use_record_t& record : records) {
    if (record.base_pc == pc) return PV_SUCCESS;
  }

  reg_define_use_record_t record;
  record.base_pc = pc;
  register_set_t& defined = record.set_define_reg_idx;
  register_set_t& used = record.set_use_reg_idx;
  // A pc below the block wraps to an index past its end, so it covers nothing.
  uint64_t start = instruction_size != 0 ? (pc - base_pc) / instruction_size : UINT64_MAX;

  std::vector<uint64_t> use;
  std::vector<uint64_t> define;
  // With base_pc 0x100 and instruction_size 16, pc 0x120 starts at index 2. A zero
  // instruction_size gives UINT64_MAX, so the loop is skipped and an empty record is stored.
  for (uint64_t i = start; i < list_instructions.size(); ++i) {
    if (list_instructions[i] == nullptr) continue;
    pv_register_use_define(*list_instructions[i], reg_type, use, define);
    // Reads go before this instruction's defines, so a register it both reads and defines counts
    // as used. If one instruction reads 1 and defines 2, and the next reads 2 and defines 1, used
    // is {1} and defined is {1, 2}.
    for (uint64_t reg : use) {
      if (!defined.count(reg)) used.insert(reg);
    }
    defined.insert(define.begin(), define.end());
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
  // The pointer leads into the class's vector, where a later push_back may move the records, so
  // the getters copy from it at once.
  record = __find_record(reg_type, pc);
  if (record == nullptr) {
    // The define flag only picks the wording of the warning; the lookup is the same for both sets.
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
  // On failure out keeps its former contents.
  if (retval == PV_SUCCESS) out = std::set<uint64_t>(record->set_define_reg_idx.begin(), record->set_define_reg_idx.end());
  return retval;
}

pv_retval_t PVBasicBlock::get_registers_use_set(std::string reg_type, uint64_t pc,
                                                std::set<uint64_t>& out) {
  const reg_define_use_record_t* record = nullptr;
  pv_retval_t retval = __get_record(reg_type, pc, false, record);
  if (retval == PV_SUCCESS) out = std::set<uint64_t>(record->set_use_reg_idx.begin(), record->set_use_reg_idx.end());
  return retval;
}
