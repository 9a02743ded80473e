// The assembly-template compiler: turns an instruction form's template (guard, opcode word,
// operand list with $ variables) into the matchers the decoder runs against a statement.

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/report.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"

namespace {

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }
bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Expression metacharacters and white space get a backslash, so the text matches itself.
std::string escape_regex(const std::string& text) {
  static const char k_special[] = "-[]{}()*+?.,^$|# \t\n\v\f\r";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    // strchr also finds the terminating zero of k_special, so a zero character in the text has to
    // be excluded first.
    if (c != '\0' && std::strchr(k_special, c) != nullptr) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string strip_template_sigils(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Reduces "@!$p" to "p". Braces are kept, so a caller that may hold "${p}" has to remove them
    // beforehand, as the operand lookup in __compile_asm_template does.
    if (c != '$' && c != '@' && c != '!' && c != ' ' && c != '\t' && c != '\n') {
      out += c;
    }
  }
  return out;
}

std::string trim_line_space(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_line_space(text[begin])) ++begin;
  while (end > begin && is_line_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Cuts at every ',' outside brackets; parts trimmed, empty parts dropped.
std::vector<std::string> split_template_list(const std::string& text) {
  std::vector<std::string> parts;
  // Depth counts all three bracket kinds together, so "{{$a, $b}}, $c" gives two parts, the comma
  // inside the braces being at depth 2.
  int depth = 0;
  size_t start = 0;
  auto push = [&](size_t end) {
    std::string part = trim_line_space(text.substr(start, end - start));
    if (!part.empty()) parts.push_back(std::move(part));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // An unmatched closing bracket leaves depth at 0; a negative depth would stop later commas
      // from cutting.
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      push(i);
      start = i + 1;
    }
  }
  // The last part has no comma after it and has to be pushed here.
  push(text.size());
  return parts;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Operand groups of real forms nest a few levels ("{$d0, $d1}", "[$a+$imm]"); a deeper
// template is refused rather than recursed into.
constexpr int k_max_operand_nesting = 32;

// Opcode pieces a statement may leave out: generalize_opcode_text() compares a whole piece with
// these and makes its expression optional.
const char* const k_optional_modifiers[] = {".tile", ".tile::gather4", ".im2col", ".im2col::w", ".im2col::w::128"};

// The alternatives of one group that holds plain text only ("shared|shared::cluster", escapes
// allowed), each with its length as text; false for a group with any other expression in it.
bool split_literal_alternatives(std::string_view group, std::vector<std::pair<std::string_view, size_t>>& out) {
  static const std::string_view k_operators = ".[]{}()*+?^$";
  // The views in out point into the caller's pattern, which has to outlive them. An escaped
  // character counts as one, so "a\.b" has length 3 although it takes four characters in the
  // pattern; sorting by raw size would favour alternatives that merely hold more escapes.
  out.clear();
  size_t start = 0;
  size_t length = 0;
  for (size_t i = 0; i < group.size(); ++i) {
    if (group[i] == '\\') {
      ++i;
      ++length;
    } else if (group[i] == '|') {
      out.emplace_back(group.substr(start, i - start), length);
      start = i + 1;
      length = 0;
    } else if (k_operators.find(group[i]) != std::string_view::npos) {
      return false;
    } else {
      ++length;
    }
  }
  out.emplace_back(group.substr(start), length);
  return true;
}

// A modifier's value is searched for in the opcode word, and an expression takes the first
// alternative of a group that matches: "\.(global|shared|shared::cluster)" would read
// ".shared::cluster" as "shared", and "\.(rn|rna)" ".rna" as "rn". Every group of plain
// alternatives is therefore reordered longest first (ties keep their order), so that the
// longest alternative that matches is the one taken.
std::string longest_alternatives_first(const std::string& pattern) {
  // Positions found in pattern stay valid in out, because reordering keeps the same alternatives
  // and the same number of bars and so the same length. A group that contains another group is
  // refused by the split, so an outer replacement can't overwrite an inner one already made.
  std::string out = pattern;
  std::vector<size_t> opens;
  std::vector<std::pair<std::string_view, size_t>> alternatives;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '(') {
      opens.push_back(i);
    } else if (pattern[i] == ')' && !opens.empty()) {
      size_t begin = opens.back() + 1;
      opens.pop_back();
      // The "?:" of a non-capturing group is stepped over, since its '?' would otherwise count as
      // an operator and the group would be left in its old order.
      if (pattern.compare(begin, 2, "?:") == 0) begin += 2;
      const std::string_view group = std::string_view(pattern).substr(begin, i - begin);
      if (!split_literal_alternatives(group, alternatives) || alternatives.size() < 2) continue;
      std::stable_sort(alternatives.begin(), alternatives.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      std::string reordered;
      for (size_t k = 0; k < alternatives.size(); ++k) reordered.append(k == 0 ? "" : "|").append(alternatives[k].first);
      out.replace(begin, group.size(), reordered);
    }
  }
  return out;
}

}  // namespace

// Widens one literal piece of an opcode word: any type of the same register width, any kind
// letter, and the .shared state-space variants.
static std::string generalize_opcode_text(const PVInstructionSet_PTX& set, const std::string& piece) {
  // The result starts as the exact text, and the steps below swap its tail for a group of
  // alternatives. Escaping works character by character, so the escaped form of a suffix is also
  // the tail of the escaped piece; that is why the cuts below subtract the escaped suffix length
  // and not the plain one.
  std::string out = escape_regex(piece);

  for (const std::string& kind : set.set_type_kind_prefixes) {
    if (ends_with(piece, kind)) {
      std::string alternatives = "(";
      bool first = true;
      for (const std::string& member : set.set_type_kind_prefixes) {
        alternatives += (first ? "" : "|") + escape_regex(member);
        first = false;
      }
      alternatives += ")";
      out = out.substr(0, out.size() - escape_regex(kind).size()) + alternatives;
      break;
    }
  }

  // The longest type name that ends the piece wins, as one type name may be the tail of another
  // and the shorter match would leave part of the type behind as fixed text.
  std::string suffix;
  std::vector<std::string> alternatives;
  for (const auto& [type, reg_type] : set.map_ptx_type_to_llvm_reg_type) {
    if (ends_with(piece, type) && type.size() > suffix.size()) {
      suffix = type;
    }
  }
  if (!suffix.empty()) {
    const std::string& reg_type = set.map_ptx_type_to_llvm_reg_type.at(suffix);
    // The alternatives are the types filed under the same register type, the template's own type
    // among them.
    for (const auto& [type, other_reg_type] : set.map_ptx_type_to_llvm_reg_type) {
      if (other_reg_type == reg_type) alternatives.push_back(type);
    }
  } else {
    // For a width that is not in the type map, the trailing digits are split off and the kind
    // before them is varied. If the kinds were "s" and "u", a piece ending in "s7" would accept
    // "s7" or "u7"; the number itself stays fixed.
    size_t digits = 0;
    while (digits < piece.size() && piece[piece.size() - 1 - digits] >= '0' &&
           piece[piece.size() - 1 - digits] <= '9') {
      ++digits;
    }
    if (digits > 0) {
      std::string before = piece.substr(0, piece.size() - digits);
      std::string number = piece.substr(piece.size() - digits);
      for (const std::string& kind : set.set_type_kind_prefixes) {
        if (ends_with(before, kind)) {
          suffix = kind + number;
          for (const std::string& member : set.set_type_kind_prefixes) alternatives.push_back(member + number);
          break;
        }
      }
    }
  }
  if (!suffix.empty()) {
    // Sorting makes the expression's text independent of the order in which the sets are walked,
    // so equal pieces give equal expressions.
    std::sort(alternatives.begin(), alternatives.end());
    std::string group = "(";
    for (size_t i = 0; i < alternatives.size(); ++i) {
      group += (i ? "|" : "") + escape_regex(alternatives[i]);
    }
    group += ")";
    out = out.substr(0, out.size() - escape_regex(suffix).size()) + group;
  }

  // The search runs on escaped text, hence the backslash. A template with plain ".shared" also
  // accepts the "::cluster" and "::cta" forms, while one that already spells out a "::" variant is
  // left exact.
  static const std::string k_shared = "\\.shared";
  size_t shared = out.find(k_shared);
  if (shared != std::string::npos && out.compare(shared + k_shared.size(), 2, "::") != 0) {
    out.replace(shared, k_shared.size(), "(\\.shared|\\.shared::cluster|\\.shared::cta)");
  }

  for (const char* optional : k_optional_modifiers) {
    if (piece == optional) {
      // This comes last so that the whole widened expression becomes optional, not just its tail.
      out = "(?:" + out + ")?";
      break;
    }
  }
  return out;
}

// Collects the characters before the first '.', white space, ';' or bare "$name". A "${...}"
// variable is stepped over instead, so "a${x}b.c" gives "ab"; an unclosed one ends the reading.
// The caller has to remove the guard first, or "@$p add" would yield "@". An empty result is
// reported as invalid input.
pv_retval_t PVInstructionSet_PTX::__extract_mnemonic_from_asm(std::string& asm_text, std::string& mnemonic) {
  mnemonic.clear();
  size_t i = 0;
  while (i < asm_text.size()) {
    char c = asm_text[i];
    if (is_line_space(c) || c == ';') break;
    if (c == '$') {
      if (i + 1 < asm_text.size() && asm_text[i + 1] == '{') {
        size_t close = asm_text.find('}', i + 2);
        if (close == std::string::npos) break;
        i = close + 1;
        continue;
      }
      break;
    }
    if (c == '.') break;
    mnemonic += c;
    ++i;
  }
  if (mnemonic.empty()) {
    PV_WARN_M("failed to extract mnemonic from asm: %s", asm_text.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  return PV_SUCCESS;
}

// Fills def from its asm_template in a fixed order: guard, mnemonic, opcode word, operand list.
// The guard comes first because it renames an entry of map_var_to_operand_def that the later steps
// search. Matchers are appended to def's lists, so running this again on the same def would add
// them twice. A failure returns at once and leaves def partly filled.
pv_retval_t PVInstructionSet_PTX::__compile_asm_template(PVInstructionDef_PTX* def) {
  using operand_matcher_t = PVInstructionDef_PTX::_operand_matcher_t;
  using opcode_matcher_t = PVInstructionDef_PTX::_opcode_matcher_t;
  pv_retval_t retval = PV_SUCCESS;

  auto resolve_and_push_sub_operand = [&](const std::string& raw, operand_matcher_t& matcher) -> pv_retval_t {
    std::string text;
    // With '$', braces and blanks gone, "${imm:hi}" reads as "imm:hi" and splits into the name
    // "imm" and the modifier "hi".
    for (char c : raw) {
      if (c != '$' && c != '{' && c != '}' && c != ' ') text += c;
    }
    size_t colon = text.find(':');
    std::string name = strip_template_sigils(text.substr(0, colon));
    std::string modifier = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    auto found = def->map_var_to_operand_def.find(name);
    if (found == def->map_var_to_operand_def.end()) {
      PV_WARN_M("unknown operand variable: instr(%s), var(%s)", def->name.c_str(), name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    PVOperandDef* operand_def = found->second;
    const std::string& type = operand_def->type;
    const PVUtilRegex* regex = nullptr;
    const std::string* pattern = nullptr;
    // The tables are tried in turn and the first that knows the type decides. A type's pattern
    // text is fetched with at(), so the pattern tables need the same keys as the regex tables; a
    // missing one would throw.
    if (auto reg = map_reg_type_regex.find(type); reg != map_reg_type_regex.end()) {
      regex = &reg->second;
      pattern = &map_reg_type_pattern.at(type);
    } else if (auto imm = map_imm_type_regex.find(type); imm != map_imm_type_regex.end()) {
      regex = &imm->second;
      pattern = &map_imm_type_pattern.at(type);
    } else if (auto addr = map_addr_type_regex.find(type); addr != map_addr_type_regex.end()) {
      regex = &addr->second;
      pattern = &map_addr_type_pattern.at(type);
    } else if (auto mod = map_modifier_type_regex.find(type); mod != map_modifier_type_regex.end()) {
      // A modifier type holds several expressions. The text after ':' selects one, and if it is
      // not a key the variable's own name is tried.
      const std::string* key = mod->second.count(modifier) ? &modifier : mod->second.count(name) ? &name : nullptr;
      if (key != nullptr) {
        regex = &mod->second.at(*key);
        pattern = &map_modifier_type_pattern.at(type).at(*key);
      }
    }
    if (regex == nullptr) {
      PV_WARN_M("no regex found for operand: instr(%s), var(%s), type(%s)", def->name.c_str(), name.c_str(),
                type.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    // These three lists grow together, and nothing is pushed on the failure paths above, so one
    // index refers to the same variable in all of them.
    matcher.list_sub_var_names.push_back(name);
    matcher.list_sub_regexes.push_back(*regex);
    matcher.list_sub_patterns.push_back(*pattern);
    def->list_operands[name] = operand_def;
    return PV_SUCCESS;
  };

  // Builds the expression for one operand in out and adds the variables it meets to matcher, left
  // to right. A variable contributes exactly one capture and the surrounding text none, so capture
  // k belongs to entry k of the matcher's lists; a new capturing group added here would shift that
  // pairing. "{{$d0, $d1}}" becomes "\{\s*(.+?)\s*,\s*(.+?)\s*\}" with d0 and d1 listed. It is a
  // std::function so that the lambda can call itself.
  std::function<pv_retval_t(const std::string&, operand_matcher_t&, std::string&, int)> recursive_parse =
      [&](const std::string& text, operand_matcher_t& matcher, std::string& out, int depth) -> pv_retval_t {
    if (depth > k_max_operand_nesting) {
      PV_WARN_M("operand groups nest deeper than %d levels: instr(%s)", k_max_operand_nesting, def->name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    std::vector<std::string> parts;
    std::string separator = "\\s*,\\s*";
    std::string closing;
    bool group = true;
    // The size test keeps the opening and closing pairs from overlapping, so the subtraction of 4
    // can't wrap around.
    if (text.size() > 3 && text.compare(0, 2, "{{") == 0 && ends_with(text, "}}")) {
      parts = split_template_list(text.substr(2, text.size() - 4));
      out = "\\{\\s*";
      closing = "\\s*\\}";
    } else if (text.size() > 2 && text.compare(0, 2, "\\{") == 0 && text.back() == '}') {
      std::string rest = text.substr(2);
      // An escaped opening brace may be closed by "\}" or by a plain "}", so two characters or one
      // are dropped from the end.
      rest = ends_with(rest, "\\}") ? rest.substr(0, rest.size() - 2) : rest.substr(0, rest.size() - 1);
      parts = split_template_list(rest);
      out = "\\{\\s*";
      closing = "\\s*\\}";
    } else if (!text.empty() && text.front() == '[' && text.back() == ']') {
      parts = split_template_list(text.substr(1, text.size() - 2));
      out = "\\[\\s*";
      closing = "\\s*\\]";
    } else if (!text.empty() && text.front() == '(' && text.back() == ')') {
      parts = split_template_list(text.substr(1, text.size() - 2));
      out = "\\(\\s*";
      // Bars are looked at after the brackets, so a bar inside a bracketed group is split at the
      // inner level. The bar stands for itself in the statement: "$p|$q" expects both operands
      // with a bar between them. Unlike list parts, these are neither trimmed nor dropped when
      // empty.
      closing = "\\s*\\)";
    } else if (text.find('|') != std::string::npos) {
      size_t start = 0;
      while (true) {
        size_t bar = text.find('|', start);
        parts.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      out.clear();
      separator = "\\s*\\|\\s*";
    } else {
      group = false;
    }

    if (group) {
      for (size_t k = 0; k < parts.size(); ++k) {
        std::string child;
        pv_retval_t child_retval = recursive_parse(parts[k], matcher, child, depth + 1);
        if (child_retval != PV_SUCCESS) {
          PV_CHECK_RETVAL(child_retval, "__recursive_parse(sub_tokens[k], matcher, child_regex)");
          return child_retval;
        }
        out += child;
        if (k + 1 < parts.size()) out += separator;
      }
      out += closing;
      return PV_SUCCESS;
    }

    // Text before the '$' is fixed and everything from the '$' on is taken as one variable, so
    // "-$a" gives an escaped minus and one capture.
    size_t dollar = text.find('$');
    if (dollar == std::string::npos) {
      out = escape_regex(text);
      return PV_SUCCESS;
    }
    pv_retval_t sub_retval = resolve_and_push_sub_operand(text.substr(dollar), matcher);
    if (sub_retval != PV_SUCCESS) {
      PV_CHECK_RETVAL(sub_retval, "__resolve_and_push_sub_operand(raw_var_part, matcher)");
      return sub_retval;
    }
    // The capture is lazy so that blanks before a separator or closing bracket fall to the "\s*"
    // there and not into the operand's text.
    out = escape_regex(text.substr(0, dollar)) + "(.+?)";
    return PV_SUCCESS;
  };

  // Step 1 and 2: the guard.
  std::string effective_asm = def->asm_template;
  if (!def->asm_template.empty() && def->asm_template[0] == '@') {
    def->has_predicate = true;
    def->predicate_matcher.reset();
    const std::string& text = def->asm_template;
    size_t token_end = 0;
    while (token_end < text.size() && !is_blank_or_tab(text[token_end])) ++token_end;
    std::string token = text.substr(0, token_end);
    // An unresolved guard variable does not fail the template. The fallback files its name with a
    // loose name expression but adds no pattern text, which the test on list_sub_patterns below
    // relies on.
    if (resolve_and_push_sub_operand(token, def->predicate_matcher) != PV_SUCCESS) {
      static const PVUtilRegex fallback = [] {
        PVUtilRegex regex;
        std::string error;
        PVUtilRegex::compile("[a-zA-Z0-9_%]+", regex, error);
        return regex;
      }();
      def->predicate_matcher.list_sub_var_names.push_back(strip_template_sigils(token));
      def->predicate_matcher.list_sub_regexes.push_back(fallback);
    }
    // The guard's expression is the same for all guarded templates, whatever their token looks
    // like: for "@!%p1" the first capture is "!" and the second "%p1", and without negation the
    // first is empty.
    static const PVUtilRegex default_pred_re = [] {
      PVUtilRegex regex;
      std::string error;
      PVUtilRegex::compile(R"(@\s*(!?)\s*([a-zA-Z0-9_%]+))", regex, error);
      return regex;
    }();
    def->predicate_matcher.regex = default_pred_re;
    size_t rest = token_end;
    while (rest < text.size() && is_blank_or_tab(text[rest])) ++rest;
    // From here the opcode word starts at position 0, which the mnemonic and the opcode steps both
    // expect.
    effective_asm = text.substr(rest);

    // The guard's operand is known from here on as "predicate": the guard's own variable
    // when it is a predicate, else the first predicate operand by name.
    PVOperandDef* guard_def = nullptr;
    std::string guard_key;
    // A pattern is present only if the guard's variable was resolved. Its type still has to be
    // "B1"; otherwise the search below picks another operand.
    if (!def->predicate_matcher.list_sub_patterns.empty()) {
      auto own = def->map_var_to_operand_def.find(def->predicate_matcher.list_sub_var_names.front());
      if (own != def->map_var_to_operand_def.end() && own->second->type == "B1") {
        guard_def = own->second;
        guard_key = own->first;
      }
    }
    if (guard_def == nullptr) {
      for (const auto& [key, operand_def] : def->map_var_to_operand_def) {
        if (operand_def->type == "B1") {
          guard_def = operand_def;
          guard_key = key;
          break;
        }
      }
    }
    if (guard_def != nullptr) {
      guard_def->name = "predicate";
      // guard_key is a copy because the erase destroys the map's own key. The map holds pointers,
      // so guard_def remains usable and can be filed again, even if the old key was already
      // "predicate". After this the guard's former name no longer resolves in the opcode or the
      // operands.
      def->map_var_to_operand_def.erase(guard_key);
      def->map_var_to_operand_def["predicate"] = guard_def;
      def->list_operands["predicate"] = guard_def;
    }
  } else {
    // A statement may carry a guard even where its template has none, so an operand is made up for
    // it. This lets rendering look up "predicate" in the same way for both kinds of template;
    // has_predicate is not set here.
    PVOperandDef_PTX* predicate = def->make_operand_def(version);
    predicate->name = "predicate";
    predicate->type = "B1";
    predicate->optype = "r";
    def->map_var_to_operand_def["predicate"] = predicate;
    def->list_operands["predicate"] = predicate;
  }

  // Step 3: the mnemonic.
  if (PV_CALL_FAILED(retval, this->__extract_mnemonic_from_asm(effective_asm, def->mnemonic))) {
    PV_WARN_M("failed to extract mnemonic for instruction: effective_asm(%s), instr(%s)", effective_asm.c_str(),
              def->name.c_str());
    return retval;
  }

  // Step 4: opcode text and operand text.
  std::string opcode_text;
  std::string operand_text;
  // The first white space parts opcode from operands. With none, as in "ret;", the word is cut at
  // the ';' and operand_text stays empty, so no operand matchers are made.
  size_t space = effective_asm.find_first_of(" \t\n\r");
  if (space == std::string::npos) {
    opcode_text = effective_asm.substr(0, effective_asm.find(';'));
  } else {
    opcode_text = effective_asm.substr(0, space);
    size_t start = effective_asm.find_first_not_of(" \t\n\r", space);
    if (start != std::string::npos) operand_text = effective_asm.substr(start);
    // Semicolons and white space are removed in whatever order they come, so "$a, $b ;\n" ends as
    // "$a, $b". Left in place, they would become part of the last variable's name and its lookup
    // would fail.
    while (!operand_text.empty() && (operand_text.back() == ';' || is_line_space(operand_text.back()) ||
                                     operand_text.back() == '\v' || operand_text.back() == '\f')) {
      operand_text.pop_back();
    }
  }

  // Step 5: opcode matchers.
  std::string base;
  size_t pos = 0;
  // Walks the opcode word from left to right and adds one static matcher for a run of fixed text
  // and one for a variable, so list_opcode_matchers follows the template's order. Two variables
  // side by side produce no empty static matcher between them.
  while (pos < opcode_text.size()) {
    size_t dollar = opcode_text.find('$', pos);
    size_t segment_end = dollar == std::string::npos ? opcode_text.size() : dollar;
    if (segment_end > pos) {
      std::string segment = opcode_text.substr(pos, segment_end - pos);
      std::vector<std::string> mandatory;
      std::vector<std::string> optional;
      size_t scan = 0;
      // The first run supplies the base name: "add.sat.u32" gives the base "add", and scanning
      // goes on at its first '.'.
      if (pos == 0) {
        size_t dot = segment.find('.');
        base = segment.substr(0, dot);
        mandatory.push_back(base);
        scan = dot == std::string::npos ? segment.size() : dot;
      }
      while (scan < segment.size()) {
        // Text that follows a variable without a '.', such as "_lo.u32" after "${x}", is kept as
        // one fixed piece to the end of the run.
        if (segment[scan] != '.') {
          mandatory.push_back(segment.substr(scan));
          break;
        }
        size_t next = segment.find('.', scan + 1);
        size_t piece_end = next == std::string::npos ? segment.size() : next;
        std::string piece = segment.substr(scan, piece_end - scan);
        // The last piece before a variable has to stay next to it, so it can't join the pieces
        // that may change places.
        if (piece_end == segment.size() && dollar != std::string::npos) {
          mandatory.push_back(std::move(piece));
        } else {
          optional.push_back(std::move(piece));
        }
        scan = piece_end;
      }
      std::string expression;
      if (!mandatory.empty() && mandatory.front() == base) {
        expression = generalize_opcode_text(*this, base);
      }
      // These pieces may come in any order, but their number is fixed. ".sat" and ".u32" form one
      // group repeated {2}, so "add.u32.sat" fits as well as "add.sat.u32". A piece that may be
      // left out can use up a turn without matching any text.
      if (!optional.empty()) {
        expression += "(?:";
        for (size_t i = 0; i < optional.size(); ++i) {
          expression += (i ? "|" : "") + generalize_opcode_text(*this, optional[i]);
        }
        expression += "){" + std::to_string(optional.size()) + "}";
      }
      // The fixed pieces go last, after the reorderable group, so that the one before a variable
      // ends the expression.
      for (const std::string& piece : mandatory) {
        if (piece != base) expression += generalize_opcode_text(*this, piece);
      }
      opcode_matcher_t matcher;
      matcher.is_static = true;
      matcher.static_text = segment;
      matcher.pattern = expression;
      std::string error;
      if (__compile_cached(expression, matcher.regex, error) != PV_SUCCESS) {
        // Escaped text and fixed groups, but a long enough opcode word still outgrows what
        // the expression library compiles.
        PV_WARN_M("failed to compile opcode regex: instr(%s), error(%s)", def->name.c_str(), error.c_str());
        return PV_FAILED_INVALID_INPUT;
      }
      def->list_opcode_matchers.push_back(std::move(matcher));
    }
    if (dollar == std::string::npos) break;

    std::string variable;
    if (dollar + 1 < opcode_text.size() && opcode_text[dollar + 1] == '{') {
      // If the brace is never closed, the rest of the word is taken as the variable and pos moves
      // to the end, which finishes the loop.
      size_t close = opcode_text.find('}', dollar + 2);
      if (close == std::string::npos) {
        variable = opcode_text.substr(dollar + 2);
        pos = opcode_text.size();
      } else {
        variable = opcode_text.substr(dollar + 2, close - dollar - 2);
        pos = close + 1;
      }
    } else {
      // A bare name stops at the first character that is not a letter, digit or '_', so in "$a.b"
      // the ".b" becomes the next fixed run. A modifier needs the braced form.
      size_t end = dollar + 1;
      while (end < opcode_text.size() && is_name_char(opcode_text[end])) ++end;
      variable = opcode_text.substr(dollar + 1, end - dollar - 1);
      pos = end;
    }
    // This variable gets no matcher and needs no operand definition. pos is already past it, so
    // the loop still advances.
    if (variable == "usedBytes") continue;
    size_t colon = variable.find(':');
    std::string name = variable.substr(0, colon);
    std::string modifier = colon == std::string::npos ? std::string() : variable.substr(colon + 1);
    auto found = def->map_var_to_operand_def.find(name);
    if (found == def->map_var_to_operand_def.end()) {
      PV_WARN_M("unknown variable in asm");
      return PV_FAILED_INVALID_INPUT;
    }
    PVOperandDef* operand_def = found->second;
    opcode_matcher_t matcher;
    if (auto mod = map_modifier_type_regex.find(operand_def->type); mod != map_modifier_type_regex.end()) {
      // Here the text after ':' has to be a key itself; there is no second try with the variable's
      // name as there is for operands.
      auto entry = mod->second.find(modifier);
      if (entry == mod->second.end()) {
        PV_WARN_M("unknown modifier");
        return PV_FAILED_INVALID_INPUT;
      }
      // Reordering changes the expression's text, so the regex stored in the table can't be reused
      // and a new one is compiled from the result.
      matcher.pattern = longest_alternatives_first(map_modifier_type_pattern.at(operand_def->type).at(modifier));
      std::string error;
      if (__compile_cached(matcher.pattern, matcher.regex, error) != PV_SUCCESS) {
        PV_WARN_M("failed to compile modifier regex: instr(%s), error(%s)", def->name.c_str(), error.c_str());
        return PV_FAILED_INVALID_INPUT;
      }
      // A modifier is marked as one the statement may omit, whereas an immediate in the opcode
      // word is marked as required.
      matcher.is_optional = true;
    } else if (auto imm = map_imm_type_regex.find(operand_def->type); imm != map_imm_type_regex.end()) {
      matcher.regex = imm->second;
      matcher.pattern = map_imm_type_pattern.at(operand_def->type);
      matcher.is_optional = false;
    } else {
      PV_WARN_M("unknown opcode var type");
      return PV_FAILED_INVALID_INPUT;
    }
    matcher.is_static = false;
    matcher.var_name = name;
    // Opcode variables are filed in list_modifiers, apart from the operand list's variables, which
    // go to list_operands.
    def->list_modifiers[name] = operand_def;
    def->list_opcode_matchers.push_back(std::move(matcher));
  }

  // Step 6: operand matchers.
  if (!operand_text.empty()) {
    // One matcher is made per top-level entry, in template order. The pieces of a bracketed group
    // share a single matcher and are told apart by their captures.
    for (const std::string& operand : split_template_list(operand_text)) {
      operand_matcher_t matcher;
      std::string expression;
      retval = recursive_parse(operand, matcher, expression, 0);
      if (retval != PV_SUCCESS) {
        PV_CHECK_RETVAL(retval, "__recursive_parse(operand, operand_matcher, regex_str)");
        PV_WARN_M("failed to recursively parse operand: %s", operand.c_str());
        return retval;
      }
      matcher.pattern = expression;
      std::string error;
      // The expression is compiled once the whole operand has been parsed, since the nested calls
      // return fragments that need not be complete on their own.
      if (__compile_cached(expression, matcher.regex, error) != PV_SUCCESS) {
        PV_WARN_M("failed to compile operand regex: %s", expression.c_str());
        return PV_FAILED_INVALID_INPUT;
      }
      def->list_operand_matchers.push_back(std::move(matcher));
    }
  }
  return PV_SUCCESS;
}
