#pragma once

// The SASS kernel definition: the analysis object of one kernel of a cubin.
//
// The cubin image creates one per kernel, fills the name, the parameter layout, the register
// count and the architecture, and hands it the kernel's text through parse_instructions, which
// decodes every word, sorts the register operands into their classes and collects trace hints.
// On the host's request it then builds the control-flow graph (parse_cfg) and the register
// liveness (parse_register_liveness), and exports both.
//
// A pc is the byte offset of an instruction in the kernel's text: its index times the
// instruction size of the kernel's SASS instruction set.
//
// The definition owns its instruction objects. Its class also holds the process-wide registry
// of SASS instruction sets, one per architecture text ("90", "90a", ...): only the library entry
// registers; every other user looks up, and a lookup never creates an entry.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/export.h"
#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass_ext.h"
#include "fenn/cuda_impl/kernel/kernel_def_ledger.h"
#include "fenn/cuda_impl/kernel/trace_hint.h"

class PVInstructionSet_SASS;
class PVInstruction;

class PVKernelDef_CUDA_SASS : public PVKernelDef, public PVKernelDefExt_CUDA_SASS {
 public:
  using line_key_t = PVKernelDef::line_key_t;

  PVKernelDef_CUDA_SASS();
  // Deletes the instruction objects, then the graph and tables.
  ~PVKernelDef_CUDA_SASS() override;

  // An independent deep copy: own instructions and graph, equal tables, no PTX line maps,
  // liveness not computed. The caller owns it.
  PVKernelDef* clone() const override;
  // Decodes length / instruction size words once. 0; the decoder's code at the first word that
  // does not decode (the words before it stay decoded); 5 when arch_version names no registered
  // instruction set. A later call changes nothing and returns the first call's code.
  pv_retval_t parse_instructions(const uint8_t* bytes, uint64_t length) override;
  // Walks the words of a kernel's text (length / instruction size words of the SASS set of arch)
  // in pc order as parse_instructions decodes them, but keeping none: walk.begin gets the number
  // of words, and each word that walk.wants accepts is decoded, completed as parse_instructions
  // completes it, handed to walk.take and freed (or handed to walk.take_undecodable when no
  // class decodes it and keep_undecodable_words is set). 0; 5 when arch names no registered
  // set, before begin; otherwise parse_instructions's code at the first word that does not
  // decode (the words before it were handed over). No kernel's tables are filled.
  static pv_retval_t walk_words(const std::string& arch, const uint8_t* bytes, uint64_t length,
                                bool keep_undecodable_words, const pv_sass_word_walk_t& walk);
  // Back to the state before parse_instructions: the instructions and everything made from them
  // (register sets, trace hints, graph, liveness) are dropped; the name, parameters and line maps
  // stay. For an owner that decoded the kernel for a use of its own and lets it go; a later
  // parse_instructions decodes it anew.
  void forget_decoded();
  // Builds the graph once. 0; 1 when an edge enters a block elsewhere than at its start;
  // 6 when the graph is incomplete (JMX, JMP, a BRX without listed targets or with a target
  // outside the text); 4 without decoded instructions.
  pv_retval_t parse_cfg() override;
  // The register classes the liveness covers: predicates are left out.
  static constexpr const char* kLiveRegisterClasses[] = {"general", "uniform_general"};

  // Live registers of kLiveRegisterClasses per block and per instruction. 0; 4 without decoded
  // instructions or graph.
  pv_retval_t parse_register_liveness() override;
  pv_retval_t get_all_basic_blocks(std::vector<PVBasicBlock*>& out) const override;
  pv_retval_t get_basic_block_by_pc(uint64_t pc, PVBasicBlock*& out) const override;
  // {"instructions": [instruction JSON with "pc"], "mangled_prototype"}.
  pv_retval_t serialize_instrutions(nlohmann::json& out) const override;
  // {"blocks": [block JSON], "mangled_prototype"}.
  pv_retval_t serialize_cfg(nlohmann::json& out) const override;
  // The text of serialize_cfg's value as the library writes every JSON text (indent_step blanks
  // per level, the value standing `indent` blanks in), without making the tree, a piece at a
  // time: each piece is appended to out, then sink(out) takes it (a block's text, and the end).
  // With dominators, each block also lists "dominators" and "idom" (common/kernel/block_json.h).
  pv_retval_t cfg_json_text(bool with_dominators, unsigned indent_step, unsigned indent, std::string& out,
                            const std::function<void(std::string&)>& sink) const;
  // {"<register id>": [{"pc", "optype"}...], "mangled_prototype"}.
  pv_retval_t serialize_register_op_trace(std::string reg_type, nlohmann::json& out) const override;
  // The texts of serialize_instrutions's and serialize_register_op_trace's values, written as
  // cfg_json_text writes the graph's: a piece at a time (an instruction's, a register's), so
  // that an export of a large kernel never holds a whole tree or text.
  pv_retval_t instructions_json_text(unsigned indent_step, std::string& out,
                                     const std::function<void(std::string&)>& sink) const;
  pv_retval_t register_op_trace_json_text(const std::string& reg_type, unsigned indent_step, std::string& out,
                                          const std::function<void(std::string&)>& sink) const;
  // Appends every access of a register of reg_type, in pc order; 9 for an unknown class.
  pv_retval_t get_register_op_trace(std::string reg_type, register_op_trace_t& out) const override;

  pv_kernel_def_sass_params* params() override { return &_params; }
  const pv_kernel_def_sass_params* params() const override { return &_params; }

  const std::set<std::string>& set_filepaths() const override;
  const std::map<uint64_t, line_key_t>& map_address_to_line() const override;
  const std::map<line_key_t, std::vector<uint64_t>>& map_line_to_addresses() const override;
  std::map<line_key_t, line_metadata_t> map_line_metadata() const override;
  const std::set<std::string>& set_ptx_filepaths() const override;
  const std::map<uint64_t, line_key_t>& map_address_to_ptx_line() const override;
  const std::map<line_key_t, std::vector<uint64_t>>& map_ptx_line_to_addresses() const override;
  std::map<line_key_t, line_metadata_t> map_ptx_line_metadata() const override;

  // The SASS instruction set of arch_version, or null.
  PVInstructionSet_SASS* instruction_set() const;

  // How many definitions of this class hold a decoded text now, and the most that did at once
  // since reset_peak_decoded(): what a walk over the kernels of a large cubin holds at a time.
  static size_t nb_decoded();
  static size_t peak_decoded();
  static void reset_peak_decoded();

  // Built on first use (thread-safe), filled at start-up and only read afterwards. The map and
  // the sets it points to live for the whole process.
  // Exported so that a loader of the shared object (the pivane command) reads the sets that the
  // load-time entry registered; the class itself stays internal.
  PV_EXPORT static std::map<std::string, PVInstructionSet_SASS*>& get_instruction_set_map();
  // The set registered for an architecture, or null.
  static PVInstructionSet_SASS* find_instruction_set(const std::string& arch);
  // Registers a set when its architecture has none; false (and the map unchanged) otherwise,
  // in which case the caller keeps ownership of set.
  static bool register_instruction_set(const std::string& arch, PVInstructionSet_SASS* set);

  // Parameter constant-bank attributes of the kernel, as the cubin records them.
  uint32_t cbank_param_size = 0;
  uint32_t param_cbank_size = 0;  // a 16-bit value
  uint16_t param_cbank_offset = 0;
  uint8_t param_cbank = 0;  // 6 bits used
  uint32_t param_space_index = 0;
  uint32_t param_cbank_section_index = 0;
  uint32_t param_cbank_space_id = 0;

  // Ids of every register operand decoded in the kernel, by class; raw values (255 for RZ,
  // 7 for PT), wide operands with every register they cover.
  std::set<uint64_t> set_general_reg_idx;
  std::set<uint64_t> set_predicate_reg_idx;
  std::set<uint64_t> set_uniform_general_reg_idx;
  std::set<uint64_t> set_uniform_predicate_reg_idx;
  // Registers per thread of the kernel.
  uint32_t nb_reg_per_thread = 0;
  // Where each BRX may go, as the cubin lists it: the pc of the BRX -> its targets in the
  // listed order. A BRX listed here ends its block with an edge to each target.
  std::map<uint64_t, std::vector<uint64_t>> map_indirect_branch_targets;
  // The bytes of the kernel's constant bank 2, where its BRX instructions load their words;
  // empty where they cannot be read (no such section, or a relocatable cubin).
  std::vector<uint8_t> list_jump_table_bank;
  // Trace hints by the pc of the marker's opening move.
  std::map<uint64_t, pv_kernel_ptx_trace_hint> map_trace_hints;

  // Whether the cubin image that keeps the definition has handed it out (kernel_def_ledger.h).
  pv_kernel_def_ledger_entry& ledger_entry() { return _ledger_entry; }
  // Which bytes of params()->cubin_image the definition was built from, in the image's own
  // numbering of its fills; 0 for a definition that no image built. Copies carry it.
  uint64_t image_fill() const { return _image_fill; }
  void set_image_fill(uint64_t fill) { _image_fill = fill; }

 private:
  void __release_instructions();
  // Sets _is_decoded, counted in nb_decoded().
  void __set_decoded(bool decoded);
  // serialize_cfg's value, into either JSON writer; after_block() runs after each block.
  template <class Writer, class AfterBlock>
  pv_retval_t __write_cfg_json(Writer& writer, bool with_dominators, AfterBlock after_block) const;
  // serialize_instrutions's and serialize_register_op_trace's values, into either JSON writer;
  // after_item() runs after each instruction, or each register's list.
  template <class Writer, class AfterItem>
  pv_retval_t __write_instructions_json(Writer& writer, AfterItem after_item) const;
  template <class Writer, class AfterItem>
  pv_retval_t __write_register_op_trace_json(const std::string& reg_type, Writer& writer,
                                             AfterItem after_item) const;

  pv_kernel_def_sass_params _params;
  // Whether parse_instructions ran, and its result: decoding happens once.
  bool _is_decoded = false;
  pv_retval_t _decode_retval = PV_SUCCESS;
  pv_kernel_def_ledger_entry _ledger_entry;
  uint64_t _image_fill = 0;
};
