#include "fenn/cuda_impl/kernel/sass_call_convention.h"

#include <algorithm>
#include <vector>

#include "common/kernel/register_access.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"

namespace {

constexpr uint64_t kReturnAddressLow = 20;
constexpr uint64_t kReturnAddressHigh = 21;

// Whether the instructions before the call at index, back to the previous transfer, kill both
// halves of the return address: whatever writes them (MOV, IMAD.MOV, HFMA2.MMA, a 64-bit LEPC),
// by the rule the liveness reads writes with.
bool follows_convention(const std::vector<PVInstruction*>& list, size_t index) {
  bool low = false;
  bool high = false;
  std::vector<uint64_t> use;
  std::vector<uint64_t> define;
  for (size_t i = index; i-- > 0 && !(low && high);) {
    if (list[i] == nullptr || pv_sass_transfer_of(list[i]) != pv_sass_transfer_t::none) break;
    pv_register_use_define(*list[i], "general", use, define);
    for (uint64_t id : define) {
      low = low || id == kReturnAddressLow;
      high = high || id == kReturnAddressHigh;
    }
  }
  return low && high;
}

}  // namespace

std::vector<uint64_t> pv_sass_convention_reads(const std::string& reg_class) {
  if (reg_class != "general") return {};
  // R0 (read by the reference's model of a call), R1 (the stack pointer), the arguments R4 to R15
  // and the return address R20:R21.
  std::vector<uint64_t> reads = {0, kPvSassStackPointer};
  for (uint64_t id = 4; id <= 15; ++id) reads.push_back(id);
  reads.push_back(kReturnAddressLow);
  reads.push_back(kReturnAddressHigh);
  return reads;
}

bool pv_sass_callee_keeps(const std::string& reg_class, uint64_t id) {
  if (reg_class == "uniform_general") return id >= 36;
  if (reg_class != "general") return false;
  // From R36 on, the upper four of every eight: R36-R39, R44-R47, R52-R55, ...
  return id == 1 || id == 2 || (id >= 16 && id <= 19) || (id >= 22 && id <= 31) || (id >= 36 && id % 8 >= 4);
}

bool pv_sass_is_unknown_call(const PVInstruction* instruction) {
  return instruction != nullptr && pv_sass_transfer_of(instruction) == pv_sass_transfer_t::call_unknown;
}

std::vector<size_t> pv_sass_unknown_calls(const PVKernelDef_CUDA_SASS& def) {
  std::vector<size_t> calls;
  const std::vector<PVInstruction*>& list = def.list_instructions;
  const std::vector<pv_sass_transfer_t> kinds = pv_sass_transfers_of(list);
  for (size_t i = 0; i < list.size(); ++i) {
    if (kinds[i] == pv_sass_transfer_t::call_unknown && pv_sass_guard_of(list[i]) != pv_sass_guard_t::never) {
      calls.push_back(i);
    }
  }
  return calls;
}

void pv_sass_unknown_call_reads(const PVKernelDef_CUDA_SASS& def, const std::vector<size_t>& calls,
                                const std::string& reg_class, pv_implied_reads_t& out) {
  const bool general = reg_class == "general";
  if (!general && reg_class != "uniform_general") return;
  const std::vector<PVInstruction*>& list = def.list_instructions;
  std::vector<uint64_t> unbounded;
  for (size_t i : calls) {
    if (i >= list.size()) continue;
    if (follows_convention(list, i)) {
      if (general) out[list[i]] = pv_sass_convention_reads(reg_class);
      continue;
    }
    if (unbounded.empty()) {
      // Every register the kernel's allocation holds or its text names, below the zero register.
      const uint64_t end = (general ? kPvSassGeneral : kPvSassUniformGeneral).valueless;
      const uint64_t allocated = general ? std::min<uint64_t>(def.nb_reg_per_thread, end) : end;
      for (uint64_t id = 0; id < allocated; ++id) unbounded.push_back(id);
      for (uint64_t id : general ? def.set_general_reg_idx : def.set_uniform_general_reg_idx) {
        if (id >= allocated && id < end) unbounded.push_back(id);
      }
    }
    out[list[i]] = unbounded;
  }
}
