// JSON forms of basic blocks and graphs.

#include <algorithm>
#include <tuple>

#include "common/kernel/basic_block.h"
#include "common/kernel/cfg.h"
#include "common/model/instruction.h"

namespace {

using edge_map_t = std::map<PVBasicBlock*, std::pair<uint64_t, uint64_t>>;

// Edge objects ordered by the neighbour's id, then by pc; never by block address.
nlohmann::json __edges(const edge_map_t& edges, const char* id_key) {
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> rows;
  rows.reserve(edges.size());
  for (const auto& [block, pcs] : edges) {
    if (block != nullptr) rows.emplace_back(block->id, pcs.first, pcs.second);
  }
  std::sort(rows.begin(), rows.end());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, from_pc, to_pc] : rows) {
    nlohmann::json& edge = out.emplace_back(nlohmann::json::value_t::object);
    edge[id_key] = id;
    edge["from_pc"] = from_pc;
    edge["to_pc"] = to_pc;
  }
  return out;
}

nlohmann::json __register_sets(const std::map<std::string, std::set<uint64_t>>& sets) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [reg_class, registers] : sets) out[reg_class] = registers;
  return out;
}

}  // namespace

nlohmann::json PVBasicBlock::serialize() const {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = id;

  nlohmann::json instructions = nlohmann::json::array();
  for (size_t i = 0; i < list_instructions.size(); ++i) {
    PVInstruction* instruction = list_instructions[i];
    if (instruction == nullptr) continue;
    uint64_t size = instruction->get_def() != nullptr ? instruction->get_def()->instruction_size
                                                       : instruction_size;
    // Members set one by one: an initializer list copies every value through a reference wrapper.
    nlohmann::json& item = instructions.emplace_back(nlohmann::json::value_t::object);
    item["decode"] = instruction->str(true, true);
    item["pc"] = base_pc + i * size;
  }
  out["instructions"] = std::move(instructions);

  out["incoming_edges"] = __edges(map_incoming_edges, "from_bb_id");
  out["outgoing_edges"] = __edges(map_outgoing_edges, "to_bb_id");
  out["map_registers_in"] = __register_sets(map_registers_in);
  out["map_registers_out"] = __register_sets(map_registers_out);

  for (const auto& [reg_class, records] : map_reg_define_use_records) {
    nlohmann::json defines = nlohmann::json::array();
    nlohmann::json uses = nlohmann::json::array();
    for (const reg_define_use_record_t& record : records) {
      defines.push_back({{"base_pc", record.base_pc}, {"set_reg_idx", record.set_define_reg_idx}});
      uses.push_back({{"base_pc", record.base_pc}, {"set_reg_idx", record.set_use_reg_idx}});
    }
    out["map_registers_define"][reg_class] = std::move(defines);
    out["map_registers_use"][reg_class] = std::move(uses);
  }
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
