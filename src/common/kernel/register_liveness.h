#pragma once

// Backward register liveness of one register class over a control-flow graph, by the access
// rule of register_access.h. The analysis works on dense bit rows (one bit per distinct register
// of the class in the graph); the blocks and the instructions get ordered sets.

#include <string>

#include "common/kernel/register_accesses.h"

class PVCFG;

// Writes, for reg_class: every block's map_registers_in (empty for a block without incoming
// edge) and map_registers_out, and its define/use record at its base pc unless one exists; and
// the map_register_set_IN and map_register_set_OUT of every instruction of every block. An
// instruction listed in implied_reads also reads the registers listed for it.
void pv_register_liveness(PVCFG& cfg, const std::string& reg_class, const pv_implied_reads_t* implied_reads = nullptr);
