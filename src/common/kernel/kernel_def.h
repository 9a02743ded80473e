#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/export.h"
#include "common/base/retval.h"
#include "common/kernel/basic_block.h"
#include "common/kernel/cfg.h"

class PVInstruction;

// The analysed definition of one kernel: its instructions, control-flow graph and source-line
// maps. It owns its graph and its line-metadata records; it holds its instructions by pointer
// and does not release them (a derived definition decides that).
class PV_EXPORT PVKernelDef {
 public:
  // (file path, line number).
  using line_key_t = std::pair<std::string, uint64_t>;

  // Per source line: its addresses and their maximal runs of consecutive addresses.
  struct pv_dwarf_line_metadata {
    std::string filepath;
    uint64_t line = 0;
    bool is_stmt = false;
    std::vector<uint64_t> addresses;                     // ascending, no duplicates
    std::vector<std::pair<uint64_t, uint64_t>> blocks;  // (first, last) of each run
  };

  using register_op_trace_t = std::map<uint64_t, std::vector<std::pair<uint64_t, std::string>>>;

  PVKernelDef();
  // Destroys the graph (and its blocks) and the line-metadata records; not the instructions.
  virtual ~PVKernelDef();

  PVKernelDef(const PVKernelDef&) = delete;
  PVKernelDef& operator=(const PVKernelDef&) = delete;

  virtual PVKernelDef* clone() const = 0;
  virtual pv_retval_t parse_instructions(const uint8_t* bytes, uint64_t size);
  virtual pv_retval_t parse_cfg();
  // Dominator sets and immediate dominators of every block of the graph.
  virtual pv_retval_t parse_dominator();
  virtual pv_retval_t parse_register_liveness();
  virtual pv_retval_t get_all_basic_blocks(std::vector<PVBasicBlock*>& out) const;
  virtual pv_retval_t get_basic_block_by_pc(uint64_t pc, PVBasicBlock*& out) const;
  virtual pv_retval_t serialize_instrutions(nlohmann::json& out) const;
  virtual pv_retval_t serialize_cfg(nlohmann::json& out) const;
  virtual pv_retval_t serialize_register_op_trace(std::string reg_type, nlohmann::json& out) const;
  virtual pv_retval_t get_register_op_trace(std::string reg_type, register_op_trace_t& out) const;

  // The graph's blocks, or one shared empty list when there is no graph.
  const std::vector<PVBasicBlock*>& list_basic_blocks() const;
  // Replace the SASS (PTX) line maps with the given ones and derive the line-to-addresses map
  // and the per-line records.
  pv_retval_t set_debug_info(std::map<uint64_t, line_key_t> map_address_to_line,
                             std::map<line_key_t, bool> map_line_is_stmt);
  pv_retval_t set_ptx_debug_info(std::map<uint64_t, line_key_t> map_address_to_ptx_line,
                                 std::map<line_key_t, bool> map_ptx_line_is_stmt);
  // Add the SASS (PTX) line maps to out; 1 after a warning when out cannot take them.
  pv_retval_t serialize_debug_info(nlohmann::json& out) const;
  pv_retval_t serialize_ptx_debug_info(nlohmann::json& out) const;
  // Their texts as the library writes every JSON text (common/util/json_writer.h), a piece at a
  // time: each piece is appended to out, then sink(out) takes it. 1 after a warning when the
  // text cannot be made; what the sink took before then is no whole value.
  pv_retval_t debug_info_json_text(unsigned indent_step, std::string& out,
                                   const std::function<void(std::string&)>& sink) const;
  pv_retval_t ptx_debug_info_json_text(unsigned indent_step, std::string& out,
                                       const std::function<void(std::string&)>& sink) const;

  std::string mangled_prototype;
  // Parameter sizes in ordinal order (first parameter first).
  std::vector<uint64_t> list_param_sizes;
  // Sizes and offsets in the order of the cubin's parameter attributes (last parameter first).
  std::vector<uint64_t> list_param_sizes_reversed;
  std::vector<uint64_t> list_param_offsets_reversed;
  std::vector<PVInstruction*> list_instructions;          // program order, not owned
  std::map<uint64_t, PVInstruction*> map_pc_instruction;  // not owned
  std::vector<uint8_t> binary_bytes;
  bool is_register_liveness_parsed;
  PVCFG* cfg;  // owned

  // SASS source lines.
  std::set<std::string> set_filepaths;
  std::map<uint64_t, line_key_t> map_address_to_line;
  std::map<line_key_t, std::vector<uint64_t>> map_line_to_addresses;
  std::map<line_key_t, pv_dwarf_line_metadata*> map_line_metadata;  // owned
  // PTX source lines.
  std::set<std::string> set_ptx_filepaths;
  std::map<uint64_t, line_key_t> map_address_to_ptx_line;
  std::map<line_key_t, std::vector<uint64_t>> map_ptx_line_to_addresses;
  std::map<line_key_t, pv_dwarf_line_metadata*> map_ptx_line_metadata;  // owned
};

// The JSON form of a line record: {"line", "is_stmt", "addresses", "blocks"}.
PV_EXPORT void to_json(nlohmann::json& out, const PVKernelDef::pv_dwarf_line_metadata& record);
