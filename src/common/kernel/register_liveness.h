#pragma once

// Backward register liveness of one register class over a control-flow graph, by the access
// rule of register_access.h. The analysis works on dense bit rows (one bit per distinct register
// of the class in the graph); the blocks get ordered sets, the instructions keep their rows.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class PVCFG;
class PVInstruction;
class pv_live_registers_t;

// Registers that instructions read beyond their operands, by instruction: what the callee of a
// call that the graph cannot follow may read.
using pv_implied_reads_t = std::unordered_map<const PVInstruction*, std::vector<uint64_t>>;

// Writes, for reg_class: every block's map_registers_in (empty for a block without incoming
// edge) and map_registers_out, and its define/use record at its base pc unless one exists;
// and the rows of reg_class in live (made over the same graph): what is live before and after
// every instruction of every block. An instruction listed in implied_reads also reads the
// registers listed for it.
void pv_register_liveness(PVCFG& cfg, const std::string& reg_class, pv_live_registers_t& live,
                          const pv_implied_reads_t* implied_reads = nullptr);
