// Register liveness of a SASS kernel over its control-flow graph, for the classes "general"
// and "uniform_general": per block (live-in and live-out) and per instruction (live before and
// after it, in its map_register_set_IN and map_register_set_OUT). Every register an operand covers
// counts, since decoding made each one an operand; a call whose callee the graph cannot follow
// also reads what that callee may read, and in a kernel with such calls, a device function that
// the graph enters from no edge has live into it, besides what it reads, what the calling
// convention lets its caller hand it.

#include <vector>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/kernel/register_liveness.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_call_convention.h"

pv_retval_t PVKernelDef_CUDA_SASS::parse_register_liveness() {
  return pv_guarded_call(this, "computing register liveness", [&]() -> pv_retval_t {
    if (is_register_liveness_parsed) return PV_SUCCESS;
    if (list_instructions.empty()) {
      PV_WARN_M("failed to parse register liveness, instructions haven't parsed");
      return PV_FAILED_NOT_READY;
    }
    if (cfg == nullptr || cfg->list_basic_blocks.empty()) {
      PV_WARN_M("failed to parse register liveness, CFG haven't parsed");
      return PV_FAILED_NOT_READY;
    }
    const std::vector<size_t> unknown_calls = pv_sass_unknown_calls(*this);
    for (const char* reg_class : PVKernelDef_CUDA_SASS::kLiveRegisterClasses) {
      pv_implied_reads_t callee_reads;
      pv_sass_unknown_call_reads(*this, unknown_calls, reg_class, callee_reads);
      // Only a call that leaves the graph can come back into code that no edge reaches.
      const std::vector<uint64_t> entry_live =
          unknown_calls.empty() ? std::vector<uint64_t>() : pv_sass_convention_reads(reg_class);
      pv_register_liveness(*cfg, reg_class, &callee_reads, &entry_live);
    }
    is_register_liveness_parsed = true;
    return PV_SUCCESS;
  });
}
