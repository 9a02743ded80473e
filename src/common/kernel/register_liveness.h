#pragma once

// Backward register liveness of one register class over a control-flow graph, by the access
// rule of register_access.h. The analysis works on dense bit rows (one bit per distinct register
// of the class in the graph); the blocks get ordered sets, and the rows of the instructions are
// made from the blocks' rows when they are first asked for.

#include <string>

#include "common/kernel/register_accesses.h"

class PVCFG;
class pv_live_registers_t;

// Writes, for reg_class: every block's map_registers_in (empty for a block without incoming
// edge) and map_registers_out, and its define/use record at its base pc unless one exists;
// and, in live (made over the same graph), what answers which registers are live before and
// after every instruction of every block. An instruction listed in implied_reads also reads the
// registers listed for it.
void pv_register_liveness(PVCFG& cfg, const std::string& reg_class, pv_live_registers_t& live,
                          const pv_implied_reads_t* implied_reads = nullptr);
