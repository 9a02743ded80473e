#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/export.h"
#include "common/kernel/basic_block.h"

// The control-flow graph of one kernel definition. It owns its blocks. The builders add blocks
// and edges, then sort, number (assign_ids) and derive the neighbour lists (__sort_bb_edges);
// the walks and analyses run on the numbered graph, whose first block is the entry.
class PV_EXPORT PVCFG {
 public:
  explicit PVCFG(uint64_t instruction_size);
  ~PVCFG();

  PVCFG(const PVCFG&) = delete;
  PVCFG& operator=(const PVCFG&) = delete;

  // A new empty block with the graph's instruction size, appended to the list.
  PVBasicBlock* add_bb_node();
  // Records the edge from -> to on both blocks; the first edge between two blocks is kept.
  void add_bb_edge(PVBasicBlock* from, PVBasicBlock* to, uint64_t from_pc, uint64_t to_pc);
  // Empties every block's edge maps; the neighbour lists stay as they are.
  void clear_edges();
  // Ascending base_pc; blocks with equal base_pc keep their relative order.
  void sort_by_base_pc();
  // Sorts, then sets each block's id to its position.
  void assign_ids();
  // Rebuilds every block's predecessor and successor lists from its edge maps.
  void __sort_bb_edges();

  PVBasicBlock* get_basic_block_by_pc(uint64_t pc) const;
  PVBasicBlock* get_basic_block_by_id(uint64_t id) const;
  // Depth-first order (pre- or postorder) of the blocks reachable from the entry. Blocks whose
  // id is not below the block count are not walked.
  std::vector<PVBasicBlock*> get_dfs_sequence(bool preorder) const;

  nlohmann::json serialize() const;

  std::vector<PVBasicBlock*> list_basic_blocks;  // owned
  uint64_t instruction_size;
  // The synthetic exit block, one of the listed blocks, when the builder adds one.
  PVBasicBlock* exit_block;
};
