#pragma once

// The steps that the buffer-filling trace tasks share around their snippets: the checks and
// layout before the first instruction is copied, the check of a measured span, and the end of a
// successful adopt() (re-targeting, register figures, the trace buffer last, so that no failure
// leaves a buffer behind).

#include <cstdint>

#include "common/base/retval.h"
#include "fenn/cuda_impl/instrumentation_sass/kernel_facts.h"

class PVInstrumentCxt_CUDA;

// 7 when adopt() ran already; the codes of pv_trace_thread_count and
// pv_trace_buffer_param_address; 9 when the register accounting cannot be built or the kernel
// has no decoded SASS instructions of a registered set. Empties the output list and makes the
// register-allocation context.
pv_retval_t pv_trace_task_prepare(PVInstrumentCxt_CUDA& cxt, pv_sass_kernel_facts_t& facts, uint64_t& nb_threads,
                                  uint64_t& last_param_address);

// 9 after a warning unless origin instructions first..last exist and control runs from first
// straight to last: none of first..last-1 transfers control (a guarded one neither), and no
// pc-relative target of the kernel lies after first and before last.
pv_retval_t pv_trace_check_span(const PVInstrumentCxt_CUDA& cxt, uint64_t idx_first, uint64_t idx_last);

// Re-targets the output list, stores the register figures, allocates the trace buffer of
// nb_threads records and appends its parameter; 0 and aux_value 0 on success.
pv_retval_t pv_trace_task_finish(PVInstrumentCxt_CUDA& cxt, uint64_t nb_threads);
