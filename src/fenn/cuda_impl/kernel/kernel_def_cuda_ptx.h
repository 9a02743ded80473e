#pragma once

// The kernel definition of one PTX kernel (one .entry of a PTX module).
//
// parse_instructions cuts the kernel body into statements, decodes every instruction through
// the PTX instruction set of the module's version and fills the side tables: labels, register
// declarations with their brace scopes, the body lines of every instruction, trace hints and
// buffer annotations. The text image's editing operations keep the tables in step through the
// mapping operations instead of parsing again.
//
// A pc is the 0-based index of an instruction in list_instructions. Line numbers are local to
// the body text given to parse_instructions: line 1 is its first line.
//
// The definition owns its instruction objects.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx_ext.h"
#include "fenn/cuda_impl/kernel/kernel_def_ledger.h"
#include "fenn/cuda_impl/kernel/trace_hint.h"

class PVInstructionSet_PTX;

// One variable of a register declaration.
struct pv_kernel_ptx_scope_reg {
  std::string name;         // "%r"
  std::string type;         // ".b32"
  std::string vector_spec;  // ".v2", or empty
  uint64_t decl_line_number = 0;
  uint64_t num = 1;  // the count of a parameterised name (%r<10>), else 1
  uint64_t scope_depth = 0;
  uint64_t local_scope_start_line_number = 0;
  uint64_t local_scope_end_line_number = 0;  // the line of the block's '}'; 0 at kernel level

  bool operator==(const pv_kernel_ptx_scope_reg&) const = default;
};

// One kernel parameter.
struct pv_kernel_ptx_param {
  std::string type;  // ".u64"
  std::string name;
  uint32_t array_size = 0;  // 0 for a scalar
  uint32_t align = 1;

  bool operator==(const pv_kernel_ptx_param&) const = default;
};

// One buffer annotation marker.
struct pv_kernel_buf_annotation {
  bool is_smbp = false;
  uint32_t value = 0;

  bool operator==(const pv_kernel_buf_annotation&) const = default;
};

// Where parsing stopped: the statement that did not decode (or the declaration that did
// not read, or the text past a bound: its first bytes) and its local lines.
struct pv_kernel_ptx_parse_failure {
  uint64_t first_line = 0;
  uint64_t last_line = 0;
  std::string statement;
  // Why: "statement does not decode", "statement longer than 65536 bytes", ...
  std::string reason;
};

class PVKernelDef_CUDA_PTX : public PVKernelDef, public PVKernelDefExt_CUDA_PTX {
 public:
  PVKernelDef_CUDA_PTX();
  ~PVKernelDef_CUDA_PTX() override;

  // A deep copy with its own instruction objects; the caller owns it.
  PVKernelDef* clone() const override;
  // Reads exactly length bytes of kernel body. 0; 8 without an instruction set for the
  // version; 9 for a malformed register declaration, or text past one of the bounds below
  // (refused before it is parsed); the decoder's
  // code for a statement that does not decode; 1 for register declarations whose block never
  // closed. Does nothing (0) when instructions are already present.
  pv_retval_t parse_instructions(const uint8_t* text, uint64_t length) override;
  pv_retval_t parse_cfg() override;
  pv_retval_t parse_register_liveness() override;
  pv_retval_t get_all_basic_blocks(std::vector<PVBasicBlock*>& out) const override;
  pv_retval_t get_basic_block_by_pc(uint64_t pc, PVBasicBlock*& out) const override;
  // {"instructions": [{"asm", "pc"}...], "mangled_prototype"}; 4 when nothing was parsed.
  pv_retval_t serialize_instrutions(nlohmann::json& out) const override;
  pv_retval_t serialize_cfg(nlohmann::json& out) const override;
  pv_retval_t serialize_register_op_trace(std::string reg_type, nlohmann::json& out) const override;
  pv_retval_t get_register_op_trace(std::string reg_type, register_op_trace_t& out) const override;

  pv_kernel_def_ptx_params& params() override { return _params; }
  const pv_kernel_def_ptx_params& params() const override { return _params; }

  // Line numbers at or after line grow by count.
  void apply_insert_mapping_line(uint64_t line, uint64_t count);
  // Merges the tables of fragment (a definition parsed from inserted code alone) whose first
  // instruction takes pc and whose first line takes line; count lines were inserted.
  void apply_insert_mapping_pc_and_line(const PVKernelDef_CUDA_PTX& fragment, uint64_t pc, uint64_t line,
                                        uint64_t count);
  // Drops the instruction at pc, whose statement occupied lines.
  void apply_delete_mappings(uint64_t pc, const std::vector<uint64_t>& lines);
  // The first and last line of the instruction at pc; 5 after a warning for a pc without lines
  // (first and last are then unchanged).
  pv_retval_t get_pc_line_range(uint64_t pc, uint64_t& first, uint64_t& last) const;

  // PTX version text to its instruction set. Created on first use; the sets live as long
  // as the process.
  static std::map<std::string, PVInstructionSet_PTX*>& get_instruction_set_ptx_map();

  // Bounds far past any real PTX: nvcc writes statements of at most a few hundred bytes and
  // body lines of a few kilobytes (the longest lines of the CUDA libraries' PTX, 470 KB, are
  // data outside any kernel), and ptxas reads no blocks nested deeper than about 1,660 levels.
  // A statement is refused before any expression sees it, a line before the walk begins.
  static constexpr size_t k_max_statement_length = 64 * 1024;
  static constexpr size_t k_max_line_length = 4 * 1024 * 1024;
  static constexpr uint64_t k_max_block_depth = 4096;

  std::map<std::string, uint64_t> map_label_to_pc;
  std::vector<pv_kernel_ptx_scope_reg> list_scope_regs;
  std::map<uint64_t, std::vector<uint64_t>> map_pc_to_lines;
  std::map<uint64_t, pv_kernel_ptx_trace_hint> map_trace_hints;
  std::vector<pv_kernel_buf_annotation> list_buf_annotations;
  std::vector<pv_kernel_ptx_param> list_params;
  // Set when parse_instructions stopped at a statement.
  pv_kernel_ptx_parse_failure parse_failure;

  // Whether the PTX image that keeps the definition has handed it out (kernel_def_ledger.h).
  pv_kernel_def_ledger_entry& ledger_entry() { return _ledger_entry; }

 private:
  class __body_walker;

  void __release_instructions();

  pv_kernel_def_ptx_params _params;
  pv_kernel_def_ledger_entry _ledger_entry;
};
