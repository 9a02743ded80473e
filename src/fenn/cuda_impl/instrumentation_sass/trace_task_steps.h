#pragma once

// The steps that the buffer-filling trace tasks share around their snippets: the checks and
// layout before the first instruction is copied, the check of a measured span, and the end of a
// successful adopt() (re-targeting, register figures, the trace buffer last, so that no failure
// leaves a buffer behind).

#include <cstdint>

#include "common/base/retval.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"
#include "fenn/cuda_impl/instrumentation_sass/kernel_facts.h"

// 7 when adopt() ran already; the codes of pv_trace_thread_count and
// pv_trace_buffer_param_address; 9 when the register accounting cannot be built or the kernel
// has no decoded SASS instructions of a registered set. Empties the output list and makes the
// register-allocation context.
pv_retval_t pv_trace_task_prepare(PVInstrumentCxt_CUDA& cxt, pv_sass_kernel_facts_t& facts, uint64_t& nb_threads,
                                  uint64_t& last_param_address);

// The registers through which a snippet reaches the thread's record: its address and the
// store descriptor.
struct pv_trace_record_regs_t {
  PVInstrumentCxt_CUDA::reg_arg_t addr_l, addr_h, desc_l, desc_h;
};

// Computes the thread's record address (the buffer parameter at last_param_address plus the
// thread's global index times the record size, carry kept) and loads the store descriptor, all
// unguarded into registers of the pools; the index goes back to the pools once it is in the
// address. The builder's code after a warning naming the step that failed.
pv_retval_t pv_trace_record_address(PVInstrumentCxt_CUDA& cxt, uint64_t last_param_address,
                                    pv_trace_record_regs_t& regs, uint64_t& nb_inserted_instruction,
                                    PVInstrumentCxt_CUDA::map_idle_reg_t& map_idle_reg_id);

// Stores low (and high, for width "64") at offset into the record; what names the value in the
// warning of a failure.
pv_retval_t pv_trace_record_store(PVInstrumentCxt_CUDA& cxt, pv_trace_record_regs_t& regs,
                                  PVInstrumentCxt_CUDA::reg_arg_t& low, PVInstrumentCxt_CUDA::reg_arg_t& high,
                                  uint64_t offset, const char* width, const char* what,
                                  uint64_t& nb_inserted_instruction,
                                  PVInstrumentCxt_CUDA::map_idle_reg_t& map_idle_reg_id);

// 9 after a warning unless origin instructions first..last exist and control runs from first
// straight to last: none of first..last-1 transfers control (a guarded one neither), and no
// pc-relative target of the kernel lies after first and before last.
pv_retval_t pv_trace_check_span(const PVInstrumentCxt_CUDA& cxt, uint64_t idx_first, uint64_t idx_last);

// Re-targets the output list, stores the register figures, allocates the trace buffer of
// nb_threads records and appends its parameter; 0 and aux_value 0 on success.
pv_retval_t pv_trace_task_finish(PVInstrumentCxt_CUDA& cxt, uint64_t nb_threads);
