#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"

#include <cstdio>

#include "common/base/report.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

std::string upper_hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%lX", static_cast<unsigned long>(value));
  return text;
}

nlohmann::json listing(const std::vector<PVInstruction*>& instructions, uint64_t instruction_size) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < instructions.size(); ++i) {
    nlohmann::json entry = instructions[i]->serialize();
    entry["pc"] = upper_hex(static_cast<uint64_t>(i) * instruction_size);
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

PVInstrumentCxt_CUDA::PVInstrumentCxt_CUDA(const PVTraceTask* task, PVKernel* kernel)
    : PVInstrumentCxt(task, kernel), non_behavioral_mode(false) {}

PVInstrumentCxt_CUDA::~PVInstrumentCxt_CUDA() = default;

PVInstruction* PVInstrumentCxt_CUDA::__own(PVInstruction* instruction) {
  _owned_instructions.emplace_back(instruction);
  return instruction;
}

void PVInstrumentCxt_CUDA::set_trace_result(std::string group, std::string key, nlohmann::json value) {
  map_trace_result[group][key] = std::move(value);
}

nlohmann::json PVInstrumentCxt_CUDA::serialize() {
  nlohmann::json result;
  PVKernelDef* def = _kernel != nullptr ? _kernel->get_def() : nullptr;
  pv_sass_kernel_facts_t facts;
  const uint64_t instruction_size =
      pv_sass_kernel_facts(def, facts) == PV_SUCCESS ? facts.set->instruction_size : 0;
  set_trace_result("sass_analysis", "list_origin_instructions",
                   def != nullptr ? listing(def->list_instructions, instruction_size) : nlohmann::json::array());
  set_trace_result("sass_analysis", "list_output_instructions", listing(output_instructions, instruction_size));
  nlohmann::json pcs = nlohmann::json::array();
  for (uint64_t pc : inserted_instruction_pcs) pcs.push_back(pc);
  set_trace_result("sass_analysis", "list_instrument_pc", std::move(pcs));
  result["map_trace_result"] = map_trace_result;
  return result;
}

pv_retval_t PVInstrumentCxt_CUDA::__instrument_begin(uint64_t& nb_inserted_instruction) {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  if (!output_instructions.empty() || idx_origin_instruction != 0) {
    PV_WARN_M("instrumentation already begun: output(%zu), copied(%lu)", output_instructions.size(),
              static_cast<unsigned long>(idx_origin_instruction));
    return PV_FAILED_INVALID_INPUT;
  }
  nb_inserted_instruction = 0;
  _snippet_open = false;
  return __instrument_copy_origin(nb_inserted_instruction);
}

pv_retval_t PVInstrumentCxt_CUDA::__instrument_copy_origin(uint64_t& nb_inserted_instruction) {
  PVKernelDef* def = _kernel->get_def();
  if (idx_origin_instruction >= def->list_instructions.size()) {
    PV_WARN_M("no origin instruction left to copy: index(%lu), count(%zu)",
              static_cast<unsigned long>(idx_origin_instruction), def->list_instructions.size());
    return PV_FAILED_INVALID_INPUT;
  }
  pv_retval_t retval = __instrument_drain(nb_inserted_instruction);
  if (retval != PV_SUCCESS) return retval;
  output_instructions.push_back(def->list_instructions[idx_origin_instruction]);
  ++idx_origin_instruction;
  ++nb_inserted_instruction;
  _snippet_open = false;
  _attach_pending = false;
  return PV_SUCCESS;
}

void PVInstrumentCxt_CUDA::__instrument_attach_to_previous() {
  if (_snippet_open) {
    _snippet_starts[_current_snippet_start] = true;
  } else {
    _attach_pending = true;
  }
}
