// The context's own steps: its lifetime and listings, copying the kernel's instructions, and
// appending an inserted one with its scheduling (waits, scoreboards, the drain before the next
// kernel instruction) and its register accounting. The snippet builders (ops/) stand on these.

#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/base/report.h"
#include "common/instrument/refusal.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/arch/cuda_arch.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/instrumentation_sass/reg_alloc_cxt_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_call_convention.h"

namespace {

// A scoreboard field that sets none, and a wait on every scoreboard.
constexpr uint64_t kNoScoreboard = 7;
// One bit per scoreboard, bit n for scoreboard n; with six scoreboards the mask is 0x3F.
constexpr uint64_t kAllScoreboards = (uint64_t{1} << PVInstrumentCxt_CUDA::kNbScoreboards) - 1;

std::string upper_hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%lX", static_cast<unsigned long>(value));
  return text;
}

// Whether the register accounting holds the register: the kernel names it, or it was lent.
bool in_trace(const PVInstrumentRegAllocCxt* regs, const std::string& cls, uint64_t id) {
  if (regs == nullptr) return false;
  auto trace = regs->_map_reg_op.find(cls);
  return trace != regs->_map_reg_op.end() && trace->second.count(id) != 0;
}

// Each pc comes from the position in the list, not from the instruction, so one kernel instruction
// shows different pcs in the origin and output listings. With 16-byte instructions, entry 3 gets
// "30".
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

// Defined here, where PVInstruction is a complete type: the header only forward-declares it, and
// destroying the unique_ptrs of _owned_instructions needs the full definition.
PVInstrumentCxt_CUDA::~PVInstrumentCxt_CUDA() = default;

// Takes ownership for the lifetime of the context, so a caller must not delete the pointer it gets
// back.
PVInstruction* PVInstrumentCxt_CUDA::__own(PVInstruction* instruction) {
  _owned_instructions.emplace_back(instruction);
  return instruction;
}

nlohmann::json PVInstrumentCxt_CUDA::serialize() {
  nlohmann::json result;
  PVKernelDef* def = _kernel != nullptr ? _kernel->get_def() : nullptr;
  pv_sass_kernel_facts_t facts;
  // Without usable facts the size is 0: the listings are still written, but every pc in them reads
  // "0".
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
  // A second begin would copy instruction 0 again and break the match between
  // idx_origin_instruction and the output list, so both must still be in their initial state.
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
  // The drain comes before the copy, so its NOP lands between the snippet and the kernel
  // instruction that might touch a register still in flight. If it fails, nothing is copied and
  // the index stays put.
  pv_retval_t retval = __instrument_drain(nb_inserted_instruction);
  if (retval != PV_SUCCESS) return retval;
  // The kernel definition's own pointer is shared, not copied, and does not go through __own: the
  // context must neither delete this instruction nor change it in place.
  output_instructions.push_back(def->list_instructions[idx_origin_instruction]);
  ++idx_origin_instruction;
  ++nb_inserted_instruction;
  // Closes the snippet. The next appended instruction opens a new one and again waits on all
  // scoreboards.
  _snippet_open = false;
  // An attach request that no snippet took up is dropped here, so it cannot apply to a snippet
  // further down the kernel.
  _attach_pending = false;
  return PV_SUCCESS;
}

// Works on either side of a snippet's first instruction: an open snippet is re-marked at its
// recorded start, otherwise the request is kept for __helper_append to use when it opens the next
// one.
void PVInstrumentCxt_CUDA::__instrument_attach_to_previous() {
  if (_snippet_open) {
    _snippet_starts[_current_snippet_start] = true;
  } else {
    _attach_pending = true;
  }
}

// Copies the facts out of the cached scan; on failure the caller's facts are left untouched.
pv_retval_t PVInstrumentCxt_CUDA::__helper_prologue(pv_sass_kernel_facts_t& facts) const {
  const pv_sass_kernel_scan_t* scan = nullptr;
  const pv_retval_t retval = __kernel_scan(scan);
  if (retval == PV_SUCCESS) facts = scan->facts;
  return retval;
}

pv_retval_t PVInstrumentCxt_CUDA::__kernel_scan(const pv_sass_kernel_scan_t*& scan) const {
  const PVKernelDef* def = _kernel != nullptr ? _kernel->get_def() : nullptr;
  // The scan is rebuilt on first use, or when the kernel definition or its control-flow graph is a
  // different object. A null definition also goes this way, so that the scan function reports the
  // error.
  if (_scan == nullptr || _scan->def != def || def == nullptr || _scan->cfg != def->cfg) {
    auto fresh = std::make_unique<pv_sass_kernel_scan_t>();
    const pv_retval_t retval = pv_sass_kernel_scan(def, *fresh);
    if (retval != PV_SUCCESS) {
      // Drops the stale scan, so that a later call cannot take facts of another kernel or graph
      // from it.
      _scan.reset();
      PV_WARN_M("no decoded SASS kernel with a registered instruction set to instrument: error(%s)",
                pv_retval_str(retval));
      return retval;
    }
    _scan = std::move(fresh);
  }
  // Checked on every call, not just after a fresh scan: a scan of an unsupported architecture
  // stays cached, and must be refused again each time.
  if (!pv_cuda_arch::equal(_scan->facts.arch, "90", true)) {
    PV_ERROR("nvidia architecture not supported: %s", _scan->facts.arch.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  // The pointer is borrowed from the cache and dangles once a later call rebuilds the scan.
  scan = _scan.get();
  return PV_SUCCESS;
}

const char* PVInstrumentCxt_CUDA::__kernel_name() const {
  const PVKernelDef* def = _kernel != nullptr ? _kernel->get_def() : nullptr;
  return def != nullptr ? def->mangled_prototype.c_str() : "";
}

pv_retval_t PVInstrumentCxt_CUDA::__helper_emit(const std::string& class_name, const map_subop_t& operands,
                                                const map_constrain_t& constraints,
                                                const std::vector<reg_access_t>& accesses,
                                                uint64_t& nb_inserted_instruction) {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  // Starting values only: __helper_append overwrites req_bit_set with the waits it computes, while
  // the other three fields keep the zeros given here.
  const PVInstructionSet::map_modifier_t modifiers = {
      {"batch_t", 0x0}, {"pm_pred", 0x0}, {"req_bit_set", 0x0}, {"usched_info", 0x0}};
  PVInstruction* instruction = nullptr;
  if (PV_CALL_FAILED(retval, facts.set->create_instruction(class_name, operands, {}, constraints, {}, modifiers,
                                                           instruction))) {
    delete instruction;  // a shell whose values could not all be set
    PV_WARN_M("failed to create instruction: %s", class_name.c_str());
    return retval;
  }
  // Owned before it is appended: if __helper_append refuses it, the instruction is missing from
  // the output but is still freed with the context.
  __own(instruction);
  return __helper_append(instruction, accesses, nb_inserted_instruction);
}

// Works in two phases: first it checks registers, picks waits and scoreboards and tries the
// encoding, returning on any failure; only then does it change the scheduling state, the
// accounting and the output. A refused instruction therefore leaves the context as it was.
pv_retval_t PVInstrumentCxt_CUDA::__helper_append(PVInstruction* instruction,
                                                  const std::vector<reg_access_t>& accesses,
                                                  uint64_t& nb_inserted_instruction) {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  // The byte offset the instruction will have in the output, so the caller's counter must equal
  // the number of output instructions. With a count of 5 and 16-byte instructions it is 80.
  const uint64_t pc = nb_inserted_instruction * facts.set->instruction_size;
  auto* regs = dynamic_cast<PVInstrumentRegAllocCxt_CUDA*>(_reg_alloc_cxt);
  // What the pools could lend: general registers below the limit, uniform ones below URZ.
  for (const reg_access_t& access : accesses) {
    const bool general = access.cls == "general";
    // A class other than these two gets limit 0, so its registers pass only if the accounting
    // already holds them.
    const uint64_t limit = general ? std::min(facts.general_register_limit, kPvSassGeneral.valueless)
                           : access.cls == "uniform_general" ? kPvSassUniformGeneral.valueless
                                                             : 0;
    // Tested before the limit, because the kernel's own use of R1 would otherwise let the write
    // through. Reading R1 is not refused here.
    if (general && access.id == kPvSassStackPointer && access.access.find('w') != std::string::npos) {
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
  // _snippet_open is set only once the instruction is certain to be appended, so after a failed
  // first instruction the next one still opens the snippet with the full wait.
  const bool opens = !_snippet_open;
  if (opens) waits = kAllScoreboards;
  for (const reg_access_t& access : accesses) {
    const reg_key_t key{access.cls, access.id};
    const bool reads = access.access.find('r') != std::string::npos;
    const bool writes = access.access.find('w') != std::string::npos;
    // A register with a result in flight must be waited on before it is read or overwritten. If a
    // load into R4 holds scoreboard 2, an instruction that reads R4 gets waits 0x4.
    if (auto it = _pending_writes.find(key); it != _pending_writes.end() && (reads || writes)) {
      waits |= 1u << it->second;
    }
    // A source still being read blocks only a write to it; another read needs no wait.
    if (auto it = _pending_reads.find(key); it != _pending_reads.end() && writes) waits |= 1u << it->second;
  }

  // Scoreboards of a variable-latency instruction: one for its result, one for the release of a
  // store's sources; a busy set is waited on first.
  uint64_t dst_sb = kNoScoreboard;
  uint64_t src_sb = kNoScoreboard;
  // An instruction that has a dst_wr_sb field is treated as variable-latency; the others get no
  // scoreboard, and their results are never entered as pending.
  const bool variable = instruction->map_modifiers.count("dst_wr_sb") != 0;
  bool any_write = false;
  bool any_read = false;
  for (const reg_access_t& access : accesses) {
    any_write |= access.access.find('w') != std::string::npos;
    any_read |= access.access.find('r') != std::string::npos;
  }
  // A scoreboard this instruction already waits on counts as free, since it will have cleared
  // before being set again. For the opening instruction, which waits on all six, that makes every
  // one free.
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
  // Returns the lowest free scoreboard other than the given one; passing 7 excludes none. If all
  // are busy, it widens the wait to all six and reuses 0, or 1 when 0 is excluded.
  auto pick = [&](uint64_t other) {
    for (uint64_t sb = 0; sb < kNbScoreboards; ++sb) {
      if (sb != other && !in_use(sb)) return sb;
    }
    waits = kAllScoreboards;
    return other == 0 ? uint64_t{1} : uint64_t{0};
  };
  // At most one scoreboard is taken: an instruction that writes a register gets dst_sb even if it
  // also reads, and src_sb is left for those that only read, such as stores.
  if (variable && any_write) dst_sb = pick(kNoScoreboard);
  if (variable && !any_write && any_read) src_sb = pick(dst_sb);

  // Must follow the picks, which may have widened waits.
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
  // The encoded word is discarded; encoding here makes an instruction that cannot be encoded fail
  // now, before any state changes.
  if (PV_CALL_FAILED(retval, instruction->encode(word))) {
    PV_WARN_M("failed to encode inserted instruction: %s", instruction->get_def()->name.c_str());
    return retval;
  }

  // Nothing fails from here on.
  if (opens) {
    // The opening instruction waits on every scoreboard, so nothing recorded earlier can still be
    // in flight.
    _pending_writes.clear();
    _pending_reads.clear();
    _snippet_open = true;
    // Taken before the push below, so it is the output index of this very instruction.
    _current_snippet_start = output_instructions.size();
    _snippet_starts[_current_snippet_start] = _attach_pending;
    _attach_pending = false;
  }
  // Waiting on a scoreboard settles every register recorded under it: waits 0x5 clears the entries
  // of 0 and 2 and keeps those of 1. This must precede the new entries, which may reuse a
  // scoreboard just waited on.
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

// Gathers the scoreboards of all pending entries into one NOP's wait mask: a load on 0 and a store
// on 1 give 0x3. It leaves _snippet_open alone, so a snippet can go on after a direct call.
pv_retval_t PVInstrumentCxt_CUDA::__instrument_drain(uint64_t& nb_inserted_instruction) {
  uint64_t waits = 0;
  for (const auto& [key, sb] : _pending_writes) waits |= 1u << sb;
  for (const auto& [key, sb] : _pending_reads) waits |= 1u << sb;
  if (waits == 0) return PV_SUCCESS;
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  const PVInstructionSet::map_subop_unsigned_t operands = {{{"Pg", "", ""}, 0x7}, {{"Pg@not", "", ""}, 0x0}};
  // The wait mask is set directly, because __helper_append derives waits from register accesses
  // and a NOP has none.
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
  // Cleared only once the NOP has encoded; after a failure the entries stay pending, and a later
  // drain still waits on them.
  _pending_writes.clear();
  _pending_reads.clear();
  output_instructions.push_back(nop);
  // The NOP counts as inserted code: its pc is listed and it advances the caller's counter, which
  // keeps later pcs in step with the output.
  inserted_instruction_pcs.push_back(nb_inserted_instruction * facts.set->instruction_size);
  ++nb_inserted_instruction;
  return PV_SUCCESS;
}
