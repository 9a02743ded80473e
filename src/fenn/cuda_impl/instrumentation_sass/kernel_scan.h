#pragma once

// What every instrumentation point asks of the whole kernel, gathered in one walk of it: the
// kernel facts, the registers no wait covers, the registers warpgroup matrix words have in
// flight, and the code the graph does not reach while calls through registers do. A context gathers it once per kernel; a walk per point made
// instrumenting a kernel of many exits grow with exits times instructions.

#include <cstdint>
#include <set>
#include <vector>

#include "common/base/retval.h"
#include "fenn/cuda_impl/analysis/matrix_in_flight.h"
#include "fenn/cuda_impl/instrumentation_sass/kernel_facts.h"

class PVCFG;
class PVKernelDef;

struct pv_sass_kernel_scan_t {
  // The kernel and the graph it was gathered from.
  const PVKernelDef* def = nullptr;
  const PVCFG* cfg = nullptr;
  pv_sass_kernel_facts_t facts;
  // Registers that a kernel load writes without setting a scoreboard (nvcc's LDC of the stack
  // pointer at pc 0), general and uniform: no wait covers them, so inserted code never takes them.
  std::set<uint64_t> unguarded_general;
  std::set<uint64_t> unguarded_uniform;
  // By origin index, whether the code lies where the graph does not reach from the kernel's entry
  // while the kernel calls through registers or relocations: a device function that such a call
  // reaches (or dead code), whose callers' registers the liveness does not see. Empty for a
  // kernel without such calls.
  std::vector<bool> reached_only_through_registers;
  // The general registers warpgroup matrix words have in flight, by origin index: inserted code
  // never takes one where it is in flight.
  pv_matrix_in_flight_t in_flight;

  bool only_through_registers(uint64_t index) const {
    return index < reached_only_through_registers.size() && reached_only_through_registers[index];
  }
};

// Fills out for def; the codes of pv_sass_kernel_facts.
pv_retval_t pv_sass_kernel_scan(const PVKernelDef* def, pv_sass_kernel_scan_t& out);
