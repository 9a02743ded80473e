// JSON forms of basic blocks and graphs.

#include <algorithm>
#include <tuple>

#include "common/kernel/block_json.h"
#include "common/kernel/cfg.h"
#include "common/model/instruction.h"
#include "common/util/json_writer.h"
#include "common/util/prefetch.h"

namespace {

using edge_map_t = std::map<PVBasicBlock*, std::pair<uint64_t, uint64_t>>;

// Edge objects ordered by the neighbour's id, then by pc; never by block address. The
// neighbour's key sorts before "from_pc" on an incoming edge and after it on an outgoing one.
template <class Writer>
void __write_edges(Writer& writer, const edge_map_t& edges, bool incoming) {
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> rows;
  rows.reserve(edges.size());
  for (const auto& [block, pcs] : edges) {
    if (block != nullptr) rows.emplace_back(block->id, pcs.first, pcs.second);
  }
  std::sort(rows.begin(), rows.end());
  writer.begin_array();
  for (const auto& [id, from_pc, to_pc] : rows) {
    writer.begin_object();
    if (incoming) {
      writer.key("from_bb_id");
      writer.value(id);
    }
    writer.key("from_pc");
    writer.value(from_pc);
    if (!incoming) {
      writer.key("to_bb_id");
      writer.value(id);
    }
    writer.key("to_pc");
    writer.value(to_pc);
    writer.end_object();
  }
  writer.end_array();
}

// An array of ids, in the order the container holds them.
template <class Writer, class Ids>
void __write_ids(Writer& writer, const Ids& ids) {
  writer.begin_array();
  for (uint64_t id : ids) writer.value(id);
  writer.end_array();
}

template <class Writer>
void __write_register_sets(Writer& writer, const PVBasicBlock::register_sets_t& sets) {
  writer.begin_object();
  for (const auto& [reg_class, registers] : sets) {
    writer.key(reg_class);
    __write_ids(writer, registers);
  }
  writer.end_object();
}

// {"<class>": [{"base_pc", "set_reg_idx"}...]} of the cached define or use records.
template <class Writer>
void __write_define_use_records(Writer& writer, const PVBasicBlock& block, bool define) {
  writer.begin_object();
  for (const auto& [reg_class, records] : block.map_reg_define_use_records) {
    writer.key(reg_class);
    writer.begin_array();
    for (const PVBasicBlock::reg_define_use_record_t& record : records) {
      writer.begin_object();
      writer.key("base_pc");
      writer.value(record.base_pc);
      writer.key("set_reg_idx");
      __write_ids(writer, define ? record.set_define_reg_idx : record.set_use_reg_idx);
      writer.end_object();
    }
    writer.end_array();
  }
  writer.end_object();
}

// Ids in ascending order. A graph's ids are its blocks' positions, so a block's dominators have
// ids below the block count: a bit per id and one pass over the bits puts hundreds of them in
// order for less than a sort costs. Ids spread wider than that, or repeated (blocks numbered by
// hand), are sorted.
void __sort_ids(std::vector<uint64_t>& ids) {
  constexpr size_t kWordBits = 64;
  uint64_t largest = 0;
  for (uint64_t id : ids) largest = std::max(largest, id);
  if (largest / kWordBits > ids.size()) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  std::vector<uint64_t> bits(largest / kWordBits + 1, 0);
  for (uint64_t id : ids) {
    const uint64_t bit = uint64_t{1} << (id % kWordBits);
    if ((bits[id / kWordBits] & bit) != 0) {
      std::sort(ids.begin(), ids.end());
      return;
    }
    bits[id / kWordBits] |= bit;
  }
  ids.clear();
  for (size_t w = 0; w < bits.size(); ++w) {
    for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
      ids.push_back(w * kWordBits + static_cast<uint64_t>(__builtin_ctzll(word)));
    }
  }
}

template <class Writer>
void __write_dominators(Writer& writer, const PVBasicBlock& block, const PVBasicBlock& entry) {
  const bool reachable = &block == &entry || block.idom != nullptr;
  std::vector<uint64_t> ids;
  if (reachable) {
    ids.reserve(block.set_dominators.size());
    for (const PVBasicBlock* dominator : block.set_dominators) ids.push_back(dominator->id);
    __sort_ids(ids);
  } else {
    ids.push_back(block.id);
  }
  __write_ids(writer, ids);
}

template <class Writer>
void __write_instructions(Writer& writer, const PVBasicBlock& block) {
  writer.begin_array();
  for (size_t i = 0; i < block.list_instructions.size(); ++i) {
    PVInstruction* instruction = block.list_instructions[i];
    if (instruction == nullptr) continue;
    const uint64_t size = instruction->get_def() != nullptr ? instruction->get_def()->instruction_size
                                                             : block.instruction_size;
    // The graph is written long after the kernel's decode: the loads of the instruction's operand
    // objects, cold by now, are asked for at once instead of waiting for each in turn as its text
    // reaches them.
    for (const auto& [name, operand] : instruction->map_operands) pv_prefetch(operand, kPVCacheLineBytes);
    writer.begin_object();
    writer.key("decode");
    writer.value(instruction->str(true, true));
    writer.key("pc");
    writer.value(block.base_pc + i * size);
    writer.end_object();
  }
  writer.end_array();
}

}  // namespace

template <class Writer>
void pv_write_block_json(Writer& writer, const PVBasicBlock& block, const PVBasicBlock* entry) {
  writer.begin_object();
  if (entry != nullptr) {
    writer.key("dominators");
    __write_dominators(writer, block, *entry);
  }
  writer.key("id");
  writer.value(block.id);
  if (entry != nullptr) {
    writer.key("idom");
    if (block.idom != nullptr) {
      writer.value(block.idom->id);
    } else {
      writer.value_tree(nlohmann::json());
    }
  }
  writer.key("incoming_edges");
  __write_edges(writer, block.map_incoming_edges, true);
  writer.key("instructions");
  __write_instructions(writer, block);
  const bool has_records = !block.map_reg_define_use_records.empty();
  if (has_records) {
    writer.key("map_registers_define");
    __write_define_use_records(writer, block, true);
  }
  writer.key("map_registers_in");
  __write_register_sets(writer, block.map_registers_in);
  writer.key("map_registers_out");
  __write_register_sets(writer, block.map_registers_out);
  if (has_records) {
    writer.key("map_registers_use");
    __write_define_use_records(writer, block, false);
  }
  writer.key("outgoing_edges");
  __write_edges(writer, block.map_outgoing_edges, false);
  writer.end_object();
}

template void pv_write_block_json(pv_json_tree_writer_t&, const PVBasicBlock&, const PVBasicBlock*);
template void pv_write_block_json(pv_json_text_writer_t&, const PVBasicBlock&, const PVBasicBlock*);

nlohmann::json PVBasicBlock::serialize() const {
  nlohmann::json out;
  pv_json_tree_writer_t writer(out);
  pv_write_block_json(writer, *this, nullptr);
  return out;
}

nlohmann::json PVCFG::serialize() const {
  nlohmann::json out = nlohmann::json::object();
  out["instruction_size"] = instruction_size;
  out["nb_basic_blocks"] = static_cast<uint64_t>(list_basic_blocks.size());
  nlohmann::json blocks = nlohmann::json::array();
  for (const PVBasicBlock* block : list_basic_blocks) {
    if (block != nullptr) blocks.push_back(block->serialize());
  }
  out["basic_blocks"] = std::move(blocks);
  return out;
}
