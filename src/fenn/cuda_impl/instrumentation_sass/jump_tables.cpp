/*
 * Matches each table jump of a kernel to its listed targets and to the load of its table word,
 * stopping at the first jump that cannot be proven. pv_find_jump_tables walks the instructions in
 * pc order and passes each table jump to find_table, whose returned text is the verdict: empty
 * means proven.
 */
#include "fenn/cuda_impl/instrumentation_sass/jump_tables.h"

#include <cstdio>

#include "common/kernel/basic_block.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"
#include "fenn/cuda_impl/kernel/sass_table_load.h"

namespace {

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%#lx", static_cast<unsigned long>(value));
  return text;
}

// Why the BRX at index k cannot be told; empty when it can.
std::string find_table(const PVKernelDef_CUDA_SASS& def, uint64_t size, uint64_t k, pv_jump_table_t& table) {
  const std::vector<PVInstruction*>& origin = def.list_instructions;
  const PVInstruction* branch = origin[k];
  const uint64_t pc = k * size;
  auto listed = def.map_indirect_branch_targets.find(pc);
  if (listed == def.map_indirect_branch_targets.end() || listed->second.empty()) {
    return "has no targets listed in the kernel's attributes";
  }
  // With 16-byte instructions and 100 of them, 0x40 is index 4, while 0x48 falls between two
  // instructions and 0x640 would be index 100, one past the end.
  for (uint64_t target : listed->second) {
    if (target % size != 0 || target / size >= origin.size()) {
      return "lists target " + hex(target) + ", which is no instruction of the kernel";
    }
  }
  table.branch = k;
  // The table borrows the definition's own list, so it must not outlive def or that map entry.
  table.targets = &listed->second;
  int64_t immediate = 0;
  // For index 3 and 16-byte instructions pc is 48, so the immediate has to be -64.
  if (!pv_sass_table_jump_immediate(branch, immediate) || immediate != -static_cast<int64_t>(pc + size)) {
    return "adds an offset other than minus its next pc to its table word";
  }
  PVBasicBlock* block = nullptr;
  if (def.get_basic_block_by_pc(pc, block) != PV_SUCCESS || block == nullptr) return "lies in no block of the graph";
  pv_sass_table_load_t load;
  const std::string why = pv_sass_find_table_load(origin, block->base_pc / size, k, size, load);
  table.load = load.index;
  table.load_offset = load.offset;
  return why;
}

}  // namespace

bool pv_find_jump_tables(const PVKernelDef_CUDA_SASS& def, uint64_t instruction_size,
                         std::vector<pv_jump_table_t>& out, uint64_t& failed, std::string& why) {
  out.clear();
  const std::vector<PVInstruction*>& origin = def.list_instructions;
  for (uint64_t k = 0; k < origin.size(); ++k) {
    if (!pv_sass_is_table_jump(origin[k])) continue;
    pv_jump_table_t table;
    // A kernel without table jumps leaves why untouched; after a failure out still holds the
    // tables found before it.
    why = find_table(def, instruction_size, k, table);
    if (!why.empty()) {
      failed = k;
      return false;
    }
    out.push_back(table);
  }
  return true;
}
