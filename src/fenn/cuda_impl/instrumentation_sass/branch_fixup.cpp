// Re-targeting after insertion. Every pc-relative operand of the kernel (the description marks
// them: branch, reconvergence, call, return and warp-sync targets, LEPC) is an offset from the
// next instruction; each is rewritten so that it lands where it landed before: on the origin
// instruction, or on the start of the snippet that belongs before it (so a branch into an
// instrumented instruction runs its snippet). A reconvergence point keeps the instruction
// itself, so that a warp that resumes there does not run the snippet a second time.
//
// A call returns through an address that the caller puts in a register: RET.REL adds it to the
// kernel's start. For a call to a pc-relative callee, nvcc sets it with a MOV of the return
// site's pc, which moves with the code like a target. Transfers through registers or
// relocations (jump tables, absolute calls and calls through a register, whose callee offsets
// and return addresses no operand of the text holds) cannot be re-targeted: such a kernel is
// refused, and so is one whose return address is set some other way.

#include <cinttypes>

#include "common/base/report.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"

namespace {

// Classes whose targets live in registers or relocations.
const char* const kUntranslatable[] = {"brx", "jmx", "jmp", "call_abs", "ret_abs"};

bool is_untranslatable(const std::string& class_name) {
  for (const char* prefix : kUntranslatable) {
    if (class_name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::vector<PVOperand_SASS*> pc_relative_operands(PVInstruction* instruction) {
  std::vector<PVOperand_SASS*> found;
  for (const auto& [name, operand] : instruction->map_operands) {
    auto* op = dynamic_cast<PVOperand_SASS*>(operand);
    if (op != nullptr && op->get_def_sass() != nullptr && op->get_def_sass()->is_pc_relative) found.push_back(op);
  }
  return found;
}

bool clear_reuse_flags(PVInstruction* instruction, bool dry_run) {
  bool any = false;
  for (const auto& [name, operand] : instruction->map_operands) {
    auto* op = dynamic_cast<PVOperand_SASS*>(operand);
    if (op == nullptr) continue;
    for (PVOperand_SASS* constraint : op->list_constrains) {
      if (constraint == nullptr || constraint->get_def() == nullptr) continue;
      if (constraint->get_def()->name.rfind("reuse_src", 0) != 0 || constraint->value.u64 == 0) continue;
      any = true;
      if (!dry_run) constraint->value.u64 = 0;
    }
  }
  return any;
}

// A return address to move: the MOV at origin index mov sets the pc of origin index site.
struct return_address_t {
  uint64_t mov;
  uint64_t site;
  std::string operand;
};

// The immediate operand of a MOV that holds value, or null.
const PVOperand* mov_immediate(const PVInstruction* instruction, uint64_t value) {
  if (instruction->get_def()->name.rfind("mov", 0) != 0) return nullptr;
  for (const auto& [name, operand] : instruction->map_operands) {
    if (operand != nullptr && operand->get_def() != nullptr && operand->get_def()->is_imm && operand->has_value &&
        operand->value.u64 == value) {
      return operand;
    }
  }
  return nullptr;
}

// Finds, for every call of origin to a pc-relative callee, the MOV before it (back to the
// previous transfer) that sets its return site's pc. False, with the index of the call that
// has none (or of a return that does not add its address to the kernel's start).
bool find_return_addresses(const std::vector<PVInstruction*>& origin, uint64_t size,
                           std::vector<return_address_t>& found, uint64_t& failed_call) {
  for (uint64_t k = 0; k < origin.size(); ++k) {
    if (pv_sass_transfer_of(origin[k]) != pv_sass_transfer_t::call ||
        pv_sass_guard_of(origin[k]) == pv_sass_guard_t::never) {
      continue;
    }
    bool set = false;
    for (uint64_t i = k; i-- > 0 && !set;) {
      if (pv_sass_transfer_of(origin[i]) != pv_sass_transfer_t::none) break;
      if (const PVOperand* immediate = mov_immediate(origin[i], (k + 1) * size)) {
        found.push_back({i, k + 1, immediate->get_def()->name});
        set = true;
      }
    }
    if (!set) {
      failed_call = k;
      return false;
    }
  }
  // With calls to move, every return must add its address to the kernel's start.
  for (uint64_t k = 0; k < origin.size() && !found.empty(); ++k) {
    uint64_t base = 0;
    if (pv_sass_transfer_of(origin[k]) == pv_sass_transfer_t::ret &&
        pv_sass_branch_target(origin[k], k * size, size, base) && base != 0) {
      failed_call = k;
      return false;
    }
  }
  return true;
}

}  // namespace

pv_retval_t PVInstrumentCxt_CUDA::__instrument_end() {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  uint64_t nb_output = output_instructions.size();
  if ((retval = __instrument_drain(nb_output)) != PV_SUCCESS) return retval;

  const PVKernelDef* def = _kernel->get_def();
  const std::vector<PVInstruction*>& origin = def->list_instructions;
  const uint64_t size = facts.set->instruction_size;
  for (uint64_t k = 0; k < origin.size(); ++k) {
    const std::string& name = origin[k]->get_def()->name;
    if (pv_sass_transfer_of(origin[k]) == pv_sass_transfer_t::call_unknown) {
      PV_WARN_M("kernel %s refused: the call %s at pc 0x%lx reaches its callee through a register or relocation, "
                "which holds the callee's offset and the return address where the rewrite cannot move them",
                def->mangled_prototype.c_str(), name.c_str(), static_cast<unsigned long>(k * size));
      return PV_FAILED_INVALID_INPUT;
    }
    if (is_untranslatable(name)) {
      PV_WARN_M("kernel %s refused: %s at pc 0x%lx transfers control through a register or relocation and cannot be "
                "re-targeted",
                def->mangled_prototype.c_str(), name.c_str(), static_cast<unsigned long>(k * size));
      return PV_FAILED_INVALID_INPUT;
    }
  }
  std::vector<return_address_t> return_addresses;
  uint64_t failed_call = 0;
  if (!find_return_addresses(origin, size, return_addresses, failed_call)) {
    PV_WARN_M("kernel %s refused: the return address of %s at pc 0x%lx is not the pc of a return site that a MOV "
              "before the call sets, and inserted code would move the return site",
              def->mangled_prototype.c_str(), origin[failed_call]->get_def()->name.c_str(),
              static_cast<unsigned long>(failed_call * size));
    return PV_FAILED_INVALID_INPUT;
  }

  // Where each origin instruction went; every one must be there, in order.
  std::vector<uint64_t> origin_output;
  std::vector<int64_t> output_origin(output_instructions.size(), -1);
  for (uint64_t j = 0; j < output_instructions.size() && origin_output.size() < origin.size(); ++j) {
    if (output_instructions[j] == origin[origin_output.size()]) {
      output_origin[j] = static_cast<int64_t>(origin_output.size());
      origin_output.push_back(j);
    }
  }
  if (origin_output.size() != origin.size()) {
    PV_WARN_M("output list misses origin instruction %zu of %zu: nothing can be re-targeted", origin_output.size(),
              origin.size());
    return PV_FAILED;
  }
  // Where a transfer to each origin instruction lands: the snippet that belongs before it, if any.
  std::vector<uint64_t> landing(origin.size() + 1, output_instructions.size());
  for (uint64_t k = 0; k < origin.size(); ++k) {
    landing[k] = origin_output[k];
    const uint64_t gap_start = k == 0 ? 0 : origin_output[k - 1] + 1;
    for (uint64_t s = origin_output[k]; s-- > gap_start;) {
      auto it = _snippet_starts.find(s);
      if (it == _snippet_starts.end()) continue;
      if (it->second) break;  // belongs after the previous instruction
      landing[k] = s;
    }
  }

  for (uint64_t j = 0; j < output_instructions.size(); ++j) {
    if (output_origin[j] < 0) continue;
    if ((retval = __fix_pc_relative(output_instructions[j], j, landing, origin_output, size)) != PV_SUCCESS) {
      return retval;
    }
  }
  // RET.REL adds the return address to the kernel's start, which its own target keeps.
  for (const return_address_t& address : return_addresses) {
    const uint64_t value = (landing[address.site] - landing[0]) * size;
    PVInstruction*& mov = output_instructions[origin_output[address.mov]];
    auto* sass = dynamic_cast<PVInstruction_SASS*>(mov);
    if (sass == nullptr) return PV_FAILED;
    std::unique_ptr<PVInstruction_SASS> copy(sass->clone());
    std::vector<uint8_t> word;
    copy->bytes.clear();
    if (PV_CALL_FAILED(retval, copy->set_operand_unsigned(address.operand, "", "", value)) ||
        PV_CALL_FAILED(retval, copy->encode(word))) {
      PV_WARN_M("the return address MOV at pc 0x%lx does not encode with its new value 0x%lx",
                static_cast<unsigned long>(address.mov * size), static_cast<unsigned long>(value));
      return PV_FAILED;
    }
    mov = __own(copy.release());
  }
  return PV_SUCCESS;
}

pv_retval_t PVInstrumentCxt_CUDA::__fix_pc_relative(PVInstruction*& instruction, uint64_t output_index,
                                                    const std::vector<uint64_t>& landing,
                                                    const std::vector<uint64_t>& origin_output, uint64_t size) {
  const PVKernelDef* def = _kernel->get_def();
  const uint64_t nb_origin = origin_output.size();
  uint64_t k = 0;
  while (k < nb_origin && origin_output[k] != output_index) ++k;
  const bool next_to_insertion =
      (output_index > 0 && (k == 0 || origin_output[k - 1] != output_index - 1)) ||
      (output_index + 1 < output_instructions.size() && (k + 1 >= nb_origin || origin_output[k + 1] != output_index + 1));

  std::vector<PVOperand_SASS*> targets = pc_relative_operands(instruction);
  const bool reuse = next_to_insertion && clear_reuse_flags(instruction, true);
  if (targets.empty() && !reuse) return PV_SUCCESS;

  // New offsets, by operand name.
  std::vector<std::pair<std::string, int64_t>> offsets;
  const bool reconvergence = instruction->get_def()->name.rfind("bssy", 0) == 0;
  for (PVOperand_SASS* target : targets) {
    if (!target->has_value) continue;
    const int64_t old_offset = target->value.s64;
    const int64_t old_pc = static_cast<int64_t>((k + 1) * size) + old_offset;
    if (old_pc < 0 || old_pc % static_cast<int64_t>(size) != 0 ||
        static_cast<uint64_t>(old_pc) / size > nb_origin) {
      PV_WARN_M("%s at pc 0x%lx targets 0x%lx outside the kernel %s: it cannot be re-targeted",
                instruction->get_def()->name.c_str(), static_cast<unsigned long>(k * size),
                static_cast<unsigned long>(old_pc), def->mangled_prototype.c_str());
      return PV_FAILED;
    }
    const uint64_t t = static_cast<uint64_t>(old_pc) / size;
    const uint64_t w = (reconvergence && t < nb_origin) ? origin_output[t] : landing[t];
    const int64_t new_offset = static_cast<int64_t>(w * size) - static_cast<int64_t>((output_index + 1) * size);
    if (new_offset != old_offset) {
      PV_LOG("!!!! reset %s %s: pc(%lu), next_pc(%lu), origin(%ld), reset(%ld)", instruction->get_def()->name.c_str(),
             target->name.c_str(), static_cast<unsigned long>(output_index * size),
             static_cast<unsigned long>((output_index + 1) * size), static_cast<long>(old_offset),
             static_cast<long>(new_offset));
      offsets.emplace_back(target->get_def()->name, new_offset);
    }
  }
  if (offsets.empty() && !reuse) return PV_SUCCESS;

  auto* sass = dynamic_cast<PVInstruction_SASS*>(instruction);
  if (sass == nullptr) return PV_FAILED;
  std::unique_ptr<PVInstruction_SASS> copy(sass->clone());
  pv_retval_t retval = PV_SUCCESS;
  for (const auto& [name, offset] : offsets) {
    if (PV_CALL_FAILED(retval, copy->set_operand_signed(name, "", "", offset))) return retval;
  }
  clear_reuse_flags(copy.get(), false);
  copy->bytes.clear();
  std::vector<uint8_t> word;
  if (PV_CALL_FAILED(retval, copy->encode(word))) {
    PV_WARN_M("%s at output pc 0x%lx does not encode with its new target", instruction->get_def()->name.c_str(),
              static_cast<unsigned long>(output_index * size));
    return PV_FAILED;
  }
  instruction = __own(copy.release());
  return PV_SUCCESS;
}
