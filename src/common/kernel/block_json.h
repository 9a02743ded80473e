#pragma once

// The JSON form of a basic block, written once as a template over the two JSON writers
// (common/util/json_writer.h): into a tree for PVBasicBlock::serialize, or straight into text.

#include "common/kernel/basic_block.h"

class pv_json_tree_writer_t;
class pv_json_text_writer_t;

// The block's object, members in ascending key order. Given the graph's entry block, it also
// lists "dominators" (ids, ascending) and "idom" (an id, or null). A block that is not the entry
// and has no immediate dominator cannot be reached: every block dominates it vacuously, and it
// lists itself alone, so that no reader takes the padding after the last EXIT for a block that
// the whole kernel dominates.
template <class Writer>
void pv_write_block_json(Writer& writer, const PVBasicBlock& block, const PVBasicBlock* entry);

extern template void pv_write_block_json(pv_json_tree_writer_t&, const PVBasicBlock&, const PVBasicBlock*);
extern template void pv_write_block_json(pv_json_text_writer_t&, const PVBasicBlock&, const PVBasicBlock*);
