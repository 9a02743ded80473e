#pragma once

// The instruction catalogue of one PTX ISA version: the instruction forms of a PTX
// form table, each compiled from its assembly template into regular expressions,
// and the decoder of single PTX statements. The parse materials (type tables and shared
// expressions) are built once by the constructor; after loading, the set is only read.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/model/instruction_set.h"
#include "common/util/regex.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_def_ptx.h"

class PVInstructionSet_PTX : public PVInstructionSet {
 public:
  PVInstructionSet_PTX(std::string version, unsigned int instruction_size);
  ~PVInstructionSet_PTX() override;

  // Adds the instruction forms of a form table, in file order. Returns 0 when every
  // entry loaded; 5 for a file that cannot be read, 9 for one that is not a form table
  // (larger than kMaxFormTableBytes, or holding a NUL byte, included), else the code of the
  // first template that failed to compile (later entries unread).
  pv_retval_t load_metadata_from_json_file(std::string path);

  // The most bytes a form table file holds: the shipped one has well under a megabyte. A
  // larger file is refused before it is read.
  static constexpr uint64_t kMaxFormTableBytes = uint64_t{64} << 20;

  // What runs, once, when a form table filed by load_metadata_on_first_use fails to load:
  // the loader's code, after the loader's own reports.
  using table_failure_handler_t = std::function<void(pv_retval_t retval)>;
  // Files the form table at `path` whose SHA-256 digest is `sha256` (hexadecimal) to be parsed
  // by the set's first use (its first decode, or load_pending_tables()). The file is read and
  // its digest checked now, so that a damaged table fails here, while a process that never
  // decodes PTX never parses it: 9 after a report when the digest differs. Without a digest,
  // or for a path that is no regular file, the table is loaded at once, with the loader's
  // reports and code. A failure of the later load (the file changed since) goes to `on_failure`.
  pv_retval_t load_metadata_on_first_use(std::string path, std::string sha256, table_failure_handler_t on_failure);
  // Loads the form tables filed above that are not loaded yet, in filing order; the first
  // caller of any thread does it while the others wait. 0, or the code of the last table that
  // failed to load (its entries before the failure stay in the set, as with
  // load_metadata_from_json_file).
  pv_retval_t load_pending_tables();

  // Decodes one statement (zero-terminated, with its ';'); the caller owns the new
  // instruction. 9 when no instruction form matches; instruction is then unchanged.
  pv_retval_t disassemble(const uint8_t* text, PVInstruction*& instruction) override;

  // The set to use for a PTX version: its own, else the smallest version not below it,
  // else the highest; null for an empty map or a version text that is no number.
  static PVInstructionSet_PTX* get_instruction_set_for_arch(
      const std::string& version, const std::map<std::string, PVInstructionSet_PTX*>& sets);

  // Overwrites the comments that regex_comment_overall describes with blanks, keeping every
  // line feed, in one linear pass.
  static void blank_comments(std::string& text);
  // The text as code reads it: every comment, a scope-marker line comment included (it ends at
  // its line's end like any other), and string literals (a .file path, a .pragma text), inside
  // which comment marks, braces and ';' are plain characters. What the module's kernel list,
  // the kernel header edits, the body parse and the body edits read, so that none takes a
  // comment or a string for code, and all cut the same statements.
  static void blank_comments_and_strings(std::string& text);
  // The [begin, end) ranges that blank_comments_and_strings blanks, in text order. Only a
  // block comment holds a line end.
  static std::vector<std::pair<size_t, size_t>> comment_and_string_spans(std::string_view text);

  // Whether text is, whole, what the memory address expression (map_addr_type_pattern's "ADDR")
  // takes; then its two groups: the base (a register, or a name or number) and the signed offset
  // (empty when there is none). Read by hand: every address operand of a module asks, and most
  // of their texts are distinct.
  static bool split_address(std::string_view text, std::string_view& base, std::string_view& offset);

  // An integer literal as PTX defines it, without a sign: hexadecimal (0x, 0X), binary (0b,
  // 0B), octal (a leading 0, which "0" itself is), or decimal, each with an optional U that
  // makes it unsigned. "052" is 42, and "08" no literal.
  static constexpr const char* k_pattern_integer_literal =
      R"((?:0[xX][0-9a-fA-F]+|0[bB][01]+|0[0-7]*|[1-9][0-9]*)U?)";
  // A PTX identifier: a label, a symbol, a function or prototype name. A text beginning with a
  // digit is none, so a number that no immediate takes is not filed as a name.
  static constexpr const char* k_pattern_identifier = R"((?:[a-zA-Z][a-zA-Z0-9_$]*|[_$%][a-zA-Z0-9_$]+))";
  // What a register or integer operand of the B and RI types takes, whole.
  static const std::string& pattern_imm_or_reg_text();

  unsigned int instruction_size = 0;
  std::string version;
  std::map<std::string, std::vector<PVInstructionDef_PTX*>> map_mnemonic_to_defs;
  std::set<std::string> set_skip_instructions;

  std::map<std::string, PVUtilRegex> map_reg_type_regex;
  std::map<std::string, std::string> map_reg_type_pattern;
  PVUtilRegex regex_comment_overall;
  std::string pattern_comment_overall;
  PVUtilRegex regex_reg_declaration;
  std::string pattern_reg_declaration;
  PVUtilRegex regex_reg_token;
  std::string pattern_reg_token;
  PVUtilRegex regex_reg_usage;
  std::string pattern_reg_usage;
  std::map<std::string, std::string> map_ptx_type_to_llvm_reg_type;
  std::set<std::string> set_type_kind_prefixes;
  std::map<std::string, PVUtilRegex> map_imm_type_regex;
  std::map<std::string, std::string> map_imm_type_pattern;
  PVUtilRegex regex_integer_imm;
  std::string pattern_integer_imm;
  std::string pattern_float_imm;
  std::string pattern_imm_or_reg;
  std::map<std::string, PVUtilRegex> map_addr_type_regex;
  std::map<std::string, std::string> map_addr_type_pattern;
  std::map<std::string, std::map<std::string, PVUtilRegex>> map_modifier_type_regex;
  std::map<std::string, std::map<std::string, std::string>> map_modifier_type_pattern;
  PVUtilRegex regex_predicate;
  std::string pattern_predicate;

 private:
  void __initialize_parse_materials();
  pv_retval_t __compile_asm_template(PVInstructionDef_PTX* def);
  pv_retval_t __extract_mnemonic_from_asm(std::string& asm_text, std::string& mnemonic);
  // Template expressions repeat across instruction forms; each distinct text is compiled once.
  pv_retval_t __compile_cached(const std::string& pattern, PVUtilRegex& out, std::string& error);
  // The operand value step of the decoder; is_address: def is of the memory address type.
  void __fill_operand_from_text(PVOperand_PTX* operand, const PVOperandDef* def, bool is_address,
                                std::string_view text) const;
  // The instruction forms of a parsed form table, and one of them (index: its place in
  // the file, for reports).
  pv_retval_t __load_entries(const nlohmann::json& root, const std::string& path);
  pv_retval_t __load_entry(const nlohmann::json& entry, size_t index, const std::string& path);
  // Reads a form table file whole: 5 when it cannot be read, 9 when it is larger than
  // kMaxFormTableBytes, holds a NUL byte (the JSON parser would take it for the end of the
  // text) or, with sha256 given, has another digest; each after a report.
  pv_retval_t __read_form_table(const std::string& path, const std::string& sha256, std::vector<char>& bytes);
  // Adds the instruction forms of the form table text read from path.
  pv_retval_t __load_form_table(const std::vector<char>& bytes, const std::string& path);

  struct pending_table_t {
    std::string path;
    std::string sha256;
    table_failure_handler_t on_failure;
  };
  std::mutex _pending_tables_mutex;
  std::vector<pending_table_t> _list_pending_tables;
  // Read on every decode without the lock: set while _list_pending_tables holds a table.
  std::atomic<bool> _has_pending_tables{false};
  std::atomic<pv_retval_t> _pending_tables_retval{PV_SUCCESS};

  std::map<std::string, PVUtilRegex> _map_compiled_patterns;
  // Tells this set's expressions apart from those of sets made before or after it, whose
  // compiled forms may come at the same addresses.
  uint64_t _serial = 0;
  // Counts the forms added: what the decoder keeps about the forms of an opcode word holds
  // for one count only (form_memo.h).
  uint64_t _nb_forms_added = 0;
};
