// Shared steps of the snippet builders: size codes, special registers and the reuse pools that
// lend them registers.

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "common/base/report.h"
#include "common/instrument/refusal.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "common/kernel/live_registers.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"
#include "fenn/cuda_impl/kernel/sass_call_convention.h"

namespace {

// The valueless ids also cap the pool loops below, which run while id is less than the limit, so a
// zero register is never offered as scratch.
constexpr uint64_t kRZ = kPvSassGeneral.valueless;
constexpr uint64_t kURZ = kPvSassUniformGeneral.valueless;

// Every register of the class that the instruction writes, each register of a wide operand.
void add_writes(const PVInstruction* instruction, const char* cls, std::set<uint64_t>& out) {
  auto operands = instruction->map_register_operands.find(cls);
  if (operands == instruction->map_register_operands.end()) return;
  for (const PVOperand* operand : operands->second) {
    if (operand == nullptr || operand->get_def() == nullptr) continue;
    // The letter may stand anywhere in optype, so an operand marked "rw" counts as written too.
    if (operand->get_def()->optype.find('w') != std::string::npos) out.insert(operand->value.u64);
  }
}

}  // namespace

// Returns an empty string when there is no kernel or its facts cannot be read, so a caller has to
// treat empty as "not known".
std::string PVInstrumentCxt_CUDA::__helper_get_arch() const {
  pv_sass_kernel_facts_t facts;
  return pv_sass_kernel_facts(_kernel != nullptr ? _kernel->get_def() : nullptr, facts) == PV_SUCCESS ? facts.arch
                                                                                                      : std::string();
}

// The position in the table is the code itself, so the order of the entries must not change: "32"
// gives 4, "64" gives 5, "128" gives 6. An unknown size gives the largest uint64_t, which a caller
// can catch with an upper bound, as the store does with sz > 5.
uint64_t PVInstrumentCxt_CUDA::__helper_cast_size_to_sz(std::string size) const {
  static const char* sizes[] = {"U8", "S8", "U16", "S16", "32", "64", "128"};
  for (uint64_t sz = 0; sz < std::size(sizes); ++sz) {
    if (size == sizes[sz]) return sz;
  }
  PV_ERROR_M("shouldn't be here: %s", size.c_str());
  return std::numeric_limits<uint64_t>::max();
}

// Looks the name up in the instruction set of the current kernel. The id is written only on
// success, so on failure the caller's variable keeps its old value.
pv_retval_t PVInstrumentCxt_CUDA::__helper_special_register(const std::string& name, uint64_t& id) const {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  auto it = facts.set->map_special_registers_name2id.find(name);
  if (it == facts.set->map_special_registers_name2id.end()) {
    PV_WARN_M("special register unknown to the instruction set: %s", name.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  id = it->second;
  return PV_SUCCESS;
}

// A point of one instruction is a span whose two ends are both idx_origin_instruction.
pv_retval_t PVInstrumentCxt_CUDA::__helper_reg_reused_begin(map_idle_reg_t& map_idle_reg_id) {
  return __helper_reg_reused_begin(map_idle_reg_id, idx_origin_instruction, idx_origin_instruction);
}

// Builds the pool by exclusion: ids that must not be touched are gathered in taken, one set for
// each class, and what remains below the class limit is offered. Both ends of the span are
// inclusive. The pool is cleared before any check, so a failed call leaves it empty rather than
// holding registers of an earlier point.
pv_retval_t PVInstrumentCxt_CUDA::__helper_reg_reused_begin(map_idle_reg_t& map_idle_reg_id, uint64_t idx_first,
                                                            uint64_t idx_last) {
  map_idle_reg_id.clear();
  const pv_sass_kernel_scan_t* scan = nullptr;
  pv_retval_t retval = __kernel_scan(scan);
  if (retval != PV_SUCCESS) return retval;
  const pv_sass_kernel_facts_t& facts = scan->facts;
  const PVKernelDef* def = _kernel->get_def();
  const auto& list = def->list_instructions;
  if (idx_first > idx_last || idx_last >= list.size()) {
    PV_WARN_M("instrumentation point outside the kernel: first(%lu), last(%lu), count(%zu)",
              static_cast<unsigned long>(idx_first), static_cast<unsigned long>(idx_last), list.size());
    return PV_FAILED_INVALID_INPUT;
  }
  // Missing liveness is refused and not read as "nothing is live", which would offer registers
  // that still hold the kernel's values.
  if (!def->is_register_liveness_parsed) {
    PV_WARN_M("register liveness of kernel %s not known: no register can be reused", def->mangled_prototype.c_str());
    return PV_FAILED_NOT_READY;
  }
  const char* uniform_limit_key = kPvSassUniformGeneral.limit_key;
  auto uniform_limit_it = facts.set->arch_metadata.find(uniform_limit_key);
  if (uniform_limit_it == facts.set->arch_metadata.end() || !uniform_limit_it->second.is_number_unsigned()) {
    PV_WARN_M("instruction set %s has no number %s", facts.arch.c_str(), uniform_limit_key);
    return PV_FAILED_INVALID_INPUT;
  }
  // Taking the smaller of the two numbers keeps the zero register out even if the instruction set
  // states a higher limit.
  const uint64_t limits[] = {std::min(facts.general_register_limit, kRZ),
                             std::min(uniform_limit_it->second.get<uint64_t>(), kURZ)};
  const char* classes[] = {kPvSassGeneral.name, kPvSassUniformGeneral.name};

  // Everything live from just before the point's first instruction to its last.
  std::set<uint64_t> taken[2];
  std::vector<uint64_t> live;
  for (int c = 0; c < 2; ++c) {
    auto add = [&](uint64_t index, bool after) {
      if (pv_instruction_live_registers(list[index], classes[c], after, live)) taken[c].insert(live.begin(), live.end());
    };
    // For a span from 4 to 5 the states asked for are after 3, before 4, after 4 and before 5. The
    // state after the last instruction is left out, as the span ends there. At index 0 there is no
    // earlier instruction to ask.
    if (idx_first > 0) add(idx_first - 1, true);
    for (uint64_t i = idx_first; i <= idx_last; ++i) {
      add(i, false);
      if (i < idx_last) add(i, true);
    }
  }
  taken[0].insert(scan->unguarded_general.begin(), scan->unguarded_general.end());
  // A matrix word's registers are dead to the liveness while it runs, yet not free.
  scan->in_flight.add_in_flight(idx_first, idx_last, taken[0]);
  taken[1].insert(scan->unguarded_uniform.begin(), scan->unguarded_uniform.end());
  // A value held over a span must survive the kernel's own instructions inside it, dead writes
  // included (liveness does not list a register that nothing reads afterwards).
  for (uint64_t i = idx_first; i < idx_last; ++i) {
    // The writes of idx_last itself are not added, because the loop stops before it. A point of
    // one instruction therefore adds nothing here.
    for (int c = 0; c < 2; ++c) add_writes(list[i], classes[c], taken[c]);
  }

  // Withheld whatever the liveness says, so that no snippet uses the stack pointer as scratch.
  taken[0].insert(kPvSassStackPointer);
  // Inside a device function that calls reach through registers, what its callers hold is not
  // in the liveness: only the registers their calling convention leaves to the callee are free.
  if (scan->only_through_registers(idx_first)) {
    for (int c = 0; c < 2; ++c) {
      for (uint64_t id = 0; id < limits[c]; ++id) {
        if (pv_sass_callee_keeps(classes[c], id)) taken[c].insert(id);
      }
    }
  }
  // A class with no free register gets no entry in the map at all. The allocators below treat a
  // missing entry and an empty one alike.
  for (int c = 0; c < 2; ++c) {
    for (uint64_t id = 0; id < limits[c]; ++id) {
      if (taken[c].count(id) == 0) map_idle_reg_id[classes[c]].insert(id);
    }
  }
  return PV_SUCCESS;
}

// Drops whatever is left of the pool, since its contents hold only for the span they were computed
// for. The next point needs its own begin call.
pv_retval_t PVInstrumentCxt_CUDA::__helper_reg_reused_end(map_idle_reg_t& map_idle_reg_id) {
  map_idle_reg_id.clear();
  return PV_SUCCESS;
}

// Hands out the first id of the pool and removes it, so a later request in the same snippet cannot
// receive the same register. On an empty pool reg_id is left unchanged.
pv_retval_t PVInstrumentCxt_CUDA::__alloc_reg(const std::string& reg_class, map_idle_reg_t& map_idle_reg_id,
                                              uint64_t& reg_id) {
  auto it = map_idle_reg_id.find(reg_class);
  if (it == map_idle_reg_id.end() || it->second.empty()) {
    PV_WARN_M("kernel %s refused [%s]: no reusable %s register available (%s mode, pool empty)", __kernel_name(),
              pv_refusal::kNoFreeRegister, reg_class.c_str(), non_behavioral_mode ? "non-behavioral" : "dead-register");
    return PV_FAILED;
  }
  reg_id = *it->second.begin();
  it->second.erase(it->second.begin());
  return PV_SUCCESS;
}

// Finds the first even id whose successor is also free and removes both. With a pool of 3, 4, 6
// and 7, id 3 is odd, 4 lacks its partner 5, and so 6 and 7 are returned. On failure both outputs
// are 0, which must not be read as register 0.
pv_retval_t PVInstrumentCxt_CUDA::__alloc_reg_pair(const std::string& reg_class, map_idle_reg_t& map_idle_reg_id,
                                                   uint64_t& low, uint64_t& high) {
  low = 0;
  high = 0;
  auto it = map_idle_reg_id.find(reg_class);
  if (it != map_idle_reg_id.end()) {
    for (uint64_t id : it->second) {
      if (id % 2 == 0 && it->second.count(id + 1) != 0) {
        low = id;
        high = id + 1;
        // Erasing inside the range loop is valid only because id is a copy and the function
        // returns before the iterator is used again.
        it->second.erase(low);
        it->second.erase(high);
        return PV_SUCCESS;
      }
    }
  }
  PV_WARN_M("kernel %s refused [%s]: no reusable %s register pair available (%s mode, pool empty)", __kernel_name(),
            pv_refusal::kNoFreeRegister, reg_class.c_str(), non_behavioral_mode ? "non-behavioral" : "dead-register");
  return PV_FAILED;
}

