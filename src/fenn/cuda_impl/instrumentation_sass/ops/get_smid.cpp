/*
 * Emits a single s2r_ that copies SR_VIRTUALSMID into a general register and reports that register
 * through reg_smid.
 */
#include "common/base/report.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"

pv_retval_t PVInstrumentCxt_CUDA::__instrument_get_smid(reg_arg_t& reg_smid, uint64_t& nb_inserted_instruction,
                                                        map_idle_reg_t& map_idle_reg_id) {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  uint64_t smid = 0;
  if (PV_CALL_FAILED(retval, __helper_special_register("SR_VIRTUALSMID", smid))) return retval;
  uint64_t r_smid = reg_smid.second;
  // An empty class name in reg_smid asks for an idle register; otherwise the register the caller
  // put there is overwritten. reg_smid is updated only once the emit has succeeded.
  if (reg_smid.first.empty() && PV_CALL_FAILED(retval, __alloc_reg("general", map_idle_reg_id, r_smid))) {
    PV_WARN_M("failed to alloc r_smid");
    return retval;
  }
  retval = __helper_emit(
      "s2r_", {{{"Pg", "", ""}, 0x7}, {{"Pg@not", "", ""}, 0x0}, {{"Rd", "", ""}, r_smid}, {{"SRa", "", ""}, smid}},
      {}, {{"general", r_smid, "w"}}, nb_inserted_instruction);
  if (retval != PV_SUCCESS) return retval;
  reg_smid = {"general", r_smid};
  return PV_SUCCESS;
}
