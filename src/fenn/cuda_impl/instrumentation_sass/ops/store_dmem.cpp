// One global store through a memory descriptor, from a stored STG word patched with the
// registers, guard, offset and size: [addr_l:addr_h + offset] = value (desc_l:desc_h the
// descriptor). The store releases its sources through a read scoreboard that the snippet drains
// before the kernel runs on.

#include <memory>

#include "common/base/report.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"

namespace {

const uint8_t stg_template_32[16] = {0x86, 0x79, 0x00, 0x02, 0x05, 0x28, 0x00, 0x00,
                                     0x04, 0x19, 0x10, 0x0c, 0x00, 0xe2, 0x0f, 0x00};
const uint8_t stg_template_64[16] = {0x86, 0x79, 0x00, 0x02, 0x04, 0x08, 0x00, 0x00,
                                     0x04, 0x1b, 0x10, 0x0c, 0x00, 0xe2, 0x0f, 0x00};

// The signed 24-bit offset of the address.
constexpr int64_t kOffsetMin = -(int64_t{1} << 23);
constexpr int64_t kOffsetMax = (int64_t{1} << 23) - 1;

bool is_pair(uint64_t low, uint64_t high) { return low % 2 == 0 && high == low + 1; }

}  // namespace

pv_retval_t PVInstrumentCxt_CUDA::__instrument_store_to_dmem(reg_arg_t& reg_val_l, reg_arg_t& reg_val_h,
                                                             reg_arg_t& reg_addr_l, reg_arg_t& reg_addr_h,
                                                             reg_arg_t& reg_desc_l, reg_arg_t& reg_desc_h,
                                                             uint64_t regid_predicate, int64_t offset, std::string size,
                                                             uint64_t& nb_inserted_instruction,
                                                             map_idle_reg_t& /*map_idle_reg_id*/) {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  const uint64_t sz = __helper_cast_size_to_sz(size);
  const bool wide = size == "64";
  // A 128-bit store would read four value registers that nobody named.
  if (sz > 5) {
    PV_WARN_M("store of size %s not supported", size.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  // The address and the descriptor are 64-bit pairs, and so is a 64-bit value: any other pair
  // would store or address through a register nobody set.
  if (!is_pair(reg_addr_l.second, reg_addr_h.second) || !is_pair(reg_desc_l.second, reg_desc_h.second) ||
      (wide && !is_pair(reg_val_l.second, reg_val_h.second))) {
    PV_WARN_M("store registers are not aligned pairs: value(%lu, %lu), address(%lu, %lu), descriptor(%lu, %lu)",
              static_cast<unsigned long>(reg_val_l.second), static_cast<unsigned long>(reg_val_h.second),
              static_cast<unsigned long>(reg_addr_l.second), static_cast<unsigned long>(reg_addr_h.second),
              static_cast<unsigned long>(reg_desc_l.second), static_cast<unsigned long>(reg_desc_h.second));
    return PV_FAILED_INVALID_INPUT;
  }
  if (offset < kOffsetMin || offset > kOffsetMax) {
    PV_WARN_M("store offset out of range: %ld", static_cast<long>(offset));
    return PV_FAILED_INVALID_INPUT;
  }

  PVInstruction* store = nullptr;
  if (PV_CALL_FAILED(retval, facts.set->disassemble(wide ? stg_template_64 : stg_template_32, store))) {
    PV_WARN_M("failed to disassemble STG.memdesc template");
    return retval;
  }
  std::unique_ptr<PVInstruction> owned(store);
  struct patch_t {
    const char* operand;
    const char* list;
    const char* member;
    uint64_t value;
  };
  const patch_t patches[] = {
      {"Pg", "", "", regid_predicate},
      {"Pg@not", "", "", 0},
      {"Rb", "", "", reg_val_l.second},
      {"memoryDescriptor", "desc_first", "URa", reg_desc_l.second},
      {"memoryDescriptor", "desc_second", "Ra", reg_addr_l.second},
  };
  for (const patch_t& patch : patches) {
    if ((retval = store->set_operand_unsigned(patch.operand, patch.list, patch.member, patch.value)) != PV_SUCCESS) {
      PV_WARN_M("failed to patch STG.memdesc template: operand(%s/%s/%s), error(%s)", patch.operand, patch.list,
                patch.member, pv_retval_str(retval));
      return retval;
    }
  }
  if ((retval = store->set_operand_signed("memoryDescriptor", "desc_second", "Ra_offset", offset)) != PV_SUCCESS ||
      (retval = store->set_constrain_unsigned("Opcode", "", "", "sz", sz)) != PV_SUCCESS ||
      (retval = store->set_modifier("usched_info", 0)) != PV_SUCCESS) {
    PV_WARN_M("failed to patch STG.memdesc template: error(%s)", pv_retval_str(retval));
    return retval;
  }

  std::vector<reg_access_t> accesses = {{"general", reg_val_l.second, "r"}};
  if (wide) accesses.push_back({"general", reg_val_h.second, "r"});
  accesses.push_back({"general", reg_addr_l.second, "r"});
  accesses.push_back({"general", reg_addr_h.second, "r"});
  accesses.push_back({"uniform_general", reg_desc_l.second, "r"});
  accesses.push_back({"uniform_general", reg_desc_h.second, "r"});
  if ((retval = __helper_append(store, accesses, nb_inserted_instruction)) != PV_SUCCESS) return retval;
  __own(owned.release());
  return PV_SUCCESS;
}
