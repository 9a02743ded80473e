// count_control_flow: every thread's SM and global timer when it starts (a snippet right after
// the kernel's first instruction) and the timer when it leaves through an EXIT (a snippet
// before each EXIT).
//
// The exit snippet opens with a branch over itself to the EXIT, taken exactly by the threads
// that do not exit there (the EXIT's guard negated), and, for an EXIT with a second predicate
// (@P0 EXIT P1: a thread leaves where both hold), a second branch on that predicate negated;
// the snippet itself runs unguarded, so it records every thread that takes the EXIT, whatever
// the predicates and their negations. A transfer of
// the kernel to an EXIT lands on that branch. The entry snippet belongs after the first
// instruction: a branch to the second does not record a second start.
//
// Each snippet needs at most four general registers at once, as few as small kernels leave
// free: the thread index goes back to the pool once it is in the record address, the SM id once
// it is stored, and the exit snippet reads the timer after the address, right before its store.

#include <vector>

#include "common/base/report.h"
#include "common/instrument/refusal.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_task_steps.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_tasks.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"

namespace {

constexpr uint64_t kPT = 0x7;

bool is_exit(const PVInstruction* instruction) {
  return instruction->get_def()->name.find("exit_") != std::string::npos;
}

}  // namespace

PVInstrumentCxt_CUDA_CountControlFlow::PVInstrumentCxt_CUDA_CountControlFlow(const PVTraceTask* task,
                                                                             PVKernel* kernel)
    : PVInstrumentCxt_CUDA(task, kernel) {}

PVInstrumentCxt_CUDA_CountControlFlow::~PVInstrumentCxt_CUDA_CountControlFlow() = default;

pv_retval_t PVInstrumentCxt_CUDA_CountControlFlow::adopt() {
  pv_sass_kernel_facts_t facts;
  uint64_t nb_threads = 0;
  uint64_t last_param_address = 0;
  pv_retval_t retval = pv_trace_task_prepare(*this, facts, nb_threads, last_param_address);
  if (retval != PV_SUCCESS) return retval;
  const PVKernelDef* def = _kernel->get_def();
  const std::vector<PVInstruction*>& origin = def->list_instructions;
  const uint64_t size = facts.set->instruction_size;
  // The entry snippet follows the first instruction, so that instruction must fall through.
  if (origin.size() < 2 || pv_sass_transfer_of(origin[0]) != pv_sass_transfer_t::none) {
    PV_WARN_M("kernel %s refused [%s]: the entry snippet follows the first instruction (%s), which must fall "
              "through to a second",
              def->mangled_prototype.c_str(), pv_refusal::kEntryTransfer, origin[0]->get_def()->name.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  pv_trace_record_regs_t record;
  reg_arg_t reg_unused, reg_smid, reg_ts_l, reg_ts_h;
  map_idle_reg_t map_idle_reg_id;
  uint64_t nb_inserted_instruction = 0;
  auto fail = [&](pv_retval_t code, const char* message) {
    PV_WARN_M("%s", message);
    return code;
  };
  auto record_address = [&]() {
    return pv_trace_record_address(*this, last_param_address, record, nb_inserted_instruction, map_idle_reg_id);
  };
  auto store = [&](reg_arg_t& low, reg_arg_t& high, uint64_t offset, const char* width, const char* what) {
    return pv_trace_record_store(*this, record, low, high, offset, width, what, nb_inserted_instruction,
                                 map_idle_reg_id);
  };
  auto timestamp = [&]() {
    reg_ts_l = reg_ts_h = {};
    pv_retval_t code = __instrument_get_64b_timestamp(reg_ts_l, reg_ts_h, nb_inserted_instruction, map_idle_reg_id);
    return code == PV_SUCCESS ? code : fail(code, "failed to instrumentation for obtaining timestamp");
  };

  if ((retval = __instrument_begin(nb_inserted_instruction)) != PV_SUCCESS) {
    return fail(retval, "failed to instrumentation for begin instruction");
  }
  // Entry snippet.
  __instrument_attach_to_previous();
  if ((retval = __helper_reg_reused_begin(map_idle_reg_id)) != PV_SUCCESS) {
    return fail(retval, "failed to start register reuse context");
  }
  if ((retval = record_address()) != PV_SUCCESS) return retval;
  reg_smid = {};
  if ((retval = __instrument_get_smid(reg_smid, nb_inserted_instruction, map_idle_reg_id)) != PV_SUCCESS) {
    return fail(retval, "failed to instrumentation for obtaining smid");
  }
  if ((retval = store(reg_smid, reg_unused, offsetof(pv_thread_trace_record, smid), "32", "begin smid")) !=
      PV_SUCCESS) {
    return retval;
  }
  map_idle_reg_id[reg_smid.first].insert(reg_smid.second);  // a later write waits for the store's read
  if ((retval = timestamp()) != PV_SUCCESS ||
      (retval = store(reg_ts_l, reg_ts_h, offsetof(pv_thread_trace_record, begin_ts), "64", "begin timestamp")) !=
          PV_SUCCESS) {
    return retval;
  }
  if ((retval = __helper_reg_reused_end(map_idle_reg_id)) != PV_SUCCESS) {
    return fail(retval, "failed to end register reuse context");
  }

  for (uint64_t k = 1; k < origin.size(); ++k) {
    PVInstruction* instruction = origin[k];
    if (!is_exit(instruction)) {
      if ((retval = __instrument_copy_origin(nb_inserted_instruction)) != PV_SUCCESS) return retval;
      continue;
    }
    uint64_t predicates[4] = {};
    const char* names[] = {"Pg", "Pg@not", "Pp", "Pp@not"};
    const char* missing = nullptr;
    for (int i = 0; i < 4 && missing == nullptr; ++i) {
      auto it = instruction->map_operands.find(names[i]);
      if (it == instruction->map_operands.end() || it->second == nullptr) {
        missing = names[i];
      } else {
        predicates[i] = it->second->value.u64;
      }
    }
    if (missing != nullptr) {
      PV_WARN_M("failed to instrument for exit instruction, exit instruction without %s: kernel(%s), instruction(%s), "
                "current_pc(%lx)",
                missing, def->mangled_prototype.c_str(), instruction->get_def()->name.c_str(),
                static_cast<unsigned long>(k * size));
      if ((retval = __instrument_copy_origin(nb_inserted_instruction)) != PV_SUCCESS) return retval;
      continue;
    }
    if ((retval = __helper_reg_reused_begin(map_idle_reg_id)) != PV_SUCCESS) {
      return fail(retval, "failed to start register reuse context");
    }
    // The branches over the snippet: a thread leaves where both the EXIT's guard and its second
    // predicate hold, so it skips the snippet where either fails: one branch on each, negated.
    std::vector<uint64_t> idx_branches;
    for (int p = 0; p < 4; p += 2) {
      if (p == 2 && predicates[2] == kPT && predicates[3] == 0) break;  // no second predicate
      idx_branches.push_back(nb_inserted_instruction);
      retval = __helper_emit("bra__CONV_DIV",
                             {{{"Pg", "", ""}, predicates[p]},
                              {{"Pg@not", "", ""}, predicates[p + 1] == 0 ? 1u : 0u},
                              {{"Pp", "", ""}, kPT},
                              {{"Pp@not", "", ""}, 0x0}},
                             {{{"Opcode", "", "", "depth"}, 0x0}, {{"Opcode", "", "", "cond"}, 0x0}}, {},
                             nb_inserted_instruction);
      if (retval != PV_SUCCESS) {
        return fail(retval, "failed to create instruction: bra__CONV_DIV");
      }
    }
    if ((retval = record_address()) != PV_SUCCESS || (retval = timestamp()) != PV_SUCCESS ||
        (retval = store(reg_ts_l, reg_ts_h, offsetof(pv_thread_trace_record, end_ts), "64", "end timestamp")) !=
            PV_SUCCESS) {
      return retval;
    }
    if ((retval = __helper_reg_reused_end(map_idle_reg_id)) != PV_SUCCESS) {
      return fail(retval, "failed to end register reuse context");
    }
    if ((retval = __instrument_copy_origin(nb_inserted_instruction)) != PV_SUCCESS) return retval;
    // The branches land on the EXIT itself, past the drain of the snippet they skip.
    for (uint64_t idx_branch : idx_branches) {
      PVInstruction* branch = output_instructions[idx_branch];
      const int64_t offset = static_cast<int64_t>((nb_inserted_instruction - 1 - (idx_branch + 1)) * size);
      std::vector<uint8_t> word;
      branch->bytes.clear();
      if (PV_CALL_FAILED(retval, branch->set_operand_signed("sImm", "", "", offset)) ||
          PV_CALL_FAILED(retval, branch->encode(word))) {
        return fail(retval, "failed to create instruction: bra__CONV_DIV");
      }
    }
  }
  return pv_trace_task_finish(*this, nb_threads);
}

pv_retval_t PVInstrumentCxt_CUDA_CountControlFlow::collect() { return pv_trace_buffer_collect(*this); }
