/*
 * Prepares the regular expressions and lookup tables with which PTX text is parsed, and picks the
 * instruction set that serves a requested PTX version. The constructor gives each set a serial
 * number and fills its tables, keeping every pattern's text beside its compiled form. Patterns
 * that come up later go through a cache keyed by their text. The version lookup is separate from
 * this state: it works only on the map of sets it is handed.
 */
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"

#include <atomic>
#include <charconv>
#include <cmath>

#include "common/base/report.h"

namespace {

// Compiles one of the constant parse materials; a failure is an internal fault, reported as
// the message, ": " and the expression library's own text.
void compile_material(const std::string& pattern, PVUtilRegex& out, const char* message) {
  std::string error;
  if (PVUtilRegex::compile(pattern, out, error) != PV_SUCCESS) {
    PV_FATAL("%s: %s\n", message, error.c_str());
  }
}

// A version text read as a number the way strtod reads a decimal (leading blanks skipped,
// the longest leading number taken, the rest ignored), but independent of the locale.
bool parse_version_number(const std::string& text, double& value) {
  // The sign is taken by hand because from_chars rejects a leading '+'. On failure value is left
  // as it was.
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && (*begin == ' ' || (*begin >= '\t' && *begin <= '\r'))) {
    ++begin;
  }
  bool negative = false;
  if (begin < end && (*begin == '+' || *begin == '-')) {
    negative = *begin == '-';
    ++begin;
  }
  // Demanding a digit or a point here keeps out a second sign, as in "--1", and the words "inf"
  // and "nan", which from_chars would accept.
  if (begin == end || !((*begin >= '0' && *begin <= '9') || *begin == '.')) {
    return false;
  }
  double parsed = 0.0;
  // Where the number stopped is not looked at, so "8.5abc" gives 8.5. A lone "." passes the check
  // above but fails here.
  auto result = std::from_chars(begin, end, parsed, std::chars_format::general);
  if (result.ec != std::errc() || !std::isfinite(parsed)) {
    return false;
  }
  value = negative ? -parsed : parsed;
  return true;
}

}  // namespace

PVInstructionSet_PTX::PVInstructionSet_PTX(std::string version, unsigned int instruction_size)
    : instruction_size(instruction_size), version(std::move(version)) {
  // Shared by all sets and atomic, so sets made on different threads still get different serials.
  // The first is 1, and a number is not reused when a set is destroyed, unlike an address.
  static std::atomic<uint64_t> nb_sets_made{0};
  _serial = ++nb_sets_made;
  __initialize_parse_materials();
}

PVInstructionSet_PTX::~PVInstructionSet_PTX() = default;

// The order matters: pattern_imm_or_reg and pattern_integer_imm must be filled before the type
// tables that copy them.
void PVInstructionSet_PTX::__initialize_parse_materials() {
  set_skip_instructions = {"Callseq_End",
                           "Callseq_Start",
                           "CALL_PROTOTYPE",
                           "BRX_START",
                           "BRX_END",
                           "BRX_ITEM",
                           "DECLARE_PARAM_array",
                           "DECLARE_PARAM_scalar",
                           "ATOM_CAS_B128",
                           "ATOM_EXCH_B128",
                           "CLUSTERLAUNCHCONTROL_QUERY_CANCEL_GET_FIRST_CTAID_x",
                           "CLUSTERLAUNCHCONTROL_QUERY_CANCEL_GET_FIRST_CTAID_y",
                           "CLUSTERLAUNCHCONTROL_QUERY_CANCEL_GET_FIRST_CTAID_z",
                           "CLUSTERLAUNCHCONTROL_QUERY_CANCEL_IS_CANCELED",
                           "CVT_e2m1x2_f32_sf",
                           "CVT_f16x2_e2m1x2",
                           "I32toI16H",
                           "I32toI16L",
                           "I64toI32H",
                           "I64toI32L"};

  // Only the total width counts, not the kind of number: .s32, .f32 and .f16x2 (two halves of 16
  // bits) all become B32.
  map_ptx_type_to_llvm_reg_type = {
      {".pred", "B1"},    {".s8", "B8"},      {".u8", "B8"},     {".b8", "B8"},     {".s16", "B16"},
      {".u16", "B16"},    {".f16", "B16"},    {".bf16", "B16"},  {".b16", "B16"},   {".s32", "B32"},
      {".u32", "B32"},    {".f32", "B32"},    {".f16x2", "B32"}, {".bf16x2", "B32"}, {".b32", "B32"},
      {".s64", "B64"},    {".u64", "B64"},    {".f64", "B64"},   {".f32x2", "B64"}, {".b64", "B64"},
      {".b128", "B128"}};
  set_type_kind_prefixes = {".s", ".u", ".f", ".b"};

  // For ".reg .b32 %r<5>;" the vector group is empty, the type is ".b32" and the last group is
  // "%r<5>". That group runs up to the semicolon, so it can hold several names separated by
  // commas.
  pattern_reg_declaration = R"(^\s*\.reg(?:\s+(\.v\d+))?\s+(\.[a-z0-9_]+)\s+([^;]+);\s*)";
  compile_material(pattern_reg_declaration, regex_reg_declaration,
                   "failed to compile regex for register declaration");
  // Splits "%r<5>" into the name "%r" and the count "5"; a plain "%p1" leaves the count group
  // empty.
  pattern_reg_token = R"(^\s*([%a-zA-Z0-9_]+)(?:<(\d+)>)?\s*$)";
  compile_material(pattern_reg_token, regex_reg_token, "failed to compile regex for register token");
  // The name group is lazy so that, when the whole name must match, the trailing digits fall to
  // the second group: "%rd12" becomes "%rd" and "12".
  pattern_reg_usage = R"((%?[a-zA-Z_][a-zA-Z0-9_]*?)(\d*))";
  compile_material(pattern_reg_usage, regex_reg_usage, "failed to compile regex for register usage");

  pattern_imm_or_reg = pattern_imm_or_reg_text();

  // The B types share one pattern, so a match says nothing about the operand's width.
  map_reg_type_pattern = {{"B1", pattern_imm_or_reg},
                          {"B16", pattern_imm_or_reg},
                          {"B32", pattern_imm_or_reg},
                          {"B64", pattern_imm_or_reg},
                          {"B128", pattern_imm_or_reg},
                          {"RegOrSink", R"((?:_|%[a-z]+\d+))"},
                          {"SpecialRegs", R"((?:WARP_SZ|%[a-zA-Z0-9_.]+))"}};
  map_reg_type_regex.clear();
  for (const auto& [type, pattern] : map_reg_type_pattern) {
    compile_material(pattern, map_reg_type_regex[type], "failed to compile regex for register type");
  }

  pattern_integer_imm = std::string("[-+]?") + k_pattern_integer_literal;
  compile_material(pattern_integer_imm, regex_integer_imm, "failed to compile regex for integer immediate");
  // PTX's floating-point constants: 0f and eight hexadecimal digits (single), 0d and sixteen
  // (double), or a decimal number with a point or an exponent. A plain integer is none.
  pattern_float_imm =
      R"([-+]?(?:0[fF][0-9a-fA-F]{8}|0[dD][0-9a-fA-F]{16}|(?:\d+\.\d*|\.\d+)(?:[eE][-+]?\d+)?|\d+[eE][-+]?\d+))";

  const std::string label_pattern = k_pattern_identifier;
  map_imm_type_pattern.clear();
  for (const char* type : {"i1imm", "i16imm", "i32imm", "i64imm"}) map_imm_type_pattern[type] = pattern_integer_imm;
  for (const char* type : {"f16imm", "f32imm", "f64imm", "bf16imm"}) map_imm_type_pattern[type] = pattern_float_imm;
  // The closing U is required: "0xFFU" matches and "0xFF" does not.
  for (const char* type : {"Hexu16imm", "Hexu32imm"}) map_imm_type_pattern[type] = R"(0[xX][0-9a-fA-F]+U)";
  for (const char* type : {"RI1", "RI16", "RI32", "RI64"}) map_imm_type_pattern[type] = pattern_imm_or_reg;
  for (const char* type : {"brtarget", "ProtoIdent", "anonymous_14655", "anonymous_14656"}) {
    map_imm_type_pattern[type] = label_pattern;
  }
  map_imm_type_regex.clear();
  for (const auto& [type, pattern] : map_imm_type_pattern) {
    compile_material(pattern, map_imm_type_regex[type], "failed to compile regex for immediate type");
  }

  // In ADDR the first group is the base and the second the whole offset with its sign: "%rd2+-8"
  // gives "%rd2" and "+-8", while a bare "%rd2" has no second group.
  map_addr_type_pattern = {
      {"ADDR_base", R"((?:%[a-zA-Z_][a-zA-Z0-9_]*|[a-zA-Z0-9_\$]+))"},
      // nvcc writes negative offsets as "+-": [%rd2+-8].
      // The base is a register, a symbol or an integer literal.
      {"ADDR", std::string(R"(^((?:%[a-zA-Z_][a-zA-Z0-9_]*|[a-zA-Z_$][a-zA-Z0-9_$]*|)") + k_pattern_integer_literal +
                   R"())(\s*(?:\+\s*-|[-+])\s*)" + k_pattern_integer_literal + ")?$"}};
  map_addr_type_regex.clear();
  for (const auto& [type, pattern] : map_addr_type_pattern) {
    compile_material(pattern, map_addr_type_regex[type], "failed to compile regex for memory address type");
  }

  // Keyed by modifier type, then by modifier name, where the empty name stands for the type used
  // without one. The dotted patterns capture the word without its dot, so ".ftz" yields "ftz". The
  // lookahead in "sign" requires a digit but does not consume it: ".u32" yields "u", while ".sys"
  // is no match. Both CallOperand patterns also match empty text, for calls without a result or
  // parameters.
  map_modifier_type_pattern = {
      {"CvtMode",
       {{"base", R"(\.(rni|rzi|rmi|rpi|rn|rz|rm|rp|rna|rs))"},
        {"ftz", R"(\.(ftz))"},
        {"sat", R"(\.(sat))"},
        {"relu", R"(\.(relu))"}}},
      {"FTZFlag", {{"", R"(\.(ftz))"}}},
      {"CmpMode",
       {{"FCmp", R"((eq|ne|lt|le|gt|ge|equ|neu|ltu|leu|gtu|geu|num|nan))"},
        {"ICmp", R"((eq|ne|lt|le|gt|ge))"},
        {"IType", R"((b|s|u))"}}},
      {"AtomicCode",
       {{"sem", R"(\.(relaxed|acquire|release|acq_rel|volatile|mmio\.relaxed))"},
        {"scope", R"(\.(sys|cta|cluster|gpu))"},
        {"addsp", R"(\.(global|const|shared|shared::cluster|param|local))"},
        {"sign", R"(\.([subf])(?=[0-9]))"}}},
      {"MmaCode", {{"", R"(\d+)"}, {"version", R"(\d+)"}, {"aligned", R"(\.(aligned))"}}},
      {"PrmtMode", {{"", R"(\.(f4e|b4e|rc8|ecl|ecr|rc16))"}}},
      {"TMAReductionFlags", {{"", R"(\.(add|min|max|inc|dec|and|or|xor))"}}},
      {"CTAGroupFlags", {{"", R"(\.(cta_group::1|cta_group::2))"}}},
      {"CallOperand",
       {{"RetList", R"((?: \(retval0\),)?)"}, {"ParamList", R"((?:\s*param\d+(?:\s*,\s*param\d+)*\s*)?)"}}}};
  map_modifier_type_regex.clear();
  for (const auto& [type, inner] : map_modifier_type_pattern) {
    for (const auto& [modifier, pattern] : inner) {
      compile_material(pattern, map_modifier_type_regex[type][modifier],
                       "failed to compile regex for modifier type");
    }
  }

  // For "@!%p1" the group holds "%p1"; the "!" is matched but not captured, so negation has to be
  // read from the text itself.
  pattern_predicate = R"(@(?:!)?(%?[a-zA-Z0-9_\$]+))";
  compile_material(pattern_predicate, regex_predicate, "failed to compile regex for predicate");

  pattern_comment_overall = std::string(R"(\/\*[\s\S]*?\*\/)") + "|" + R"(\/\/(?!\s*__PV_SCOPE_(?:START|END)__).*)";
  compile_material(pattern_comment_overall, regex_comment_overall,
                   "failed to compile regex for comment overall");
}

// Static, so the text is available without a set. It is built on the first call and the same
// string is returned afterwards.
const std::string& PVInstructionSet_PTX::pattern_imm_or_reg_text() {
  // Register names may hold '$' (nvcc's inline-assembly temporaries such as __$temp3).
  static const std::string pattern =
      std::string(R"((?:%?[a-zA-Z_$][a-zA-Z0-9_$]*|[-+]?)") + k_pattern_integer_literal + ")";
  return pattern;
}

// Prefers the exact key, then the lowest version at or above the request, then the highest there
// is. With sets 7.0, 8.0 and 8.5, a request for 7.8 gets 8.0 and one for 9.0 gets 8.5. Null means
// an empty map, an unreadable request or no readable key.
PVInstructionSet_PTX* PVInstructionSet_PTX::get_instruction_set_for_arch(
    const std::string& version, const std::map<std::string, PVInstructionSet_PTX*>& sets) {
  if (sets.empty()) {
    return nullptr;
  }
  auto exact = sets.find(version);
  if (exact != sets.end()) {
    return exact->second;
  }
  double requested = 0.0;
  if (!parse_version_number(version, requested)) {
    PV_WARN("invalid PTX version string: %s", version.c_str());
    return nullptr;
  }
  // Both start outside the range of real versions, so the first readable key replaces the highest.
  // Numbers are compared because the map's text order puts "10.0" before "9.0".
  double highest_value = -1.0;
  double best_value = 1e9;
  const std::string* highest_key = nullptr;
  const std::string* best_key = nullptr;
  for (const auto& [key, set] : sets) {
    double value = 0.0;
    if (!parse_version_number(key, value)) {
      PV_WARN("invalid PTX version string detected: %s", key.c_str());
      continue;
    }
    if (value > highest_value) {
      highest_key = &key;
      highest_value = value;
    }
    // The strict comparison keeps the first of two keys with equal value, such as "8.0" and
    // "8.00".
    if (value >= requested && value < best_value) {
      best_key = &key;
      best_value = value;
    }
  }
  const std::string* chosen = best_key != nullptr ? best_key : highest_key;
  return chosen != nullptr ? sets.at(*chosen) : nullptr;
}

// A hit leaves error untouched. A failed pattern is not stored, so asking for it again compiles it
// again and reports its error afresh.
pv_retval_t PVInstructionSet_PTX::__compile_cached(const std::string& pattern, PVUtilRegex& out,
                                                   std::string& error) {
  auto found = _map_compiled_patterns.find(pattern);
  if (found != _map_compiled_patterns.end()) {
    out = found->second;
    return PV_SUCCESS;
  }
  pv_retval_t retval = PVUtilRegex::compile(pattern, out, error);
  if (retval == PV_SUCCESS) {
    _map_compiled_patterns.emplace(pattern, out);
  }
  return retval;
}
