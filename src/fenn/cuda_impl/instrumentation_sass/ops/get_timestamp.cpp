/*
 * Emits one instruction that reads the 64-bit global timer into a general register pair. The pair
 * comes either from the caller or from the idle pool. The arguments receive pool registers only
 * after the emit has succeeded, so a failed call leaves both as they came in.
 */
#include "common/base/report.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"

pv_retval_t PVInstrumentCxt_CUDA::__instrument_get_64b_timestamp(reg_arg_t& reg_ts_l, reg_arg_t& reg_ts_h,
                                                                 uint64_t& nb_inserted_instruction,
                                                                 map_idle_reg_t& map_idle_reg_id) {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  uint64_t timer = 0;
  if (PV_CALL_FAILED(retval, __helper_special_register("SR_GLOBALTIMERLO", timer))) return retval;
  // A pair is drawn only when both class names are empty. If either is named, both ids are taken
  // as given and must pass the pair check: R4 with R5 is accepted, R5 with R6 is refused.
  const bool take = reg_ts_l.first.empty() && reg_ts_h.first.empty();
  uint64_t r_l = reg_ts_l.second;
  uint64_t r_h = reg_ts_h.second;
  if (take) {
    if (PV_CALL_FAILED(retval, __alloc_reg_pair("general", map_idle_reg_id, r_l, r_h))) {
      PV_WARN_M("failed to alloc timestamp reg pair");
      return retval;
    }
  } else if (r_l % 2 != 0 || r_h != r_l + 1) {
    // The 64-bit read writes an aligned pair; any other pair would clobber a register.
    PV_WARN_M("timestamp registers are not an aligned pair: R%lu, R%lu", static_cast<unsigned long>(r_l),
              static_cast<unsigned long>(r_h));
    return PV_FAILED_INVALID_INPUT;
  }
  retval = __helper_emit("cs2r_",
                         {{{"Pg", "", ""}, 0x7}, {{"Pg@not", "", ""}, 0x0}, {{"Rd", "", ""}, r_l}, {{"SRa", "", ""}, timer}},
                         {{{"Opcode", "", "", "sz"}, 0x1}}, {{"general", r_l, "w"}, {"general", r_h, "w"}},
                         nb_inserted_instruction);
  if (retval != PV_SUCCESS) return retval;
  if (take) {
    reg_ts_l = {"general", r_l};
    reg_ts_h = {"general", r_h};
  }
  return PV_SUCCESS;
}
