/*
 * Gives register accounting its base behaviour. The virtual operations return
 * PV_FAILED_NOT_IMPLEMENTED and leave their output arguments untouched, so real allocation comes
 * from a subclass. The two helpers at the end work through that subclass: one narrows its bulk
 * allocation to a single register, the other counts what it has recorded in _map_reg_op.
 */
#include "common/instrument/reg_alloc_cxt.h"

#include "common/kernel/kernel.h"

PVInstrumentRegAllocCxt::PVInstrumentRegAllocCxt(PVKernel* kernel)
    : _kernel(kernel), _kernel_def(kernel != nullptr ? kernel->get_def() : nullptr) {}

PVInstrumentRegAllocCxt::~PVInstrumentRegAllocCxt() = default;

pv_retval_t PVInstrumentRegAllocCxt::get_max_reg_id(std::string reg_class, uint64_t& max_reg_id,
                                                    bool flag) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstrumentRegAllocCxt::alloc_extra(std::string reg_class, uint32_t count,
                                                 std::vector<uint64_t>& reg_ids) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstrumentRegAllocCxt::record_operation(std::string reg_class, uint64_t reg_id,
                                                      uint64_t pc, std::string operation) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstrumentRegAllocCxt::alloc_reused(uint64_t first, uint64_t second,
                                                  std::string reg_class) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

uint64_t PVInstrumentRegAllocCxt::get_nb_extra_reg(std::string reg_class) const { return 0; }

pv_retval_t PVInstrumentRegAllocCxt::alloc_extra(std::string reg_class, uint64_t& reg_id) {
  std::vector<uint64_t> reg_ids;
  // Virtual dispatch reaches the subclass's override here; on a plain base object the call fails
  // and reg_id keeps its old value.
  pv_retval_t retval = alloc_extra(reg_class, 1, reg_ids);
  if (retval != PV_SUCCESS) return retval;
  if (reg_ids.empty()) return PV_FAILED;  // a subclass that reports success must give one
  reg_id = reg_ids.front();
  return PV_SUCCESS;
}

uint64_t PVInstrumentRegAllocCxt::get_nb_used_reg(std::string reg_class) const {
  auto it = _map_reg_op.find(reg_class);
  // The trace is keyed by register, so one accessed at five pcs counts once.
  return it != _map_reg_op.end() ? it->second.size() : 0;
}
