#pragma once

// The register accounting of one CUDA kernel being instrumented: a copy of the kernel's
// register-operation traces per class, the operations of every inserted instruction recorded
// into them, extra registers that the kernel never touches, and the highest register in use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/retval.h"
#include "common/instrument/reg_alloc_cxt.h"
#include "fenn/cuda_impl/analysis/matrix_in_flight.h"

class PVInstrumentRegAllocCxt_CUDA : public PVInstrumentRegAllocCxt {
 public:
  // Throws PVException when a trace cannot be gathered.
  explicit PVInstrumentRegAllocCxt_CUDA(PVKernel* kernel);
  ~PVInstrumentRegAllocCxt_CUDA() override = default;

  // The largest id of the class's trace; with exclude_last, the per-thread limit (the zero
  // register) and any id past it are left out. 5 for a class without registers (nothing is the
  // largest).
  pv_retval_t get_max_reg_id(std::string reg_class, uint64_t& max_reg_id, bool exclude_last) override;
  // count consecutive ids absent from the trace and in flight for no warpgroup matrix word, starting
  // at an even id below the limit - 1.
  pv_retval_t alloc_extra(std::string reg_class, uint32_t count, std::vector<uint64_t>& reg_ids) override;
  using PVInstrumentRegAllocCxt::alloc_extra;
  // Appends (pc, access) to a register the trace holds; 5 for one it does not.
  pv_retval_t record_operation(std::string reg_class, uint64_t reg_id, uint64_t pc, std::string operation) override;
  pv_retval_t alloc_reused(uint64_t first, uint64_t second, std::string reg_class) override;
  // A register that inserted code takes although the kernel never names it: it joins the trace
  // as an extra register, so that recordings reach it and the highest id counts it.
  void record_lent(const std::string& reg_class, uint64_t reg_id);
  uint64_t get_nb_extra_reg(std::string reg_class) const override;

 private:
  // The class's per-thread limit; 9 for an unknown class or a limit the instruction set lacks.
  pv_retval_t __limit(const std::string& reg_class, uint64_t& limit) const;

  // The general registers a warpgroup matrix word has in flight anywhere in the kernel, found on
  // the first extra allocation: the kernel's code does not change while it is instrumented.
  std::optional<pv_matrix_in_flight_t::registers_t> _in_flight_anywhere;
};
