/*
 * Provides the common steps of the trace tasks that write one record per thread.
 * pv_trace_task_prepare has to come first: it gathers the kernel facts, the thread count and the
 * address of the added parameter, and hangs on the context the register accounting that
 * pv_trace_task_finish later reads. In between, the caller can check a span and emit code:
 * pv_trace_record_address fills the register set that pv_trace_record_store then uses. A failed
 * step returns its code at once.
 */
#include "fenn/cuda_impl/instrumentation_sass/trace_task_steps.h"

#include <exception>

#include "common/base/report.h"
#include "common/instrument/refusal.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"
#include "fenn/cuda_impl/instrumentation_sass/reg_alloc_cxt_cuda.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"

// The helpers here are free functions, so the context's type and address are passed by hand;
// typeid on the reference yields the concrete task class, which the warning then carries.
#define PV_WARN_CXT(cxt, ...) pv_report_member(PV_REPORT_WARN, typeid(cxt), &(cxt), __VA_ARGS__)

pv_retval_t pv_trace_task_prepare(PVInstrumentCxt_CUDA& cxt, pv_sass_kernel_facts_t& facts, uint64_t& nb_threads,
                                  uint64_t& last_param_address) {
  // Any one of these four traces of an earlier run is enough to refuse, and the test comes before
  // anything is written, so the earlier run's list, buffer and accounting stay intact.
  if (!cxt.output_instructions.empty() || cxt.idx_origin_instruction != 0 || cxt.extra_dmem != nullptr ||
      cxt._reg_alloc_cxt != nullptr) {
    PV_WARN_CXT(cxt, "adopt() was called already: a context instruments one launch once");
    return PV_FAILED_ALREADY_EXIST;
  }
  // A context without a kernel passes a null definition on; def is dereferenced further down, so
  // pv_sass_kernel_facts must fail for null.
  PVKernelDef* def = cxt._kernel != nullptr ? cxt._kernel->get_def() : nullptr;
  pv_retval_t retval = pv_sass_kernel_facts(def, facts);
  if (retval != PV_SUCCESS) {
    PV_WARN_CXT(cxt, "no decoded SASS kernel with a registered instruction set to instrument: error(%s)",
                pv_retval_str(retval));
    return retval;
  }
  if (PV_CALL_FAILED(retval, pv_trace_thread_count(cxt._kernel, nb_threads)) ||
      PV_CALL_FAILED(retval, pv_trace_buffer_param_address(def, last_param_address))) {
    return retval;
  }
  // A throwing constructor turns into a return code here; the assignment then never happens, so
  // _reg_alloc_cxt stays null.
  try {
    cxt._reg_alloc_cxt = new PVInstrumentRegAllocCxt_CUDA(cxt._kernel);
  } catch (const std::exception& error) {
    PV_WARN_CXT(cxt, "failed to build the register accounting of kernel %s: %s", def->mangled_prototype.c_str(),
                error.what());
    return PV_FAILED_INVALID_INPUT;
  }
  return PV_SUCCESS;
}

pv_retval_t pv_trace_check_span(const PVInstrumentCxt_CUDA& cxt, uint64_t idx_first, uint64_t idx_last) {
  const PVKernelDef* def = cxt._kernel->get_def();
  const std::vector<PVInstruction*>& list = def->list_instructions;
  pv_sass_kernel_facts_t facts;
  if (pv_sass_kernel_facts(def, facts) != PV_SUCCESS) return PV_FAILED_INVALID_INPUT;
  const uint64_t size = facts.set->instruction_size;
  // Indices count instructions while the warnings print byte pcs. With 16-byte instructions, pcs
  // 0xF0 and 0x100 are indices 15 and 16, so a kernel of 16 instructions is refused because 17 are
  // needed.
  if (idx_last >= list.size() || idx_first > idx_last) {
    PV_WARN_CXT(cxt, "kernel %s refused [%s]: the measured span 0x%lx..0x%lx needs %lu instructions, it has %zu",
                def->mangled_prototype.c_str(), pv_refusal::kSpanLength, static_cast<unsigned long>(idx_first * size),
                static_cast<unsigned long>(idx_last * size), static_cast<unsigned long>(idx_last + 1), list.size());
    return PV_FAILED_INVALID_INPUT;
  }
  // idx_last is left out: control has already run straight through the span when it reaches that
  // instruction, so a transfer there is allowed.
  for (uint64_t i = idx_first; i < idx_last; ++i) {
    const pv_sass_transfer_t kind = pv_sass_transfer_of(list[i]);
    if (kind == pv_sass_transfer_t::call || kind == pv_sass_transfer_t::call_unknown) {
      PV_WARN_CXT(cxt,
                  "kernel %s refused [%s]: the call %s at pc 0x%lx lies inside the measured span, and inserted code "
                  "never holds a register across a call",
                  def->mangled_prototype.c_str(), pv_refusal::kSpanCall, list[i]->get_def()->name.c_str(),
                  static_cast<unsigned long>(i * size));
      return PV_FAILED_INVALID_INPUT;
    }
    if (kind != pv_sass_transfer_t::none) {
      PV_WARN_CXT(cxt, "kernel %s refused [%s]: %s at pc 0x%lx transfers control inside the measured span",
                  def->mangled_prototype.c_str(), pv_refusal::kSpanTransfer, list[i]->get_def()->name.c_str(), static_cast<unsigned long>(i * size));
      return PV_FAILED_INVALID_INPUT;
    }
  }
  // A jump from anywhere can land in the span, so the whole kernel is scanned and not just the
  // span.
  for (uint64_t i = 0; i < list.size(); ++i) {
    for (const auto& [name, operand] : list[i]->map_operands) {
      const auto* op = dynamic_cast<const PVOperand_SASS*>(operand);
      if (op == nullptr || !op->has_value || op->get_def_sass() == nullptr || !op->get_def_sass()->is_pc_relative) {
        continue;
      }
      // The offset counts from the following instruction and may be negative. With 16-byte
      // instructions, one at 0x140 with offset -0x60 targets 0x150 - 0x60 = 0xF0: inside a span
      // 0xE0..0x100, but on the edge of 0xF0..0x100 and accepted there.
      const int64_t target = static_cast<int64_t>((i + 1) * size) + op->value.s64;
      if (target > static_cast<int64_t>(idx_first * size) && target < static_cast<int64_t>(idx_last * size)) {
        PV_WARN_CXT(cxt, "kernel %s refused [%s]: %s at pc 0x%lx enters the measured span at 0x%lx",
                    def->mangled_prototype.c_str(), pv_refusal::kSpanTransfer, list[i]->get_def()->name.c_str(),
                    static_cast<unsigned long>(i * size), static_cast<unsigned long>(target));
        return PV_FAILED_INVALID_INPUT;
      }
    }
  }
  // A BRX enters through its table.
  if (const auto* sass_def = dynamic_cast<const PVKernelDef_CUDA_SASS*>(def)) {
    // Table targets are compared as absolute pcs, with no base added, and with the same open ends
    // as above.
    for (const auto& [pc, targets] : sass_def->map_indirect_branch_targets) {
      for (uint64_t target : targets) {
        if (target <= idx_first * size || target >= idx_last * size) continue;
        PV_WARN_CXT(cxt, "kernel %s refused [%s]: the BRX at pc 0x%lx enters the measured span at 0x%lx",
                    def->mangled_prototype.c_str(), pv_refusal::kSpanTransfer, static_cast<unsigned long>(pc),
                    static_cast<unsigned long>(target));
        return PV_FAILED_INVALID_INPUT;
      }
    }
  }
  return PV_SUCCESS;
}

pv_retval_t pv_trace_record_address(PVInstrumentCxt_CUDA& cxt, uint64_t last_param_address,
                                    pv_trace_record_regs_t& regs, uint64_t& nb_inserted_instruction,
                                    PVInstrumentCxt_CUDA::map_idle_reg_t& map_idle_reg_id) {
  constexpr uint64_t kPT = 0x7;
  constexpr uint64_t kDescriptorAddress = 0x208;
  PVInstrumentCxt_CUDA::reg_arg_t gtid, unused;
  regs = {};
  pv_retval_t retval = PV_SUCCESS;
  // Captures retval by reference, so it returns the code that the failing condition has just
  // stored.
  auto fail = [&](const char* message) {
    PV_WARN_CXT(cxt, "%s", message);
    return retval;
  };
  if ((retval = cxt.__instrument_get_thread_global_id(gtid, kPT, kPT, nb_inserted_instruction, map_idle_reg_id)) !=
      PV_SUCCESS) {
    return fail("failed to instrumentation for obtaining thread global index");
  }
  // Shifts in place: thread 3 gets 3 << 5 = 96, the byte offset of its record. The result must fit
  // 32 bits, which pv_trace_thread_count has to have checked beforehand.
  if ((retval = cxt.__instrument_shl_RuIR(gtid, gtid, kPvTraceRecordShift, nb_inserted_instruction,
                                          map_idle_reg_id)) != PV_SUCCESS) {
    return fail("failed to instrumentation for biasing to trace memory for current thread");
  }
  // The byte offset enters this load, so addr_l and addr_h come out as the address of the thread's
  // own record, not as the buffer's start.
  if ((retval = cxt.__instrument_load_from_cmem(regs.addr_l, regs.addr_h, gtid, kPT, kPT, false, "64", 0x0,
                                                last_param_address, nb_inserted_instruction, map_idle_reg_id)) !=
      PV_SUCCESS) {
    return fail("failed to instrumentation for loading address of tracing memory");
  }
  if ((retval = cxt.__instrument_load_from_cmem(regs.desc_l, regs.desc_h, unused, kPT, kPT, true, "64", 0x0,
                                                kDescriptorAddress, nb_inserted_instruction, map_idle_reg_id)) !=
      PV_SUCCESS) {
    return fail("failed to instrumentation for loading bias of current CUDA context");
  }
  // Given back last, so that the loads above cannot be handed this register while it is still in
  // use; the address and descriptor registers stay taken for pv_trace_record_store.
  map_idle_reg_id[gtid.first].insert(gtid.second);
  return PV_SUCCESS;
}

pv_retval_t pv_trace_record_store(PVInstrumentCxt_CUDA& cxt, pv_trace_record_regs_t& regs,
                                  PVInstrumentCxt_CUDA::reg_arg_t& low, PVInstrumentCxt_CUDA::reg_arg_t& high,
                                  uint64_t offset, const char* width, const char* what,
                                  uint64_t& nb_inserted_instruction,
                                  PVInstrumentCxt_CUDA::map_idle_reg_t& map_idle_reg_id) {
  // The offset is a byte position in pv_thread_trace_record: 8 with width "64" hits begin_ts, 16
  // hits end_ts. Predicate 7 is PT, so the store is unguarded.
  const pv_retval_t retval = cxt.__instrument_store_to_dmem(
      low, high, regs.addr_l, regs.addr_h, regs.desc_l, regs.desc_h, 0x7, static_cast<int64_t>(offset), width,
      nb_inserted_instruction, map_idle_reg_id);
  if (retval != PV_SUCCESS) PV_WARN_CXT(cxt, "failed to instrumentation for writing %s to tracing memory", what);
  return retval;
}

pv_retval_t pv_trace_task_finish(PVInstrumentCxt_CUDA& cxt, uint64_t nb_threads) {
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, cxt.__instrument_end())) {
    PV_WARN_CXT(cxt, "failed to conduct post-instrumentation processing");
    return retval;
  }
  cxt.nb_extra_general_register = static_cast<uint32_t>(cxt._reg_alloc_cxt->get_nb_extra_reg("general"));
  if (PV_CALL_FAILED(retval, cxt._reg_alloc_cxt->get_max_reg_id("general", cxt.nb_updated_general_register, true))) {
    PV_WARN_CXT(cxt, "failed to instrumentation due to failed to get max register id for general register");
    return retval;
  }
  // The last step that can fail: an error in an earlier one returns before a buffer exists, so
  // there is nothing to free.
  if (PV_CALL_FAILED(retval, pv_trace_buffer_open(cxt, nb_threads))) return retval;
  cxt.aux_value = 0;
  return PV_SUCCESS;
}
