// Re-targeting after insertion. Every pc-relative operand of the kernel (the description marks
// them: branch, reconvergence, call, return and warp-sync targets, LEPC) is an offset from the
// next instruction; each is rewritten so that it lands where it landed before: on the origin
// instruction, or on the start of the snippet that belongs before it (so a branch into an
// instrumented instruction runs its snippet). A reconvergence point keeps the instruction
// itself, so that a warp that resumes there does not run the snippet a second time.
//
// Calls return through addresses, and reach callees, that call_landing.h proves to land: the
// MOVs of relative calls' return addresses move with the code here, what relocations and the
// kernel's function table hold moves with the cubin rewrite. A BRX goes through a word of its
// jump table (jump_tables.h): its immediate becomes minus its new next pc here, so that its
// words stay the places they send control to, and the rewrite sets each word, and the BRX's
// record, to where its target now lands by the rule above. Transfers through registers whose
// targets nothing holds (JMX, JMP, absolute returns, a BRX whose table cannot be told) cannot be
// re-targeted: such a kernel is refused, and so is one with a call that cannot be proven to land.

#include <algorithm>
#include <cinttypes>

#include "common/base/report.h"
#include "common/instrument/refusal.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/instrumentation_sass/call_landing.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"
#include "fenn/cuda_impl/instrumentation_sass/jump_tables.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"

namespace {

// Classes whose targets live in registers and that no table holds (BRX through a jump table
// aside).
const char* const kUntranslatable[] = {"brx", "jmx", "jmp", "ret_abs"};

bool is_untranslatable(const PVInstruction* instruction) {
  if (pv_sass_is_table_jump(instruction)) return false;
  for (const char* prefix : kUntranslatable) {
    if (instruction->get_def()->name.rfind(prefix, 0) == 0) return true;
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
    if (is_untranslatable(origin[k])) {
      PV_WARN_M("kernel %s refused [%s]: %s at pc 0x%lx transfers control through a register or relocation and "
                "cannot be re-targeted",
                def->mangled_prototype.c_str(), pv_refusal::kIndirectTransfer, name.c_str(),
                static_cast<unsigned long>(k * size));
      return PV_FAILED_INVALID_INPUT;
    }
  }
  std::vector<pv_jump_table_t> jump_tables;
  const auto* sass_def = dynamic_cast<const PVKernelDef_CUDA_SASS*>(def);
  uint64_t failed_jump = 0;
  std::string why_jump;
  if (sass_def == nullptr || !pv_find_jump_tables(*sass_def, size, jump_tables, failed_jump, why_jump)) {
    if (sass_def == nullptr) return PV_FAILED_INVALID_INPUT;
    PV_WARN_M("kernel %s refused [%s]: the BRX at pc 0x%lx %s", def->mangled_prototype.c_str(),
              pv_refusal::kJumpTable, static_cast<unsigned long>(failed_jump * size), why_jump.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  std::vector<pv_return_address_t> return_addresses;
  uint64_t failed_call = 0;
  std::string why;
  if (!pv_prove_call_landings(origin, size, return_addresses, failed_call, why)) {
    PV_WARN_M("kernel %s refused [%s]: %s at pc 0x%lx %s, and inserted code moves what it must reach",
              def->mangled_prototype.c_str(), pv_refusal::kCallTarget, origin[failed_call]->get_def()->name.c_str(),
              static_cast<unsigned long>(failed_call * size), why.c_str());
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
  for (const pv_return_address_t& address : return_addresses) {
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
  return __fix_jump_tables(jump_tables, landing, origin_output, size);
}

pv_retval_t PVInstrumentCxt_CUDA::__fix_jump_tables(const std::vector<pv_jump_table_t>& jump_tables,
                                                    const std::vector<uint64_t>& landing,
                                                    const std::vector<uint64_t>& origin_output, uint64_t size) {
  list_jump_table_moves.clear();
  pv_retval_t retval = PV_SUCCESS;
  for (const pv_jump_table_t& table : jump_tables) {
    const uint64_t output_index = origin_output[table.branch];
    PVInstruction*& branch = output_instructions[output_index];
    auto* sass = dynamic_cast<PVInstruction_SASS*>(branch);
    if (sass == nullptr) return PV_FAILED;
    const int64_t offset = -static_cast<int64_t>((output_index + 1) * size);
    std::unique_ptr<PVInstruction_SASS> copy(sass->clone());
    std::vector<uint8_t> word;
    copy->bytes.clear();
    if (PV_CALL_FAILED(retval, copy->set_operand_signed("sImm", "", "", offset)) ||
        PV_CALL_FAILED(retval, copy->encode(word))) {
      PV_WARN_M("the BRX at pc 0x%lx does not encode with its new offset %ld",
                static_cast<unsigned long>(table.branch * size), static_cast<long>(offset));
      return PV_FAILED;
    }
    branch = __own(copy.release());
    pv_cubin_jump_table_move move;
    move.branch_pc = table.branch * size;
    move.load_pc = table.load * size;
    move.load_offset = table.load_offset;
    for (uint64_t target : *table.targets) move.list_landing.push_back(landing[target / size] * size);
    list_jump_table_moves.push_back(std::move(move));
  }
  return PV_SUCCESS;
}

pv_retval_t PVInstrumentCxt_CUDA::__fix_pc_relative(PVInstruction*& instruction, uint64_t output_index,
                                                    const std::vector<uint64_t>& landing,
                                                    const std::vector<uint64_t>& origin_output, uint64_t size) {
  const PVKernelDef* def = _kernel->get_def();
  const uint64_t nb_origin = origin_output.size();
  // The origin instruction at output_index: origin_output ascends.
  const uint64_t k = static_cast<uint64_t>(
      std::lower_bound(origin_output.begin(), origin_output.end(), output_index) - origin_output.begin());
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
