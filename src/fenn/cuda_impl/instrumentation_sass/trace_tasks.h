#pragma once

// The trace tasks the library registers (instrument_cxt_factory.h), by trace name:
//   "trace_dmem_cycle"   the global-timer interval of every thread across the kernel's
//                        instructions at pcs 0xF0 and 0x100;
//   "count_control_flow" per thread the SM it runs on, when it starts and when it exits;
//   "trace_control_flow" the kernel unchanged: no code inserted, no buffer, nothing collected.
//
// The first two fill one 32-byte record per thread (trace_buffer.h) in a device buffer that
// adopt() allocates and passes as one added 8-byte kernel parameter; collect(), after the
// launch, copies it back, writes "trace_<hash>.json" into the library's private folder and frees
// the buffer. adopt() needs the kernel's register liveness (parse_register_liveness): inserted
// code only takes registers the kernel leaves free. A kernel that cannot be instrumented safely
// is refused with a code and a report naming the reason, and adopt() then holds no buffer.

#include "common/base/export.h"
#include "common/base/retval.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"

class PV_EXPORT PVInstrumentCxt_CUDA_TraceDmemCycle : public PVInstrumentCxt_CUDA {
 public:
  PVInstrumentCxt_CUDA_TraceDmemCycle(const PVTraceTask* task, PVKernel* kernel);
  ~PVInstrumentCxt_CUDA_TraceDmemCycle() override;

  // 7 when called again after a successful adopt(); 9 for a launch without threads or too
  // large for the 32-bit record offset, or a measured span that is not straight-line code.
  pv_retval_t adopt() override;
  // 4 without a buffer (no successful adopt(), or collected already).
  pv_retval_t collect() override;
};

class PV_EXPORT PVInstrumentCxt_CUDA_CountControlFlow : public PVInstrumentCxt_CUDA {
 public:
  PVInstrumentCxt_CUDA_CountControlFlow(const PVTraceTask* task, PVKernel* kernel);
  ~PVInstrumentCxt_CUDA_CountControlFlow() override;

  // As trace_dmem_cycle; 9 further for a kernel whose first instruction transfers control (the
  // entry snippet follows it) and for an EXIT whose second predicate is not plain PT.
  pv_retval_t adopt() override;
  pv_retval_t collect() override;
};

class PV_EXPORT PVInstrumentCxt_CUDA_TraceControlFlow : public PVInstrumentCxt_CUDA {
 public:
  PVInstrumentCxt_CUDA_TraceControlFlow(const PVTraceTask* task, PVKernel* kernel);
  ~PVInstrumentCxt_CUDA_TraceControlFlow() override;

  // output_instructions becomes the kernel's own list (the same objects); a second call gives
  // the same list again. 9 without a kernel definition.
  pv_retval_t adopt() override;
  // 0; nothing to collect.
  pv_retval_t collect() override;
};

// Registers the three tasks under their trace names (replacing earlier creators of those
// names). The library's load-time run calls it after loading the instruction sets, in a tool
// process too, where nothing else loads.
void pv_register_trace_tasks();
