#pragma once

// Backward register liveness of one register class over a control-flow graph, by the access
// rule of register_access.h. The analysis works on dense bit rows (one bit per distinct register
// of the class in the graph) and writes the ordered sets of the object model once at the end.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class PVCFG;
class PVInstruction;

// Registers that instructions read beyond their operands, by instruction: what the callee of a
// call that the graph cannot follow may read.
using pv_implied_reads_t = std::unordered_map<const PVInstruction*, std::vector<uint64_t>>;

// Writes, for reg_class: every block's map_registers_in (empty for a block without incoming
// edge) and map_registers_out, its define/use record at its base pc unless one exists, and
// the map_register_set_IN and map_register_set_OUT of every instruction of every block. An
// instruction listed in implied_reads also reads the registers listed for it.
void pv_register_liveness(PVCFG& cfg, const std::string& reg_class, const pv_implied_reads_t* implied_reads = nullptr);
