// Shared steps of the snippet builders: the prologue, size codes, special registers, the
// reuse pools, and appending an inserted instruction with its scheduling.

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "common/base/report.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "common/kernel/live_registers.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/binary/binary_utility_cuda.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"
#include "fenn/cuda_impl/instrumentation_sass/refusal.h"
#include "fenn/cuda_impl/instrumentation_sass/reg_alloc_cxt_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_call_convention.h"

namespace {

constexpr uint64_t kNbScoreboards = 6;
constexpr uint64_t kNoScoreboard = 7;
constexpr uint64_t kAllScoreboards = 0x3f;
constexpr uint64_t kRZ = kPvSassGeneral.valueless;
constexpr uint64_t kURZ = kPvSassUniformGeneral.valueless;
// R1 is the stack pointer: a callee, and the kernel's own local memory accesses, read it even
// where the kernel's text does not, so the pools never lend it.
constexpr uint64_t kStackPointer = 1;

// Registers that a kernel load writes without setting a scoreboard (nvcc's LDC of the stack
// pointer at pc 0): no wait covers them, so inserted code must never take them.
void add_unguarded_writes(const PVInstruction* instruction, std::set<uint64_t>& general,
                          std::set<uint64_t>& uniform) {
  auto sb = instruction->map_modifiers.find("dst_wr_sb");
  if (sb == instruction->map_modifiers.end() || sb->second == nullptr) return;
  if (sb->second->has_value && (sb->second->value.u64 & 7) < kNbScoreboards) return;
  for (const auto& [name, operand] : instruction->map_operands) {
    if (operand == nullptr || operand->get_def() == nullptr || !operand->has_value) continue;
    const PVOperandDef* def = operand->get_def();
    if (def->optype.find('w') == std::string::npos) continue;
    const int class_index = pv_sass_register_class_index_of_type(def->type);
    std::set<uint64_t>* target = class_index == 0 ? &general : class_index == 2 ? &uniform : nullptr;
    if (target == nullptr) continue;
    // A 64- or 128-bit result covers the registers after the first.
    uint64_t width = 1;
    auto opcode = instruction->map_operands.find("Opcode");
    if (opcode != instruction->map_operands.end()) {
      if (const auto* op = dynamic_cast<const PVOperand_SASS*>(opcode->second)) {
        auto sz = op->map_constrains.find("sz");
        if (sz != op->map_constrains.end() && sz->second != nullptr && sz->second->has_value) {
          width = sz->second->value.u64 == 5 ? 2 : sz->second->value.u64 == 6 ? 4 : 1;
        }
      }
    }
    for (uint64_t i = 0; i < width; ++i) target->insert(operand->value.u64 + i);
  }
}

// Every register of the class that the instruction writes, each register of a wide operand.
void add_writes(const PVInstruction* instruction, const char* cls, std::set<uint64_t>& out) {
  auto operands = instruction->map_register_operands.find(cls);
  if (operands == instruction->map_register_operands.end()) return;
  for (const PVOperand* operand : operands->second) {
    if (operand == nullptr || operand->get_def() == nullptr) continue;
    if (operand->get_def()->optype.find('w') != std::string::npos) out.insert(operand->value.u64);
  }
}

// Whether the register accounting holds the register: the kernel names it, or it was lent.
bool in_trace(const PVInstrumentRegAllocCxt* regs, const std::string& cls, uint64_t id) {
  if (regs == nullptr) return false;
  auto trace = regs->_map_reg_op.find(cls);
  return trace != regs->_map_reg_op.end() && trace->second.count(id) != 0;
}

// Whether origin instruction index lies in code that the graph does not reach from the kernel's
// entry while the kernel calls through registers or relocations: a device function that such a
// call reaches (or dead code), whose callers' registers the liveness does not see.
bool reached_only_through_registers(const PVKernelDef& def, uint64_t index) {
  const auto* sass = dynamic_cast<const PVKernelDef_CUDA_SASS*>(&def);
  if (sass == nullptr || def.cfg == nullptr || def.cfg->list_basic_blocks.empty() ||
      pv_sass_unknown_calls(*sass).empty()) {
    return false;
  }
  std::set<const PVBasicBlock*> seen{def.cfg->list_basic_blocks.front()};
  std::vector<const PVBasicBlock*> todo{def.cfg->list_basic_blocks.front()};
  while (!todo.empty()) {
    const PVBasicBlock* block = todo.back();
    todo.pop_back();
    for (const auto& [next, pcs] : block->map_outgoing_edges) {
      if (seen.insert(next).second) todo.push_back(next);
    }
  }
  for (const PVBasicBlock* block : seen) {
    if (!block->list_instructions.empty() && block->base_pc <= index * def.cfg->instruction_size &&
        index * def.cfg->instruction_size <= block->end_pc) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string PVInstrumentCxt_CUDA::__helper_get_arch() const {
  pv_sass_kernel_facts_t facts;
  return pv_sass_kernel_facts(_kernel != nullptr ? _kernel->get_def() : nullptr, facts) == PV_SUCCESS ? facts.arch
                                                                                                      : std::string();
}

pv_retval_t PVInstrumentCxt_CUDA::__helper_prologue(pv_sass_kernel_facts_t& facts) const {
  pv_retval_t retval = pv_sass_kernel_facts(_kernel != nullptr ? _kernel->get_def() : nullptr, facts);
  if (retval != PV_SUCCESS) {
    PV_WARN_M("no decoded SASS kernel with a registered instruction set to instrument: error(%s)",
              pv_retval_str(retval));
    return retval;
  }
  if (!PVBinaryUtility_CUDA::is_arch_equal(facts.arch, "90", true)) {
    PV_ERROR("nvidia architecture not supported: %s", facts.arch.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  return PV_SUCCESS;
}

uint64_t PVInstrumentCxt_CUDA::__helper_cast_size_to_sz(std::string size) const {
  static const char* sizes[] = {"U8", "S8", "U16", "S16", "32", "64", "128"};
  for (uint64_t sz = 0; sz < std::size(sizes); ++sz) {
    if (size == sizes[sz]) return sz;
  }
  PV_ERROR_M("shouldn't be here: %s", size.c_str());
  return std::numeric_limits<uint64_t>::max();
}

const char* PVInstrumentCxt_CUDA::__kernel_name() const {
  const PVKernelDef* def = _kernel != nullptr ? _kernel->get_def() : nullptr;
  return def != nullptr ? def->mangled_prototype.c_str() : "";
}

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

pv_retval_t PVInstrumentCxt_CUDA::__helper_reg_reused_begin(map_idle_reg_t& map_idle_reg_id) {
  return __helper_reg_reused_begin(map_idle_reg_id, idx_origin_instruction, idx_origin_instruction);
}

pv_retval_t PVInstrumentCxt_CUDA::__helper_reg_reused_begin(map_idle_reg_t& map_idle_reg_id, uint64_t idx_first,
                                                            uint64_t idx_last) {
  map_idle_reg_id.clear();
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  const PVKernelDef* def = _kernel->get_def();
  const auto& list = def->list_instructions;
  if (idx_first > idx_last || idx_last >= list.size()) {
    PV_WARN_M("instrumentation point outside the kernel: first(%lu), last(%lu), count(%zu)",
              static_cast<unsigned long>(idx_first), static_cast<unsigned long>(idx_last), list.size());
    return PV_FAILED_INVALID_INPUT;
  }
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
    if (idx_first > 0) add(idx_first - 1, true);
    for (uint64_t i = idx_first; i <= idx_last; ++i) {
      add(i, false);
      if (i < idx_last) add(i, true);
    }
  }
  for (const PVInstruction* instruction : list) add_unguarded_writes(instruction, taken[0], taken[1]);
  // A value held over a span must survive the kernel's own instructions inside it, dead writes
  // included (liveness does not list a register that nothing reads afterwards).
  for (uint64_t i = idx_first; i < idx_last; ++i) {
    for (int c = 0; c < 2; ++c) add_writes(list[i], classes[c], taken[c]);
  }

  taken[0].insert(kStackPointer);
  // Inside a device function that calls reach through registers, what its callers hold is not
  // in the liveness: only the registers their calling convention leaves to the callee are free.
  if (reached_only_through_registers(*def, idx_first)) {
    for (int c = 0; c < 2; ++c) {
      for (uint64_t id = 0; id < limits[c]; ++id) {
        if (pv_sass_callee_keeps(classes[c], id)) taken[c].insert(id);
      }
    }
  }
  for (int c = 0; c < 2; ++c) {
    for (uint64_t id = 0; id < limits[c]; ++id) {
      if (taken[c].count(id) == 0) map_idle_reg_id[classes[c]].insert(id);
    }
  }
  return PV_SUCCESS;
}

pv_retval_t PVInstrumentCxt_CUDA::__helper_reg_reused_end(map_idle_reg_t& map_idle_reg_id) {
  map_idle_reg_id.clear();
  return PV_SUCCESS;
}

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

pv_retval_t PVInstrumentCxt_CUDA::__helper_emit(const std::string& class_name, const map_subop_t& operands,
                                                const map_constrain_t& constraints,
                                                const std::vector<reg_access_t>& accesses,
                                                uint64_t& nb_inserted_instruction) {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  const PVInstructionSet::map_modifier_t modifiers = {
      {"batch_t", 0x0}, {"pm_pred", 0x0}, {"req_bit_set", 0x0}, {"usched_info", 0x0}};
  PVInstruction* instruction = nullptr;
  if (PV_CALL_FAILED(retval, facts.set->create_instruction(class_name, operands, {}, constraints, {}, modifiers,
                                                           instruction))) {
    delete instruction;  // a shell whose values could not all be set
    PV_WARN_M("failed to create instruction: %s", class_name.c_str());
    return retval;
  }
  __own(instruction);
  return __helper_append(instruction, accesses, nb_inserted_instruction);
}

pv_retval_t PVInstrumentCxt_CUDA::__helper_append(PVInstruction* instruction,
                                                  const std::vector<reg_access_t>& accesses,
                                                  uint64_t& nb_inserted_instruction) {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  const uint64_t pc = nb_inserted_instruction * facts.set->instruction_size;
  auto* regs = dynamic_cast<PVInstrumentRegAllocCxt_CUDA*>(_reg_alloc_cxt);
  // What the pools could lend: general registers below the limit, uniform ones below URZ.
  for (const reg_access_t& access : accesses) {
    const bool general = access.cls == "general";
    const uint64_t limit = general ? std::min(facts.general_register_limit, kRZ)
                           : access.cls == "uniform_general" ? kURZ
                                                             : 0;
    if (general && access.id == kStackPointer && access.access.find('w') != std::string::npos) {
      PV_WARN_M("kernel %s refused [%s]: inserted code would write R1, the stack pointer", __kernel_name(),
                pv_refusal::kRegisterNotOwned);
      return PV_FAILED_INVALID_INPUT;
    }
    if (access.id >= limit && !in_trace(_reg_alloc_cxt, access.cls, access.id)) {
      PV_WARN_M("kernel %s refused [%s]: inserted code would take %s%lu, which is not the kernel's to lend (lent "
                "below %lu)",
                __kernel_name(), pv_refusal::kRegisterNotOwned,
                (general ? kPvSassGeneral : kPvSassUniformGeneral).prefix,
                static_cast<unsigned long>(access.id), static_cast<unsigned long>(limit));
      return PV_FAILED_INVALID_INPUT;
    }
  }

  // Waits: everything at the start of a snippet, then what this instruction reads or overwrites.
  uint64_t waits = 0;
  const bool opens = !_snippet_open;
  if (opens) waits = kAllScoreboards;
  for (const reg_access_t& access : accesses) {
    const reg_key_t key{access.cls, access.id};
    const bool reads = access.access.find('r') != std::string::npos;
    const bool writes = access.access.find('w') != std::string::npos;
    if (auto it = _pending_writes.find(key); it != _pending_writes.end() && (reads || writes)) {
      waits |= 1u << it->second;
    }
    if (auto it = _pending_reads.find(key); it != _pending_reads.end() && writes) waits |= 1u << it->second;
  }

  // Scoreboards of a variable-latency instruction: one for its result, one for the release of a
  // store's sources; a busy set is waited on first.
  uint64_t dst_sb = kNoScoreboard;
  uint64_t src_sb = kNoScoreboard;
  const bool variable = instruction->map_modifiers.count("dst_wr_sb") != 0;
  bool any_write = false;
  bool any_read = false;
  for (const reg_access_t& access : accesses) {
    any_write |= access.access.find('w') != std::string::npos;
    any_read |= access.access.find('r') != std::string::npos;
  }
  auto in_use = [&](uint64_t sb) {
    if (waits & (1u << sb)) return false;
    for (const auto& [key, pending] : _pending_writes) {
      if (pending == sb) return true;
    }
    for (const auto& [key, pending] : _pending_reads) {
      if (pending == sb) return true;
    }
    return false;
  };
  auto pick = [&](uint64_t other) {
    for (uint64_t sb = 0; sb < kNbScoreboards; ++sb) {
      if (sb != other && !in_use(sb)) return sb;
    }
    waits = kAllScoreboards;
    return other == 0 ? uint64_t{1} : uint64_t{0};
  };
  if (variable && any_write) dst_sb = pick(kNoScoreboard);
  if (variable && !any_write && any_read) src_sb = pick(dst_sb);

  if ((retval = instruction->set_modifier("req_bit_set", waits)) != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, "instruction->set_modifier(\"req_bit_set\", waits)");
    return retval;
  }
  if (variable) {
    if ((retval = instruction->set_modifier("dst_wr_sb", dst_sb)) != PV_SUCCESS ||
        (retval = instruction->set_modifier("src_rel_sb", src_sb)) != PV_SUCCESS) {
      PV_CHECK_RETVAL(retval, "instruction->set_modifier(scoreboards)");
      return retval;
    }
  }
  instruction->bytes.clear();
  std::vector<uint8_t> word;
  if (PV_CALL_FAILED(retval, instruction->encode(word))) {
    PV_WARN_M("failed to encode inserted instruction: %s", instruction->get_def()->name.c_str());
    return retval;
  }

  // Nothing fails from here on.
  if (opens) {
    _pending_writes.clear();
    _pending_reads.clear();
    _snippet_open = true;
    _current_snippet_start = output_instructions.size();
    _snippet_starts[_current_snippet_start] = _attach_pending;
    _attach_pending = false;
  }
  std::erase_if(_pending_writes, [&](const auto& entry) { return (waits >> entry.second) & 1u; });
  std::erase_if(_pending_reads, [&](const auto& entry) { return (waits >> entry.second) & 1u; });
  for (const reg_access_t& access : accesses) {
    const reg_key_t key{access.cls, access.id};
    if (access.access.find('w') != std::string::npos) {
      _pending_writes.erase(key);
      _pending_reads.erase(key);
      if (dst_sb != kNoScoreboard) _pending_writes[key] = dst_sb;
    } else if (src_sb != kNoScoreboard) {
      _pending_reads[key] = src_sb;
    }
    if (regs != nullptr) regs->record_lent(access.cls, access.id);
    if (_reg_alloc_cxt != nullptr) _reg_alloc_cxt->record_operation(access.cls, access.id, pc, access.access);
  }
  output_instructions.push_back(instruction);
  inserted_instruction_pcs.push_back(pc);
  ++nb_inserted_instruction;
  return PV_SUCCESS;
}

pv_retval_t PVInstrumentCxt_CUDA::__instrument_drain(uint64_t& nb_inserted_instruction) {
  uint64_t waits = 0;
  for (const auto& [key, sb] : _pending_writes) waits |= 1u << sb;
  for (const auto& [key, sb] : _pending_reads) waits |= 1u << sb;
  if (waits == 0) return PV_SUCCESS;
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  const PVInstructionSet::map_subop_unsigned_t operands = {{{"Pg", "", ""}, 0x7}, {{"Pg@not", "", ""}, 0x0}};
  const PVInstructionSet::map_modifier_t modifiers = {
      {"batch_t", 0x0}, {"pm_pred", 0x0}, {"req_bit_set", waits}, {"usched_info", 0x0}};
  PVInstruction* nop = nullptr;
  if (PV_CALL_FAILED(retval, facts.set->create_instruction("nop_", operands, {}, {}, {}, modifiers, nop))) {
    delete nop;
    PV_WARN_M("failed to create instruction: nop_");
    return retval;
  }
  __own(nop);
  std::vector<uint8_t> word;
  if (PV_CALL_FAILED(retval, nop->encode(word))) return retval;
  _pending_writes.clear();
  _pending_reads.clear();
  output_instructions.push_back(nop);
  inserted_instruction_pcs.push_back(nb_inserted_instruction * facts.set->instruction_size);
  ++nb_inserted_instruction;
  return PV_SUCCESS;
}
