// The deep copy of a SASS kernel definition.

#include <map>
#include <memory>

#include "common/base/guarded_call.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass_inputs.h"

// Builds an independent duplicate of a decoded kernel, so that either one can change without
// touching the other's instructions or graph. Plain values are assigned first, then each
// instruction is cloned and entered in a table from original to clone. The pc map and the blocks
// of the control-flow graph are rebuilt through that table, so it must be filled before them.
// Edges follow through a second table, from original block to copied block. Ownership of the
// result passes to the caller.
PVKernelDef* PVKernelDef_CUDA_SASS::clone() const {
  return pv_guarded_call(this, "copying the kernel definition", [&]() -> PVKernelDef* {
    auto copy = std::make_unique<PVKernelDef_CUDA_SASS>();
    copy->mangled_prototype = mangled_prototype;
    copy->list_param_sizes = list_param_sizes;
    copy->binary_bytes = binary_bytes;
    copy->cbank_param_size = cbank_param_size;
    copy->param_cbank_size = param_cbank_size;
    copy->param_cbank_section_index = param_cbank_section_index;
    copy->param_cbank_space_id = param_cbank_space_id;
    copy->_params = _params;
    // Every member that the analyses read besides the code.
    pv_sass_for_each_input(*copy, *this, [](auto& to, const auto& from, const char*) { to = from; });
    copy->_image_fill = _image_fill;
    // The flag travels with its return value: parse_instructions on a decoded copy stops early and
    // hands back _decode_retval. Since the copy is not decoded again, the register index sets
    // below have to be carried over too.
    copy->__set_decoded(_is_decoded);
    copy->_decode_retval = _decode_retval;
    copy->set_general_reg_idx = set_general_reg_idx;
    copy->set_predicate_reg_idx = set_predicate_reg_idx;
    copy->set_uniform_general_reg_idx = set_uniform_general_reg_idx;
    copy->set_uniform_predicate_reg_idx = set_uniform_predicate_reg_idx;
    copy->map_trace_hints = map_trace_hints;

    // SASS lines with their own records; the PTX lines are not carried over.
    copy->PVKernelDef::set_filepaths = PVKernelDef::set_filepaths;
    copy->PVKernelDef::map_address_to_line = PVKernelDef::map_address_to_line;
    copy->PVKernelDef::map_line_to_addresses = PVKernelDef::map_line_to_addresses;
    // The map holds pointers, so each record is allocated anew; a null record keeps its key.
    for (const auto& [key, record] : PVKernelDef::map_line_metadata) {
      copy->PVKernelDef::map_line_metadata[key] = record != nullptr ? new pv_dwarf_line_metadata(*record) : nullptr;
    }

    std::map<const PVInstruction*, PVInstruction*> copies;
    copy->list_instructions.reserve(list_instructions.size());
    for (const PVInstruction* instruction : list_instructions) {
      const auto* sass = dynamic_cast<const PVInstruction_SASS*>(instruction);
      // A null entry or one of another instruction type is left out, as is one whose clone is
      // null.
      if (sass == nullptr) continue;
      PVInstruction* cloned = sass->clone();
      if (cloned == nullptr) continue;
      copy->list_instructions.push_back(cloned);
      copies[instruction] = cloned;
    }
    // Only pcs whose instruction has a clone are entered. If B of A, B, C gave none, the copy
    // lists the clones of A and C, and B's pc is absent.
    for (const auto& [pc, instruction] : map_pc_instruction) {
      auto it = copies.find(instruction);
      if (it != copies.end()) copy->map_pc_instruction[pc] = it->second;
    }

    if (cfg != nullptr) {
      // The size is 0 when there is no first instruction or it has no definition.
      const uint64_t instruction_size =
          list_instructions.empty() || list_instructions.front()->get_def() == nullptr
              ? 0
              : list_instructions.front()->get_def()->instruction_size;
      copy->cfg = new PVCFG(instruction_size);
      std::map<const PVBasicBlock*, PVBasicBlock*> blocks;
      for (const PVBasicBlock* block : cfg->list_basic_blocks) {
        PVBasicBlock* copied = copy->cfg->add_bb_node();
        copied->id = block->id;
        copied->base_pc = block->base_pc;
        copied->end_pc = block->end_pc;
        copied->is_exit = block->is_exit;
        copied->map_registers_in = block->map_registers_in;
        copied->map_registers_out = block->map_registers_out;
        for (const PVInstruction* instruction : block->list_instructions) {
          auto it = copies.find(instruction);
          if (it != copies.end()) copied->list_instructions.push_back(it->second);
        }
        blocks[block] = copied;
        if (block == cfg->exit_block) copy->cfg->exit_block = copied;
      }
      // Edges need a second pass, because a branch may lead to a block later in the list, which
      // has no copy until the first pass ends.
      for (const auto& [block, copied] : blocks) {
        for (const auto& [from, pcs] : block->map_incoming_edges) {
          auto it = blocks.find(from);
          if (it != blocks.end()) copied->map_incoming_edges.emplace(it->second, pcs);
        }
        for (const auto& [to, pcs] : block->map_outgoing_edges) {
          auto it = blocks.find(to);
          if (it != blocks.end()) copied->map_outgoing_edges.emplace(it->second, pcs);
        }
      }
      // Neighbour lists and dominators are derived again, so that analyses of the copy see the
      // same graph as the original's.
      copy->cfg->__sort_bb_edges();
      // Dominators are computed for the copy only if some original block has them.
      bool has_dominators = false;
      for (const PVBasicBlock* block : cfg->list_basic_blocks) has_dominators |= !block->set_dominators.empty();
      if (has_dominators) copy->parse_dominator();
    }
    // Until this release the unique_ptr owns the copy and deletes it if a step above throws.
    return copy.release();
  });
}
