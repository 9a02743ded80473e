// The PTX statement decoder: the statement's mnemonic selects the instruction forms filed
// under it, tried in load order; the first whose matchers all pass is taken, and the
// operands are read from the texts its expressions captured.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/report.h"
#include "fenn/cuda_impl/assemble/ptx/form_memo.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/match_cache.h"
#include "fenn/cuda_impl/assemble/ptx/operand_ptx.h"

namespace {

bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_line_space(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_line_space(text[begin])) ++begin;
  while (end > begin && is_line_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The first line space of text at or after from, else npos. By hand: find_first_of calls memchr
// over its set for every character it passes.
size_t find_line_space(std::string_view text, size_t from = 0) {
  for (size_t i = from; i < text.size(); ++i) {
    if (is_line_space(text[i])) return i;
  }
  return std::string_view::npos;
}

std::string_view trim_blanks(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  return text.substr(begin, end - begin);
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An unsigned integer literal (k_pattern_integer_literal), taken apart: its digits, their
// base and whether it ends in U.
struct integer_literal_t {
  std::string_view digits;
  int base = 10;
  bool is_unsigned = false;
};

// Whether the whole text is an integer literal without a sign; out is then filled. Read by hand:
// every operand of every statement asks, and an expression engine's call costs more than the
// scan.
bool scan_integer_literal(std::string_view text, integer_literal_t& out) {
  out.is_unsigned = !text.empty() && text.back() == 'U';
  if (out.is_unsigned) text.remove_suffix(1);
  if (text.empty()) return false;
  bool (*is_digit)(char) = is_decimal_digit;
  out.base = 10;
  out.digits = text;
  if (text[0] == '0' && text.size() > 1 && (text[1] == 'x' || text[1] == 'X')) {
    out.base = 16;
    out.digits = text.substr(2);
    is_digit = is_hex_digit;
  } else if (text[0] == '0' && text.size() > 1 && (text[1] == 'b' || text[1] == 'B')) {
    out.base = 2;
    out.digits = text.substr(2);
    is_digit = [](char c) { return c == '0' || c == '1'; };
  } else if (text[0] == '0') {
    out.base = 8;
    is_digit = [](char c) { return c >= '0' && c <= '7'; };
  }
  return !out.digits.empty() && std::all_of(out.digits.begin(), out.digits.end(), is_digit);
}

// The whole text is an integer immediate: an integer literal with an optional sign.
bool is_integer_immediate(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  integer_literal_t literal;
  return scan_integer_literal(text, literal);
}

// The value of an integer immediate as PTX reads it: a literal is signed (s64) unless it has
// the U suffix or does not fit s64, and a '-' negates it (two's complement). False when the
// text is no integer immediate or its digits do not fit 64 bits.
bool read_integer(std::string_view text, uint64_t& value, bool& is_signed) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  integer_literal_t literal;
  if (!scan_integer_literal(text, literal)) return false;
  uint64_t magnitude = 0;
  const char* end = literal.digits.data() + literal.digits.size();
  auto result = std::from_chars(literal.digits.data(), end, magnitude, literal.base);
  if (result.ec != std::errc() || result.ptr != end) return false;
  value = negative ? 0 - magnitude : magnitude;
  const uint64_t signed_limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  is_signed = !literal.is_unsigned && magnitude <= signed_limit;
  return true;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }

bool is_name_char(char c) { return is_name_start(c) || is_decimal_digit(c); }

// The whole text is what the register-or-integer expression takes (pattern_imm_or_reg_text):
// "%?[a-zA-Z_$][a-zA-Z0-9_$]*", or an integer immediate.
bool is_imm_or_reg(std::string_view text) {
  std::string_view name = text;
  if (!name.empty() && name[0] == '%') name.remove_prefix(1);
  if (!name.empty() && is_name_start(name[0]) && std::all_of(name.begin() + 1, name.end(), is_name_char)) return true;
  return is_integer_immediate(text);
}

// What \s takes in the expressions.
bool is_pattern_space(char c) { return is_line_space(c) || c == '\v' || c == '\f'; }

bool is_register_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool is_register_name_char(char c) { return is_register_name_start(c) || is_decimal_digit(c); }

size_t skip_pattern_spaces(std::string_view text, size_t at) {
  while (at < text.size() && is_pattern_space(text[at])) ++at;
  return at;
}

// The longest operand that a matcher of one whole group ("(.+?)") is taken to pass without
// running it.
constexpr size_t k_whole_operand_limit = 256;

// What one statement's decode works in: kept per thread, so that a statement allocates
// nothing for it once the thread has decoded a few. Decoding never starts another decode on
// its thread.
struct statement_scratch_t {
  std::string opcode_word;
  std::string operand_text;
  std::vector<std::string_view> operands;
  // The captured texts of the candidate being checked, one per group.
  std::vector<std::string_view> captures;
  std::vector<std::string_view> groups;
  PVUtilRegexMatch match;
};

// Not inlined: inlined, the compiler may compute the thread-local address again at every use
// of the scratch in the decoder's loops, which in a shared library is a call each time.
__attribute__((noinline)) statement_scratch_t& statement_scratch() {
  thread_local statement_scratch_t scratch;
  return scratch;
}

}  // namespace

// The expression is "^(%[a-zA-Z_][a-zA-Z0-9_]*|[a-zA-Z_$][a-zA-Z0-9_$]*|L)(\s*(?:\+\s*-|[-+])\s*L)?$"
// with L an integer literal (k_pattern_integer_literal). No character of a base can start an
// offset, so the base is the longest run; an offset with "+" and blanks before a "-" can only
// be the "+-" form.
bool PVInstructionSet_PTX::split_address(std::string_view text, std::string_view& base, std::string_view& offset) {
  size_t end = 0;
  if (!text.empty() && text[0] == '%') {
    if (text.size() < 2 || !is_register_name_start(text[1])) return false;
    end = 2;
    while (end < text.size() && is_register_name_char(text[end])) ++end;
  } else {
    while (end < text.size() && is_name_char(text[end])) ++end;
    integer_literal_t literal;
    if (end == 0 || (is_decimal_digit(text[0]) && !scan_integer_literal(text.substr(0, end), literal))) return false;
  }
  size_t at = skip_pattern_spaces(text, end);
  if (end == text.size()) {
    base = text;
    offset = std::string_view();
    return true;
  }
  if (at == text.size() || (text[at] != '+' && text[at] != '-')) return false;
  if (text[at] == '+') {
    const size_t after_blanks = skip_pattern_spaces(text, at + 1);
    at = after_blanks < text.size() && text[after_blanks] == '-' ? after_blanks : at;
  }
  integer_literal_t literal;
  if (!scan_integer_literal(text.substr(skip_pattern_spaces(text, at + 1)), literal)) return false;
  base = text.substr(0, end);
  offset = text.substr(end);
  return true;
}

void PVInstructionSet_PTX::__fill_operand_from_text(PVOperand_PTX* operand, const PVOperandDef* def,
                                                    bool is_address, std::string_view text) const {
  operand->name.assign(text);
  operand->has_value = true;
  operand->value.u64 = 0;

  auto read_number = [&](std::string_view number) {
    uint64_t value = 0;
    bool is_signed = true;
    if (!read_integer(number, value, is_signed)) return;
    operand->value.u64 = value;
    operand->is_signed = is_signed;
  };

  if (!is_address) {
    read_number(text);
    return;
  }

  std::string_view base;
  std::string_view offset_text;
  if (!split_address(text, base, offset_text)) return;
  pv_ptx_match_cache_t& cache = pv_ptx_match_cache_t::of_thread();
  std::string offset(trim_line_space(offset_text));
  if (!offset.empty() && offset[0] == '+') offset = std::string(trim_line_space(std::string_view(offset).substr(1)));
  std::erase(offset, ' ');

  if (is_integer_immediate(base)) {
    read_number(base);
  } else if (cache.check(_serial, regex_reg_usage, base, true)) {
    auto sub = std::make_unique<PVOperand_PTX>(dynamic_cast<const PVOperandDef_PTX*>(def));
    sub->name = std::string(base);
    sub->has_value = true;
    sub->value.u64 = 0;
    operand->list_addr_operands.push_back(sub.get());
    sub.release();
  }
  if (!offset.empty()) read_number(offset);
}

pv_retval_t PVInstructionSet_PTX::disassemble(const uint8_t* text, PVInstruction*& instruction) {
  // The form tables are read by the first decode; a table that failed has been reported then,
  // and the forms it gave before the failure still decode.
  load_pending_tables();
  std::string_view statement = text != nullptr ? std::string_view(reinterpret_cast<const char*>(text)) : "";
  statement = trim_line_space(statement);

  // The guard runs up to the first blank or tab.
  std::string_view guard;
  if (!statement.empty() && statement[0] == '@') {
    size_t end = statement.find_first_of(" \t");  // a guard is short
    if (end == std::string_view::npos) {
      guard = statement;
      statement = std::string_view();
    } else {
      guard = statement.substr(0, end);
      statement = trim_line_space(statement.substr(end));
    }
  }

  statement_scratch_t& scratch = statement_scratch();
  size_t space = find_line_space(statement);
  std::string& opcode_word = scratch.opcode_word;
  opcode_word.assign(statement.substr(0, space));
  std::string& operand_text = scratch.operand_text;
  operand_text.assign(space == std::string_view::npos ? std::string_view() : trim_line_space(statement.substr(space)));
  for (char& c : operand_text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  while (!operand_text.empty() && operand_text.back() == ';') operand_text.pop_back();
  {
    const std::string_view trimmed = trim_line_space(operand_text);
    const size_t begin = static_cast<size_t>(trimmed.data() - operand_text.data());
    operand_text.resize(begin + trimmed.size());
    operand_text.erase(0, begin);
  }

  std::vector<std::string_view>& operands = scratch.operands;
  operands.clear();
  {
    std::string_view all(operand_text);
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i <= all.size(); ++i) {
      char c = i < all.size() ? all[i] : ',';
      if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        if (depth > 0) --depth;
      } else if (c == ',' && (depth == 0 || i == all.size())) {
        std::string_view operand = trim_line_space(all.substr(start, i - start));
        if (!operand.empty()) operands.push_back(operand);
        start = i + 1;
      }
    }
  }

  if (operand_text.empty()) {
    while (!opcode_word.empty() && opcode_word.back() == ';') opcode_word.pop_back();
  }

  auto& captures = scratch.captures;
  captures.clear();
  PVUtilRegexMatch& match = scratch.match;
  // Candidates of one mnemonic share expressions, and statements share texts: each check's
  // answer is kept (match_cache.h), and what the opcode word decides is kept per word
  // (form_memo.h).
  pv_ptx_match_cache_t& cache = pv_ptx_match_cache_t::of_thread();
  std::vector<std::string_view>& groups = scratch.groups;
  const pv_ptx_form_candidate_t* chosen = nullptr;
  {
    pv_ptx_form_memo_t& memo = pv_ptx_form_memo_t::of_thread();
    for (const pv_ptx_form_candidate_t& candidate :
         memo.candidates(_serial, _nb_forms_added, map_mnemonic_to_defs, opcode_word, operands.size(), cache)) {
      const PVInstructionDef_PTX* def = candidate.def;
      if (!guard.empty() && def->has_predicate && !cache.check(_serial, def->predicate_matcher.regex, guard, true)) {
        continue;
      }
      bool pass = true;
      captures.clear();
      for (size_t i = 0; pass && i < operands.size(); ++i) {
        const auto& matcher = def->list_operand_matchers[i];
        // Operands hold no line breaks (the operand text has blanks in their place), and the
        // expression's backtracking stays within its limits on a text this short.
        if (candidate.list_whole_operands[i] && operands[i].size() <= k_whole_operand_limit) {
          groups.assign(2, operands[i]);
        } else if (!cache.match(_serial, matcher.regex, operands[i], true, groups)) {
          pass = false;
          break;
        }
        for (size_t k = 0; k < matcher.list_sub_regexes.size(); ++k) {
          std::string_view captured = trim_blanks(groups[k + 1]);
          const bool by_hand = candidate.list_captures[captures.size()].imm_or_reg;
          if (by_hand ? !is_imm_or_reg(captured)
                      : !cache.check(_serial, matcher.list_sub_regexes[k], captured, true)) {
            pass = false;
            break;
          }
          captures.push_back(captured);
        }
      }
      if (pass) {
        chosen = &candidate;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    PV_WARN_M("unknown mnemonic in ptx instruction: instr(%s), mnemonic(%s)", std::string(statement).c_str(),
              opcode_word.substr(0, opcode_word.find('.')).c_str());
    return PV_FAILED_INVALID_INPUT;
  }

  // Owned here until it is handed out: running out of memory half-way frees what was made.
  auto decoded = std::make_unique<PVInstruction_PTX>(chosen->def);
  decoded->params()->opcode_text = opcode_word;

  auto add_operand = [this](std::map<std::string, PVOperand*>& map, const std::string& name, const PVOperandDef* def,
                            const PVOperandDef_PTX* ptx_def, bool is_address, std::string_view text) {
    auto operand = std::make_unique<PVOperand_PTX>(ptx_def);
    __fill_operand_from_text(operand.get(), def, is_address, text);
    auto [it, inserted] = map.emplace(name, operand.get());
    if (!inserted) {
      delete it->second;
      it->second = operand.get();
    }
    operand.release();
  };

  if (!guard.empty() && regex_predicate.search(guard, &match)) {
    add_operand(decoded->map_operands, "predicate", chosen->guard_def, chosen->guard_ptx_def, chosen->guard_is_address,
                match.group(1));
    decoded->params()->predicate_negated = match.group(0).size() > 1 && match.group(0)[1] == '!';
  }

  for (const pv_ptx_form_candidate_t::modifier_t& modifier : chosen->list_modifiers) {
    add_operand(decoded->map_modifiers, *modifier.name, modifier.def, modifier.ptx_def, modifier.is_address,
                std::string_view(opcode_word).substr(modifier.begin, modifier.length));
  }
  if (chosen->missing_piece != SIZE_MAX) {
    PV_WARN_M("fail to extract opcode modifier: input '%s', missing mandatory modifier pattern '%s'",
              opcode_word.c_str(), chosen->def->list_opcode_matchers[chosen->missing_piece].pattern.c_str());
    instruction = decoded.release();
    return PV_FAILED_INVALID_INPUT;
  }

  for (size_t k = 0; k < captures.size() && k < chosen->list_captures.size(); ++k) {
    const pv_ptx_form_candidate_t::capture_t& capture = chosen->list_captures[k];
    if (capture.name == nullptr) continue;
    add_operand(decoded->map_operands, *capture.name, capture.def, capture.ptx_def, capture.is_address, captures[k]);
  }

  instruction = decoded.release();
  return PV_SUCCESS;
}
