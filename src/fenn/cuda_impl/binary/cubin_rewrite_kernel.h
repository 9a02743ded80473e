#pragma once

// Rewriting one kernel of a cubin: a new text, added parameters and a raised register count,
// with every table of the file that points into the old text moved along with it.
//
// The new text is described by where each old instruction went (the pc map). Everything that
// holds an offset into the kernel's text follows that map or the kernel is refused: the
// kernel's symbol (its size becomes the new text size) and the symbols of functions inside the
// text, the text's relocations (their offsets) and every relocation whose symbol lies in the
// text (its addend), the offsets of the kernel's own functions in its constant bank 2 (what its
// calls through registers reach), and the instruction-offset lists of the kernel's attributes
// and the jump tables of its BRX instructions (their records and words: cubin_jump_tables.h,
// refused when the change gives none or they cannot be told with certainty). When the map
// moves any instruction, the line tables lose the kernel's rows and keep the other kernels'
// (cubin_line_rewrite.h); other debug data that describes the old text (frame data, variable
// locations) cannot be kept true without rewriting its programs, so those sections are emptied.
// The loss of line rows is reported once the file is written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/retval.h"
#include "fenn/cuda_impl/binary/cubin_jump_tables.h"
#include "fenn/cuda_impl/binary/cubin_params.h"

struct pv_cubin_kernel_change {
  std::string mangled_prototype;
  // The new text and, for each old instruction (old pc / instruction_size), its new byte offset;
  // an empty map with an empty text keeps the old text.
  std::vector<uint8_t> text;
  std::vector<uint64_t> list_pc_map;
  uint64_t instruction_size = 16;
  std::vector<uint32_t> list_added_param_sizes;
  // Every BRX of the kernel with its table, when the text moves and the kernel has any.
  std::vector<pv_cubin_jump_table_move> list_jump_tables;
  // The general registers the new text needs; the recorded count is raised to it, never lowered.
  uint64_t nb_general_register = 0;
};

// What the rewrite did, for callers that keep kernel definitions in step.
struct pv_cubin_kernel_change_result {
  pv_cubin_param_growth params;
};

// Writes the cubin with the kernel changed into out; out is untouched on failure. 5 for a kernel
// the file does not have; 9 after a warning for a map that does not fit the text (not one new
// offset per old instruction, not increasing, past the new text) or a table that cannot follow
// it; the codes of pv_rewrite_cubin_sections.
pv_retval_t pv_rewrite_cubin_kernel(const std::vector<uint8_t>& bytes, const pv_cubin_kernel_change& change,
                                    std::vector<uint8_t>& out, pv_cubin_kernel_change_result& result);

// The attributes of a kernel's attribute section whose payload is a list of 32-bit byte offsets
// of instructions in the kernel's text (EXIT instructions and the kinds the driver patches).
bool pv_nv_info_is_instruction_offset_list(uint8_t attribute);
