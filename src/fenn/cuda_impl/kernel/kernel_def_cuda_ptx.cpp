/*
 * Handles the lifetime and the deep copy of a PTX kernel definition, and answers control-flow and
 * liveness queries with a not-implemented code. The definition owns the objects in
 * list_instructions, while map_pc_instruction and the blocks of the graph only point at them.
 * Hence clone() copies the plain tables first, then the instructions, and then redirects the
 * pointers through an old-to-new map, so that the copy refers to its own instructions.
 */
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"

#include <unordered_map>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_ptx.h"

PVKernelDefExt_CUDA_PTX::~PVKernelDefExt_CUDA_PTX() = default;

PVKernelDefExt_CUDA_PTX* PVKernelDefExt_CUDA_PTX::get_ext_ptr(PVKernelDef* def) {
  return dynamic_cast<PVKernelDef_CUDA_PTX*>(def);
}

PVKernelDef_CUDA_PTX* PVKernelDefExt_CUDA_PTX::get_base_ptr(PVKernelDefExt_CUDA_PTX* ext) {
  return dynamic_cast<PVKernelDef_CUDA_PTX*>(ext);
}

PVKernelDef_CUDA_PTX::PVKernelDef_CUDA_PTX() = default;

PVKernelDef_CUDA_PTX::~PVKernelDef_CUDA_PTX() {
  // Out of the image's map first: until then the image may be reading it on another thread.
  _ledger_entry.leave();
  __release_instructions();
}

// Deletion goes through list_instructions alone; map_pc_instruction refers to the same objects, so
// it is cleared too and keeps no dangling pointers.
void PVKernelDef_CUDA_PTX::__release_instructions() {
  for (PVInstruction* instruction : list_instructions) {
    delete instruction;
  }
  list_instructions.clear();
  map_pc_instruction.clear();
}

// These stubs leave their output arguments untouched.
pv_retval_t PVKernelDef_CUDA_PTX::parse_cfg() { return PV_FAILED_NOT_IMPLEMENTED; }
pv_retval_t PVKernelDef_CUDA_PTX::parse_register_liveness() { return PV_FAILED_NOT_IMPLEMENTED; }
pv_retval_t PVKernelDef_CUDA_PTX::get_all_basic_blocks(std::vector<PVBasicBlock*>&) const {
  return PV_FAILED_NOT_IMPLEMENTED;
}
pv_retval_t PVKernelDef_CUDA_PTX::get_basic_block_by_pc(uint64_t, PVBasicBlock*&) const {
  return PV_FAILED_NOT_IMPLEMENTED;
}
pv_retval_t PVKernelDef_CUDA_PTX::serialize_cfg(nlohmann::json&) const { return PV_FAILED_NOT_IMPLEMENTED; }
pv_retval_t PVKernelDef_CUDA_PTX::serialize_register_op_trace(std::string, nlohmann::json&) const {
  return PV_FAILED_NOT_IMPLEMENTED;
}
pv_retval_t PVKernelDef_CUDA_PTX::get_register_op_trace(std::string, register_op_trace_t&) const {
  return PV_FAILED_NOT_IMPLEMENTED;
}

PVKernelDef* PVKernelDef_CUDA_PTX::clone() const {
  return pv_guarded_call(this, "copying the kernel definition", [&]() -> PVKernelDef* {
    // The copy starts with a ledger entry of its own; the source's is not carried over.
    auto* copy = new PVKernelDef_CUDA_PTX();
    copy->mangled_prototype = mangled_prototype;
    copy->list_param_sizes = list_param_sizes;
    copy->list_param_sizes_reversed = list_param_sizes_reversed;
    copy->list_param_offsets_reversed = list_param_offsets_reversed;
    copy->binary_bytes = binary_bytes;
    copy->is_register_liveness_parsed = is_register_liveness_parsed;
    copy->set_filepaths = set_filepaths;
    copy->map_address_to_line = map_address_to_line;
    copy->map_line_to_addresses = map_line_to_addresses;
    for (const auto& [key, record] : map_line_metadata) {
      // Records are held by pointer, so each gets a new object; a null record stays null under its
      // key.
      copy->map_line_metadata[key] = record == nullptr ? nullptr : new pv_dwarf_line_metadata(*record);
    }

    copy->_params = _params;
    copy->map_label_to_pc = map_label_to_pc;
    copy->list_scope_regs = list_scope_regs;
    copy->map_pc_to_lines = map_pc_to_lines;
    copy->map_trace_hints = map_trace_hints;
    copy->list_buf_annotations = list_buf_annotations;
    copy->list_params = list_params;
    copy->parse_failure = parse_failure;

    std::unordered_map<const PVInstruction*, PVInstruction*> map_old_to_new;
    for (PVInstruction* instruction : list_instructions) {
      auto* ptx = dynamic_cast<PVInstruction_PTX*>(instruction);
      if (ptx == nullptr) {
        continue;
      }
      PVInstruction_PTX* copied = ptx->clone();
      map_old_to_new[instruction] = copied;
      copy->list_instructions.push_back(copied);
    }
    // An instruction that was not copied maps to null rather than to the source's object, which
    // the copy must not refer to.
    auto repoint = [&](PVInstruction* old) -> PVInstruction* {
      auto found = map_old_to_new.find(old);
      return found == map_old_to_new.end() ? nullptr : found->second;
    };
    for (const auto& [pc, instruction] : map_pc_instruction) {
      copy->map_pc_instruction[pc] = repoint(instruction);
    }

    if (cfg != nullptr) {
      // Taken from the first instruction; stays 0 when there is none or it has no definition.
      uint64_t instruction_size = 0;
      if (!list_instructions.empty() && list_instructions.front()->get_def() != nullptr) {
        instruction_size = list_instructions.front()->get_def()->instruction_size;
      }
      copy->cfg = new PVCFG(instruction_size);
      std::unordered_map<const PVBasicBlock*, PVBasicBlock*> map_block;
      // The blocks are all created before the first edge is copied, because an edge may lead to a
      // block later in the list. If block 0 branches to block 1, map_block must already know block
      // 1, or operator[] would put in a null.
      for (PVBasicBlock* block : cfg->list_basic_blocks) {
        map_block[block] = copy->cfg->add_bb_node();
      }
      for (PVBasicBlock* block : cfg->list_basic_blocks) {
        PVBasicBlock* target = map_block[block];
        target->id = block->id;
        target->base_pc = block->base_pc;
        target->end_pc = block->end_pc;
        target->map_registers_in = block->map_registers_in;
        target->map_registers_out = block->map_registers_out;
        for (PVInstruction* instruction : block->list_instructions) {
          target->list_instructions.push_back(repoint(instruction));
        }
        // Edges are keyed by block pointer, so the key is translated; the pcs are plain numbers
        // and carry over unchanged.
        for (const auto& [from, pcs] : block->map_incoming_edges) {
          target->map_incoming_edges[map_block[from]] = pcs;
        }
        for (const auto& [to, pcs] : block->map_outgoing_edges) {
          target->map_outgoing_edges[map_block[to]] = pcs;
        }
      }
    }
    return copy;
  });
}
