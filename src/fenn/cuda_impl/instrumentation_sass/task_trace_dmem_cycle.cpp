// trace_dmem_cycle: every thread's global timer before the kernel instruction at pc 0xF0 and
// after the one at pc 0x100, stored into its record at the second point.
//
// The registers of the first point (record address, store descriptor, begin time) must survive
// until the second, so the span has to be straight-line code that is entered only at its start:
// neither measured instruction transfers control, and nothing branches to the second one. A
// branch to the first lands on the begin snippet; the end snippet belongs after the second
// instruction, so a branch to the instruction after it does not run it.

#include "common/base/report.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/instrumentation_sass/reg_alloc_cxt_cuda.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_task_steps.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_tasks.h"

namespace {

constexpr uint64_t kBeginPc = 0xF0;
constexpr uint64_t kEndPc = 0x100;

}  // namespace

PVInstrumentCxt_CUDA_TraceDmemCycle::PVInstrumentCxt_CUDA_TraceDmemCycle(const PVTraceTask* task, PVKernel* kernel)
    : PVInstrumentCxt_CUDA(task, kernel) {}

PVInstrumentCxt_CUDA_TraceDmemCycle::~PVInstrumentCxt_CUDA_TraceDmemCycle() = default;

pv_retval_t PVInstrumentCxt_CUDA_TraceDmemCycle::adopt() {
  pv_sass_kernel_facts_t facts;
  uint64_t nb_threads = 0;
  uint64_t last_param_address = 0;
  pv_retval_t retval = pv_trace_task_prepare(*this, facts, nb_threads, last_param_address);
  if (retval != PV_SUCCESS) return retval;
  const std::vector<PVInstruction*>& origin = _kernel->get_def()->list_instructions;
  const uint64_t size = facts.set->instruction_size;
  const uint64_t idx_begin = kBeginPc / size;
  const uint64_t idx_end = kEndPc / size;
  // A kernel that ends before the first point is traced with no code inserted: its records
  // stay zero. One that ends inside the span cannot close it.
  const bool measured = origin.size() > idx_begin;
  if (measured && (retval = pv_trace_check_span(*this, idx_begin, idx_end + 1)) != PV_SUCCESS) return retval;

  pv_trace_record_regs_t record;
  reg_arg_t reg_begin_ts_l, reg_begin_ts_h, reg_end_ts_l, reg_end_ts_h;
  map_idle_reg_t map_idle_reg_id;
  uint64_t nb_inserted_instruction = 0;
  auto fail = [&](pv_retval_t code, const char* message) {
    PV_WARN_M("%s", message);
    return code;
  };
  if ((retval = __instrument_begin(nb_inserted_instruction)) != PV_SUCCESS) {
    return fail(retval, "failed to instrumentation for begin instruction");
  }
  for (uint64_t k = 1; k < origin.size(); ++k) {
    if (k == idx_begin) {
      reg_begin_ts_l = reg_begin_ts_h = {};
      // The pools hold what is free over the whole span, through the end snippet.
      if ((retval = __helper_reg_reused_begin(map_idle_reg_id, idx_begin, idx_end + 1)) != PV_SUCCESS) {
        return fail(retval, "failed to start register reuse context");
      }
      if ((retval = pv_trace_record_address(*this, last_param_address, record, nb_inserted_instruction,
                                            map_idle_reg_id)) != PV_SUCCESS) {
        return retval;
      }
      if ((retval = __instrument_get_64b_timestamp(reg_begin_ts_l, reg_begin_ts_h, nb_inserted_instruction,
                                                   map_idle_reg_id)) != PV_SUCCESS) {
        return fail(retval, "failed to instrumentation for obtaining start timestamp");
      }
      if ((retval = __instrument_copy_origin(nb_inserted_instruction)) != PV_SUCCESS) return retval;
    } else if (k == idx_end) {
      if ((retval = __instrument_copy_origin(nb_inserted_instruction)) != PV_SUCCESS) return retval;
      __instrument_attach_to_previous();
      reg_end_ts_l = reg_end_ts_h = {};
      if ((retval = __instrument_get_64b_timestamp(reg_end_ts_l, reg_end_ts_h, nb_inserted_instruction,
                                                   map_idle_reg_id)) != PV_SUCCESS) {
        return fail(retval, "failed to instrumentation for obtaining end timestamp");
      }
      if ((retval = pv_trace_record_store(*this, record, reg_begin_ts_l, reg_begin_ts_h,
                                          offsetof(pv_thread_trace_record, begin_ts), "64", "begin timestamp",
                                          nb_inserted_instruction, map_idle_reg_id)) != PV_SUCCESS ||
          (retval = pv_trace_record_store(*this, record, reg_end_ts_l, reg_end_ts_h,
                                          offsetof(pv_thread_trace_record, end_ts), "64", "end timestamp",
                                          nb_inserted_instruction, map_idle_reg_id)) != PV_SUCCESS) {
        return retval;
      }
      if ((retval = __helper_reg_reused_end(map_idle_reg_id)) != PV_SUCCESS) {
        return fail(retval, "failed to end register reuse context");
      }
    } else if ((retval = __instrument_copy_origin(nb_inserted_instruction)) != PV_SUCCESS) {
      return retval;
    }
  }
  return pv_trace_task_finish(*this, nb_threads);
}

pv_retval_t PVInstrumentCxt_CUDA_TraceDmemCycle::collect() { return pv_trace_buffer_collect(*this); }
