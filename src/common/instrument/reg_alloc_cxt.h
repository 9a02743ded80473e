#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"

class PVKernel;
class PVKernelDef;

// The register accounting of one kernel being instrumented: which registers the kernel touches
// per register class ("general", "predicate", "uniform_general", "uniform_predicate") and which
// extra registers the instrumentation took. The work is done by the subclasses.
class PV_EXPORT PVInstrumentRegAllocCxt {
 public:
  using register_op_trace_t = std::map<uint64_t, std::vector<std::pair<uint64_t, std::string>>>;

  // Stores the kernel and its definition.
  explicit PVInstrumentRegAllocCxt(PVKernel* kernel);
  virtual ~PVInstrumentRegAllocCxt();

  PVInstrumentRegAllocCxt(const PVInstrumentRegAllocCxt&) = delete;
  PVInstrumentRegAllocCxt& operator=(const PVInstrumentRegAllocCxt&) = delete;

  // Base versions return 8 (get_nb_extra_reg: 0) and change nothing.
  virtual pv_retval_t get_max_reg_id(std::string reg_class, uint64_t& max_reg_id, bool flag);
  virtual pv_retval_t alloc_extra(std::string reg_class, uint32_t count,
                                  std::vector<uint64_t>& reg_ids);
  virtual pv_retval_t record_operation(std::string reg_class, uint64_t reg_id, uint64_t pc,
                                       std::string operation);
  virtual pv_retval_t alloc_reused(uint64_t first, uint64_t second, std::string reg_class);
  virtual uint64_t get_nb_extra_reg(std::string reg_class) const;

  // One extra register of the class; reg_id is set only on success. Subclasses that override
  // the virtual alloc_extra bring this overload back with a using-declaration.
  pv_retval_t alloc_extra(std::string reg_class, uint64_t& reg_id);
  // The number of registers of the class in the register-operation trace (0 for a class
  // without a trace; no entry is added).
  uint64_t get_nb_used_reg(std::string reg_class) const;

  PVKernel* _kernel;
  PVKernelDef* _kernel_def;
  // Extra registers handed out, by class.
  std::map<std::string, std::set<uint64_t>> _map_extra_reg;
  // Register-operation trace by class: register -> (pc, access) in order of recording.
  std::map<std::string, register_op_trace_t> _map_reg_op;
};
