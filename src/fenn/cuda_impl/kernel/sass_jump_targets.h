#pragma once

// Where a BRX of a kernel goes, for the graph.
//
// The hardware lands a BRX at the word its LDC loads from constant bank 2, sign-extended, plus
// the BRX's next pc and its immediate (sass_table_load.h); the cubin's record of the BRX lists
// its targets too (cubin_jump_tables.h). Older toolchains write the record with 0 for every
// target, so the words decide: where they can be read (the record says how many, the LDC
// where), the targets are the words as landed, and a record that lists other targets is
// reported and overruled. Where they cannot be read, a record is followed unless it lists 0 for
// every target; with neither, the BRX's targets are unknown.

#include <cstdint>
#include <vector>

class PVKernelDef_CUDA_SASS;

// The targets of the BRX at def.list_instructions[branch], byte offsets in the kernel's text
// (not checked to lie inside it), looking for its LDC no further back than index first. False
// when neither its table nor its record can be read, after a warning that says why; table_load
// is then untouched. table_load is set to the LDC's index when the table was read, and to
// branch otherwise.
bool pv_sass_jump_targets(const PVKernelDef_CUDA_SASS& def, uint64_t first, uint64_t branch,
                          uint64_t instruction_size, std::vector<uint64_t>& targets, uint64_t& table_load);
