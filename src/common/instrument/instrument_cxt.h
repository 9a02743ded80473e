#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/export.h"
#include "common/base/retval.h"
#include "common/instrument/reg_alloc_cxt.h"
#include "common/instrument/trace_task.h"

class PVInstruction;
class PVKernel;

// The instrumentation of one kernel launch for one trace task: adopt() rewrites the kernel's
// instruction list into output_instructions with measuring code spliced in, collect() reads the
// results back after the launch, serialize() exports them. The host reads the members directly.
class PV_EXPORT PVInstrumentCxt {
 public:
  PVInstrumentCxt(const PVTraceTask* task, PVKernel* kernel);
  // Destroys the register-allocation context; neither the device buffer nor the output
  // instructions are released here.
  virtual ~PVInstrumentCxt();

  PVInstrumentCxt(const PVInstrumentCxt&) = delete;
  PVInstrumentCxt& operator=(const PVInstrumentCxt&) = delete;

  // Base: 8.
  virtual pv_retval_t adopt();
  // Base: 8.
  virtual pv_retval_t collect();
  // Base: reports "not implemented" and ends the process.
  virtual nlohmann::json serialize();
  virtual std::string get_type();
  // Stores value under group and key, making either when missing and replacing an earlier
  // value. Appended after the other virtual operations, whose slots stay where they were.
  virtual void set_trace_result(std::string group, std::string key, nlohmann::json value);

  std::string tag;  // not used inside the library
  uint32_t nb_extra_general_register;
  uint64_t nb_updated_general_register;
  void* extra_dmem;  // device trace buffer
  uint64_t size_extra_dmem;
  uint64_t aux_value;  // set to 0 by a successful adopt(); not read inside the library
  std::vector<uint32_t> extra_param_sizes;
  std::vector<uint64_t> extra_param_values;
  std::vector<PVInstruction*> output_instructions;  // not owned
  // Position in the kernel definition's instruction list of the next kernel instruction to be
  // copied into output_instructions.
  uint64_t idx_origin_instruction;
  std::vector<uint64_t> inserted_instruction_pcs;
  std::vector<uint8_t> instrumented_binary_bytes;
  std::string type;
  const PVTraceTask* _task;
  PVKernel* _kernel;
  // Trace results by group and key.
  std::map<std::string, std::map<std::string, nlohmann::json>> map_trace_result;
  PVInstrumentRegAllocCxt* _reg_alloc_cxt;  // owned
  // Not used inside the library; the contexts are not owned.
  std::map<std::string, PVInstrumentCxt*> map_sub_cxt;
};
