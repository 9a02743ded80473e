/*
 * Finds the registers written by inserted code, merging two sources into one set so that
 * duplicates disappear. The register accounting gives the writes recorded beyond the kernel's own
 * trace, and re-decoding each inserted word gives the operands the word marks as written. Neither
 * source replaces the other: a failure in one just adds nothing, and the set keeps what the other
 * found.
 */
#include "fenn/cuda_impl/instrumentation_sass/taken_registers.h"

#include <memory>
#include <vector>

#include "common/instrument/instrument_cxt.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/instrumentation_sass/kernel_facts.h"

namespace {

// Writes recorded past the kernel's own operations of each register.
void add_recorded_writes(const PVInstrumentRegAllocCxt* regs, const PVKernelDef& def, const std::string& reg_class,
                         std::set<uint64_t>& out) {
  if (regs == nullptr) return;
  auto recorded = regs->_map_reg_op.find(reg_class);
  PVKernelDef::register_op_trace_t own;
  if (recorded == regs->_map_reg_op.end() || def.get_register_op_trace(reg_class, own) != PV_SUCCESS) return;
  for (const auto& [id, operations] : recorded->second) {
    auto kernel_operations = own.find(id);
    // Relies on inserted operations being appended behind the kernel's own: with 3 own operations
    // and 5 recorded, only entries 3 and 4 are examined. A register the kernel never names has 0
    // own operations, so its whole list counts.
    const size_t nb_own = kernel_operations != own.end() ? kernel_operations->second.size() : 0;
    for (size_t n = nb_own; n < operations.size(); ++n) {
      if (operations[n].second.find('w') != std::string::npos) out.insert(id);
    }
  }
}

// The registers of the class that the instruction's word names as written: the word is what
// the machine runs, so it is decoded again rather than read from the object that built it.
void add_word_writes(PVInstruction* instruction, PVInstructionSet_SASS& set, const pv_sass_register_class_t& reg_class,
                     std::set<uint64_t>& out) {
  std::vector<uint8_t> word;
  PVInstruction* decoded = nullptr;
  if (instruction->encode(word) != PV_SUCCESS || set.disassemble(word.data(), decoded) != PV_SUCCESS) {
    // A failed disassembly may still have set the pointer; deleting null is harmless.
    delete decoded;
    return;
  }
  const std::unique_ptr<PVInstruction> owned(decoded);
  for (const auto& [name, operand] : decoded->map_operands) {
    const PVOperandDef* operand_def = operand != nullptr ? operand->get_def() : nullptr;
    if (operand_def == nullptr || operand_def->optype.find('w') == std::string::npos) continue;
    const int class_index = pv_sass_register_class_index_of_type(operand_def->type);
    // The class is matched by the address of its table entry, so reg_class must refer to an
    // element of kPvSassRegisterClasses, not a copy.
    if (class_index >= 0 && &kPvSassRegisterClasses[class_index] == &reg_class &&
        operand->value.u64 != reg_class.valueless) {
      out.insert(operand->value.u64);
    }
  }
}

}  // namespace

void pv_instrument_taken_registers(const PVInstrumentCxt& cxt, const std::string& reg_class, std::set<uint64_t>& out) {
  out.clear();
  const PVKernelDef* def = cxt._kernel != nullptr ? cxt._kernel->get_def() : nullptr;
  pv_sass_kernel_facts_t facts;
  const pv_sass_register_class_t* known = pv_sass_register_class(reg_class);
  // The zero-size test also protects the division below.
  if (known == nullptr || pv_sass_kernel_facts(def, facts) != PV_SUCCESS || facts.set->instruction_size == 0) return;
  add_recorded_writes(cxt._reg_alloc_cxt, *def, reg_class, out);
  for (uint64_t pc : cxt.inserted_instruction_pcs) {
    // Turns a byte pc into a list index: with 16-byte instructions, pc 0x30 is entry 3.
    const uint64_t index = pc / facts.set->instruction_size;
    if (index < cxt.output_instructions.size()) add_word_writes(cxt.output_instructions[index], *facts.set, *known, out);
  }
}
