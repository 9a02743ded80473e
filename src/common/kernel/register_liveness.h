#pragma once

// Backward register liveness of one register class over a control-flow graph, by the access
// rule of register_access.h. The analysis works on dense bit rows (one bit per distinct register
// of the class in the graph); the blocks and the instructions get ordered sets.

#include <cstdint>
#include <string>
#include <vector>

#include "common/kernel/register_accesses.h"

class PVCFG;

// Writes, for reg_class: every block's map_registers_in and map_registers_out, and its
// define/use record at its base pc unless one exists; and the map_register_set_IN and
// map_register_set_OUT of every instruction of every block. An instruction listed in
// implied_reads also reads the registers listed for it.
//
// The graph's first block (the kernel's entry) gets an empty map_registers_in unless an edge
// enters it. Any other block with instructions that no edge enters is code that control reaches
// from outside the graph (a device function called through a pointer or a relocation): its
// live-in is what its own instructions need, as for any block, and the registers entry_live
// lists, which its caller may hand it (nothing when entry_live is null).
void pv_register_liveness(PVCFG& cfg, const std::string& reg_class, const pv_implied_reads_t* implied_reads = nullptr,
                          const std::vector<uint64_t>* entry_live = nullptr);
