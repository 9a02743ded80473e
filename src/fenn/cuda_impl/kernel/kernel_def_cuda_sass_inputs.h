#pragma once

// What the analyses of a SASS kernel definition read of it besides its code, in one list.
//
// The graph reads the records of its BRX instructions and the words of constant bank 2 that they
// jump through (sass_jump_targets.h); the liveness reads the register count
// (sass_call_convention.h); the instrumentation the architecture, the register count and the
// parameter layout it places its own parameters behind. Everything else they read is made from
// the code. A copy carries every member of the list, and a definition that its holder kept across
// a refill of its image is taken only while each member, and the code, equal what a fresh image
// builds from the current bytes: a member that an analysis comes to read goes on this list.

#include <string>

class PVKernelDef_CUDA_SASS;

// Calls visit(a's member, b's member, what differs when they differ) for each member of the
// list.
template <class DefA, class DefB, class Visit>
void pv_sass_for_each_input(DefA& a, DefB& b, Visit&& visit) {
  visit(a.params()->arch_version, b.params()->arch_version, "its architecture differs");
  // The parameter layout that the instrumentation places its added parameters behind. Not
  // list_param_sizes, which only add_argument fills, nor the parameter space's sizes, which the
  // rewrite reads from the file itself.
  visit(a.list_param_sizes_reversed, b.list_param_sizes_reversed, "its parameter layout differs");
  visit(a.list_param_offsets_reversed, b.list_param_offsets_reversed, "its parameter layout differs");
  visit(a.param_cbank_offset, b.param_cbank_offset, "its parameter layout differs");
  visit(a.param_cbank, b.param_cbank, "its parameter layout differs");
  visit(a.param_space_index, b.param_space_index, "its parameter layout differs");
  visit(a.nb_reg_per_thread, b.nb_reg_per_thread, "its register count differs");
  visit(a.map_indirect_branch_targets, b.map_indirect_branch_targets,
        "the targets of its indirect branches differ");
  visit(a.list_jump_table_bank, b.list_jump_table_bank, "the jump-table words of its constant bank 2 differ");
}

// The first member of the list on which held and current differ, in words that follow "and "
// (the jump-table words with the first byte that differs); empty when they agree on every one.
std::string pv_sass_input_difference(const PVKernelDef_CUDA_SASS& held, const PVKernelDef_CUDA_SASS& current);
