/*
 * Tracks which registers a kernel uses and finds unused ones for inserted code. The constructor
 * loads an operation trace for each register class, keyed by register id, and an id with an entry
 * there counts as used. New registers, whether found by alloc_extra or reported by record_lent,
 * are entered in the same trace, so later searches skip them and record_operation accepts them. A
 * second map remembers which ids were added, and the count of extra registers comes from it.
 */
#include "fenn/cuda_impl/instrumentation_sass/reg_alloc_cxt_cuda.h"

#include "common/base/exception.h"
#include "common/base/report.h"
#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/analysis/matrix_in_flight.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/instrumentation_sass/kernel_facts.h"

namespace {

struct class_row_t {
  const char* cls;
  // The key in the instruction set's metadata under which the register limit of this class is
  // stored.
  const char* limit_key;
  const char* trace_word;  // as the messages name the class
  const char* alloc_word;
};

const class_row_t kClasses[] = {
    {"general", "max_general_reg_per_thread", "general", "general"},
    {"predicate", "max_predicate_reg_per_thread", "predicate", "predicate"},
    {"uniform_general", "max_uniform_general_reg_per_thread", "uniform", "uniform_general"},
    {"uniform_predicate", "max_uniform_predicate_reg_per_thread", "uniform_predicate", "uniform_predicate"},
};

// Returns null for a class outside the table, so the result needs a check unless the class has
// already been validated.
const class_row_t* row_of(const std::string& cls) {
  for (const class_row_t& row : kClasses) {
    if (cls == row.cls) return &row;
  }
  return nullptr;
}

}  // namespace

// Throws if there is no kernel definition or if a trace cannot be read, so a constructed object
// holds a trace for every class of the table, even one that has no entries.
PVInstrumentRegAllocCxt_CUDA::PVInstrumentRegAllocCxt_CUDA(PVKernel* kernel) : PVInstrumentRegAllocCxt(kernel) {
  if (_kernel_def == nullptr) throw PVException("failed to export register trace: no kernel definition");
  for (const class_row_t& row : kClasses) {
    register_op_trace_t trace;
    pv_retval_t retval = _kernel_def->get_register_op_trace(row.cls, trace);
    if (retval != PV_SUCCESS) {
      PV_CHECK_RETVAL(retval, "kernel_def_cuda->get_register_op_trace(reg_type, trace)");
      throw PVException("failed to export register trace: kernel(%s), reg_type(%s), error(%s)",
                        _kernel_def->mangled_prototype.c_str(), row.trace_word, pv_retval_str(retval));
    }
    _map_reg_op[row.cls] = std::move(trace);
  }
}

// The limit is written only on success. It fails for an unknown class, for a kernel without an
// instruction set and for metadata that is not an unsigned number.
pv_retval_t PVInstrumentRegAllocCxt_CUDA::__limit(const std::string& reg_class, uint64_t& limit) const {
  const class_row_t* row = row_of(reg_class);
  if (row == nullptr) {
    PV_WARN_M("unknown register class: %s", reg_class.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  pv_sass_kernel_facts_t facts;
  if (pv_sass_kernel_facts(_kernel_def, facts) != PV_SUCCESS) {
    PV_WARN_M("no instruction set for kernel %s", _kernel_def->mangled_prototype.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  auto it = facts.set->arch_metadata.find(row->limit_key);
  if (it == facts.set->arch_metadata.end() || !it->second.is_number_unsigned()) {
    PV_WARN_M("instruction set %s has no number %s", facts.arch.c_str(), row->limit_key);
    return PV_FAILED_INVALID_INPUT;
  }
  limit = it->second.get<uint64_t>();
  return PV_SUCCESS;
}

// Walks the trace from its highest id downwards. With exclude_last, a limit of 255 and used ids 3,
// 255 and 256, the last two are skipped and 3 is returned. Without exclude_last the highest id is
// returned as it is and the limit is not looked up. An empty trace also ends in
// PV_FAILED_NOT_EXIST.
pv_retval_t PVInstrumentRegAllocCxt_CUDA::get_max_reg_id(std::string reg_class, uint64_t& max_reg_id,
                                                         bool exclude_last) {
  auto trace_it = _map_reg_op.find(reg_class);
  if (trace_it == _map_reg_op.end()) {
    PV_WARN_M("failed to get max register id as type %s not found", reg_class.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  const register_op_trace_t& trace = trace_it->second;
  uint64_t limit = 0;
  pv_retval_t retval = PV_SUCCESS;
  if (exclude_last && (retval = __limit(reg_class, limit)) != PV_SUCCESS) return retval;
  auto it = trace.rbegin();
  // The limit is the zero register's id; a wide operand of it (RZ as a 64-bit source) covers
  // ids past it, which are no more registers of the thread than RZ is.
  while (exclude_last && it != trace.rend() && it->first >= limit) ++it;
  if (it == trace.rend()) {
    PV_WARN_M("failed to get max %s register id, the only used register is the last register, seems a bug",
              reg_class.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  max_reg_id = it->first;
  return PV_SUCCESS;
}

// Takes the first run of count consecutive unused ids that starts at an even one, and appends them
// to reg_ids without clearing it. With a limit of 8 and ids 0, 1 and 4 in use, a count of 2 gives
// 2 and 3. A count of 3 fails: 4 breaks the first run, 5 is odd, and a run from 6 stops there
// because 7 is held back. A count of 0 succeeds and adds nothing.
pv_retval_t PVInstrumentRegAllocCxt_CUDA::alloc_extra(std::string reg_class, uint32_t count,
                                                      std::vector<uint64_t>& reg_ids) {
  uint64_t limit = 0;
  pv_retval_t retval = __limit(reg_class, limit);
  if (retval != PV_SUCCESS) return retval;
  // __limit has already refused unknown classes, so the subscript cannot create a trace for one,
  // and row_of in the failure message below cannot return null.
  register_op_trace_t& trace = _map_reg_op[reg_class];
  // A register a warpgroup matrix word has in flight anywhere is the kernel's, whatever the
  // trace says.
  pv_matrix_in_flight_t::registers_t in_flight;
  if (reg_class == "general") {
    // The scan covers the whole kernel, so it runs on the first general request only and its
    // result is kept for later ones.
    if (!_in_flight_anywhere) _in_flight_anywhere = pv_matrix_in_flight(*_kernel_def).anywhere();
    in_flight = *_in_flight_anywhere;
  }
  bool found = count == 0;
  uint64_t start = 0;
  uint64_t run = 0;
  // The last id below the limit is never handed out; a run starts at an even id.
  for (uint64_t id = 0; !found && id + 1 < limit; ++id) {
    // The size check comes first so that test is not asked for an id beyond the set.
    if (trace.count(id) != 0 || (id < in_flight.size() && in_flight.test(id))) {
      run = 0;
    } else if (run > 0) {
      ++run;
    } else if (id % 2 == 0) {
      start = id;
      run = 1;
    }
    found = run == count;
  }
  if (!found) {
    PV_CHECK_RETVAL(PV_FAILED_NOT_EXIST, "this->__search_free_run(reg_class, count)");
    PV_WARN_M("failed to allocate extra register: kernel(%s), reg_type(%s), error(%s)",
              _kernel_def->mangled_prototype.c_str(), row_of(reg_class)->alloc_word, pv_retval_str(PV_FAILED_NOT_EXIST));
    return PV_FAILED_NOT_EXIST;
  }
  for (uint64_t id = start; id < start + count; ++id) {
    // The bare subscript creates an entry with no operations. That alone marks the id as used, so
    // the next search passes over it and record_operation can find it.
    trace[id];
    _map_extra_reg[reg_class].insert(id);
    reg_ids.push_back(id);
  }
  return PV_SUCCESS;
}

// Appends to an existing entry and never creates one. A register that the kernel does not use
// itself must first go through alloc_extra or record_lent, or the call fails with
// PV_FAILED_NOT_EXIST.
pv_retval_t PVInstrumentRegAllocCxt_CUDA::record_operation(std::string reg_class, uint64_t reg_id, uint64_t pc,
                                                           std::string operation) {
  const class_row_t* row = row_of(reg_class);
  if (row == nullptr) {
    PV_WARN_M("unknown register class: %s", reg_class.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  register_op_trace_t& trace = _map_reg_op[reg_class];
  auto it = trace.find(reg_id);
  if (it == trace.end()) {
    PV_CHECK_RETVAL(PV_FAILED_NOT_EXIST, "this->__record(reg_class, reg_id, pc, operation)");
    PV_WARN_M("failed to record operation of register: kernel(%s), reg_type(%s), reg_id(%lu), error(%s)",
              _kernel_def->mangled_prototype.c_str(), row->trace_word, static_cast<unsigned long>(reg_id),
              pv_retval_str(PV_FAILED_NOT_EXIST));
    return PV_FAILED_NOT_EXIST;
  }
  it->second.emplace_back(pc, operation);
  return PV_SUCCESS;
}

// Counts the register as extra only if the trace had no entry for it. An id the kernel already
// uses, or one lent before, leaves the count as it was.
void PVInstrumentRegAllocCxt_CUDA::record_lent(const std::string& reg_class, uint64_t reg_id) {
  if (_map_reg_op[reg_class].try_emplace(reg_id).second) _map_extra_reg[reg_class].insert(reg_id);
}

pv_retval_t PVInstrumentRegAllocCxt_CUDA::alloc_reused(uint64_t, uint64_t, std::string) { return PV_SUCCESS; }

// Uses find because the method is const and must not add an entry; a class with no extra
// registers, or an unknown one, gives 0.
uint64_t PVInstrumentRegAllocCxt_CUDA::get_nb_extra_reg(std::string reg_class) const {
  auto it = _map_extra_reg.find(reg_class);
  return it == _map_extra_reg.end() ? 0 : it->second.size();
}
