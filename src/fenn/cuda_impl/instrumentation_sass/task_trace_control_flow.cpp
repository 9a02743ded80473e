// trace_control_flow: the kernel as it is. The rewrite then rebuilds the cubin from the
// kernel's own instructions and parameters.

#include "common/base/report.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_tasks.h"

PVInstrumentCxt_CUDA_TraceControlFlow::PVInstrumentCxt_CUDA_TraceControlFlow(const PVTraceTask* task,
                                                                             PVKernel* kernel)
    : PVInstrumentCxt_CUDA(task, kernel) {}

PVInstrumentCxt_CUDA_TraceControlFlow::~PVInstrumentCxt_CUDA_TraceControlFlow() = default;

pv_retval_t PVInstrumentCxt_CUDA_TraceControlFlow::adopt() {
  const PVKernelDef* def = _kernel != nullptr ? _kernel->get_def() : nullptr;
  if (def == nullptr) {
    PV_WARN_M("nothing to adopt: the context has no kernel definition");
    return PV_FAILED_INVALID_INPUT;
  }
  // The list is the kernel's, once, however often this runs.
  output_instructions = def->list_instructions;
  return PV_SUCCESS;
}

pv_retval_t PVInstrumentCxt_CUDA_TraceControlFlow::collect() { return PV_SUCCESS; }
