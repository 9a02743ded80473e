/*
 * Emits one left shift of a general register by a constant from 0 to 31. If the destination has no
 * class name, a register is drawn from the idle pool and written back into reg_d for the caller to
 * use. The source is taken as given, and it may be the same register as the destination.
 */
#include "common/base/report.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"

pv_retval_t PVInstrumentCxt_CUDA::__instrument_shl_RuIR(reg_arg_t& reg_d, reg_arg_t& reg_a, uint32_t uimm_b,
                                                        uint64_t& nb_inserted_instruction,
                                                        map_idle_reg_t& map_idle_reg_id) {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  if (uimm_b >= 32) {
    PV_WARN_M("shift amount out of range: %u", uimm_b);
    return PV_FAILED_INVALID_INPUT;
  }
  if (reg_d.first.empty()) {
    if (PV_CALL_FAILED(retval, __alloc_reg("general", map_idle_reg_id, reg_d.second))) {
      PV_WARN_M("failed to alloc reg_d");
      return retval;
    }
    reg_d.first = "general";
  }
  const uint64_t rd = reg_d.second;
  const uint64_t ra = reg_a.second;
  std::vector<reg_access_t> accesses;
  // A shift in place is recorded as one "rw" access, so each register appears once in the list.
  if (rd == ra) {
    accesses = {{"general", rd, "rw"}};
  } else {
    accesses = {{"general", rd, "w"}, {"general", ra, "r"}};
  }
  return __helper_emit("shl__RuIR_RIR",
                       {{{"Pg", "", ""}, 0x7}, {{"Ra", "", ""}, ra}, {{"Sb", "", ""}, uimm_b}, {{"Rd", "", ""}, rd}},
                       {{{"Opcode", "", "", "cw"}, 0x0}, {{"Ra", "", "", "reuse_src_a"}, 0x0}}, accesses,
                       nb_inserted_instruction);
}
