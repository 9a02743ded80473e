#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/export.h"
#include "common/base/retval.h"

class PVInstruction;

// One basic block of a control-flow graph, with what the analyses attach to it. Blocks are
// owned by their graph; the instructions are shared with the kernel definition.
class PV_EXPORT PVBasicBlock {
 public:
  using register_set_t = std::set<uint64_t>;
  using register_sets_t = std::map<std::string, register_set_t>;

  // The cached define and use sets of one register class from base_pc to the block's end.
  struct reg_define_use_record_t {
    uint64_t base_pc = 0;
    register_set_t set_define_reg_idx;  // defined from base_pc on
    register_set_t set_use_reg_idx;     // used before any definition in that range
  };

  explicit PVBasicBlock(uint64_t instruction_size);
  virtual ~PVBasicBlock();

  PVBasicBlock(const PVBasicBlock&) = delete;
  PVBasicBlock& operator=(const PVBasicBlock&) = delete;

  // Registers of reg_type defined (written unguarded) from base_pc to the block's end; the
  // result is computed once per (reg_type, base_pc) and cached.
  pv_retval_t get_registers_define_set(std::string reg_type, uint64_t base_pc,
                                       std::set<uint64_t>& out);
  // Registers of reg_type used (read, or written under a guard) before a definition in the
  // same range.
  pv_retval_t get_registers_use_set(std::string reg_type, uint64_t base_pc,
                                    std::set<uint64_t>& out);
  // Computes and caches the record of (reg_type, base_pc) unless it exists.
  pv_retval_t __parse_register_use_define_set(std::string reg_type, uint64_t base_pc);

  // The block's JSON object. Edges are listed by neighbour id, then pc.
  nlohmann::json serialize() const;

  uint64_t id;
  uint64_t base_pc;  // pc of the first instruction
  uint64_t end_pc;   // pc of the last instruction (inclusive)
  std::vector<PVInstruction*> list_instructions;
  // Edges: neighbour -> (from_pc, to_pc).
  std::map<PVBasicBlock*, std::pair<uint64_t, uint64_t>> map_incoming_edges;
  std::map<PVBasicBlock*, std::pair<uint64_t, uint64_t>> map_outgoing_edges;
  // Derived from the edge maps by PVCFG::__sort_bb_edges, by ascending base_pc.
  std::vector<PVBasicBlock*> list_predecessors;
  std::vector<PVBasicBlock*> list_successors;
  // The blocks dominating this one, itself included, and the immediate dominator.
  std::set<PVBasicBlock*> set_dominators;
  PVBasicBlock* idom;
  // Set only on the synthetic exit block of a graph.
  bool is_exit;
  uint64_t instruction_size;
  // Registers live on entry and on exit, by register class.
  register_sets_t map_registers_in;
  register_sets_t map_registers_out;
  // Cached define/use records by register class, in the order they were computed.
  std::map<std::string, std::vector<reg_define_use_record_t>> map_reg_define_use_records;

 private:
  pv_retval_t __get_record(const std::string& reg_type, uint64_t base_pc, bool define,
                           const reg_define_use_record_t*& record);
  const reg_define_use_record_t* __find_record(const std::string& reg_type,
                                               uint64_t base_pc) const;
};
