/*
 * Stores a graph's blocks and edges, numbers the blocks and answers lookups and walks. Edges go
 * first into per-block maps; the ordered neighbour lists are derived from them, and walks read
 * only those lists. After a change to blocks or edges, assign_ids must run before __sort_bb_edges,
 * since ids break ties between equal base_pc values, and both before a walk.
 */
#include "common/kernel/cfg.h"

#include <algorithm>

namespace {

// Ascending base_pc, then id, so that the order never depends on where blocks were allocated
// (the edge maps are keyed by address).
bool __before(const PVBasicBlock* a, const PVBasicBlock* b) {
  if (a->base_pc != b->base_pc) return a->base_pc < b->base_pc;
  return a->id < b->id;
}

template <typename Map>
void __rebuild_neighbours(const Map& edges, std::vector<PVBasicBlock*>& list) {
  list.clear();
  for (const auto& [block, pcs] : edges) {
    if (block != nullptr) list.push_back(block);
  }
  std::stable_sort(list.begin(), list.end(), __before);
}

}  // namespace

PVCFG::PVCFG(uint64_t instruction_size) : instruction_size(instruction_size), exit_block(nullptr) {}

PVCFG::~PVCFG() {
  for (PVBasicBlock* block : list_basic_blocks) delete block;
}

PVBasicBlock* PVCFG::add_bb_node() {
  auto* block = new PVBasicBlock(instruction_size);
  list_basic_blocks.push_back(block);
  return block;
}

void PVCFG::add_bb_edge(PVBasicBlock* from, PVBasicBlock* to, uint64_t from_pc, uint64_t to_pc) {
  if (from == nullptr || to == nullptr) return;
  // Both maps get the same pc pair, so either end can report the edge; emplace ignores a second
  // pair for the same neighbour.
  from->map_outgoing_edges.emplace(to, std::make_pair(from_pc, to_pc));
  to->map_incoming_edges.emplace(from, std::make_pair(from_pc, to_pc));
}

void PVCFG::clear_edges() {
  for (PVBasicBlock* block : list_basic_blocks) {
    if (block == nullptr) continue;
    block->map_incoming_edges.clear();
    block->map_outgoing_edges.clear();
  }
}

void PVCFG::sort_by_base_pc() {
  std::stable_sort(list_basic_blocks.begin(), list_basic_blocks.end(),
                   [](const PVBasicBlock* a, const PVBasicBlock* b) {
                     // Null entries go last rather than being dereferenced.
                     if (a == nullptr || b == nullptr) return b == nullptr && a != nullptr;
                     return a->base_pc < b->base_pc;
                   });
}

void PVCFG::assign_ids() {
  sort_by_base_pc();
  for (size_t i = 0; i < list_basic_blocks.size(); ++i) {
    // Null entries were sorted to the end, so real blocks get 0, 1, 2 and so on without gaps.
    if (list_basic_blocks[i] != nullptr) list_basic_blocks[i]->id = i;
  }
}

void PVCFG::__sort_bb_edges() {
  for (PVBasicBlock* block : list_basic_blocks) {
    if (block == nullptr) continue;
    __rebuild_neighbours(block->map_incoming_edges, block->list_predecessors);
    __rebuild_neighbours(block->map_outgoing_edges, block->list_successors);
  }
}

PVBasicBlock* PVCFG::get_basic_block_by_pc(uint64_t pc) const {
  if (instruction_size == 0) return nullptr;
  for (PVBasicBlock* block : list_basic_blocks) {
    // Both bounds are inclusive and compared as plain pcs: with base_pc 0x100 and end_pc 0x120, pc
    // 0x120 matches but 0x128 does not.
    if (block != nullptr && block->base_pc <= pc && pc <= block->end_pc) return block;
  }
  return nullptr;
}

PVBasicBlock* PVCFG::get_basic_block_by_id(uint64_t id) const {
  for (PVBasicBlock* block : list_basic_blocks) {
    if (block != nullptr && block->id == id) return block;
  }
  return nullptr;
}

std::vector<PVBasicBlock*> PVCFG::get_dfs_sequence(bool preorder) const {
  std::vector<PVBasicBlock*> result;
  const size_t n = list_basic_blocks.size();
  PVBasicBlock* root = n != 0 ? list_basic_blocks.front() : nullptr;
  if (root == nullptr || root->id >= n) return result;

  // Visited bits are indexed by id; a block whose id is out of range is not walked.
  std::vector<bool> visited(n, false);
  // Marks a block as it is pushed, not as it is popped, so a block with several predecessors
  // enters the stack once and loops end.
  auto visit = [&](PVBasicBlock* block) {
    if (block == nullptr || block->id >= n || visited[block->id]) return false;
    visited[block->id] = true;
    return true;
  };
  visit(root);
  result.reserve(n);

  if (preorder) {
    std::vector<PVBasicBlock*> stack{root};
    while (!stack.empty()) {
      PVBasicBlock* block = stack.back();
      stack.pop_back();
      result.push_back(block);
      // Pushed in reverse, so the successor with the lowest base_pc is popped first.
      for (auto it = block->list_successors.rbegin(); it != block->list_successors.rend(); ++it) {
        if (visit(*it)) stack.push_back(*it);
      }
    }
    return result;
  }

  // The flag splits the work on a block in two: the first time it is on top it pushes its
  // successors, the second time, once they are gone, it is emitted. The root therefore comes last.
  std::vector<std::pair<PVBasicBlock*, bool>> stack{{root, false}};
  while (!stack.empty()) {
    auto& [block, expanded] = stack.back();
    if (expanded) {
      result.push_back(block);
      stack.pop_back();
      continue;
    }
    expanded = true;
    PVBasicBlock* current = block;  // the reference dies when the stack grows
    for (auto it = current->list_successors.rbegin(); it != current->list_successors.rend();
         ++it) {
      if (visit(*it)) stack.emplace_back(*it, false);
    }
  }
  return result;
}
