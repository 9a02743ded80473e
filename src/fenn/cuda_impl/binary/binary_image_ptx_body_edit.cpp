// Edits of a kernel's body in the PTX text: register declarations, inserted and deleted
// instructions. The text is changed as a list of lines; the kernel definition's tables are
// moved after the new text is in place, so text and definition agree after every edit,
// successful or not.

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/model/instruction.h"
#include "common/util/regex.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/binary/binary_image_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"
#include "fenn/cuda_impl/kernel/ptx_body_statement.h"

namespace {

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "%r", "%rd", "tmp": the names the declaration reader reads back.
bool is_register_name(const std::string& name) {
  size_t start = !name.empty() && name[0] == '%' ? 1 : 0;
  if (start >= name.size() || (name[start] >= '0' && name[start] <= '9')) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(start), name.end(), is_identifier_char);
}

bool is_vector_spec(const std::string& vec) { return vec.empty() || vec == ".v2" || vec == ".v4" || vec == ".v8"; }

struct text_lines_t {
  std::vector<std::string> lines;
  bool trailing_newline = false;
};

text_lines_t split_text(std::string_view text) {
  text_lines_t out;
  PVUtilString::split_lines(std::string(text), out.lines, false);
  out.trailing_newline = !text.empty() && text.back() == '\n';
  return out;
}

std::string join_text(const text_lines_t& text) { return PVUtilString::join_lines(text.lines, text.trailing_newline); }

// Records of register declarations follow the lines they stand on.
void shift_scope_regs_for_insert(std::vector<pv_kernel_ptx_scope_reg>& regs, uint64_t line, uint64_t count) {
  for (pv_kernel_ptx_scope_reg& reg : regs) {
    if (reg.decl_line_number >= line) reg.decl_line_number += count;
    if (reg.local_scope_start_line_number != 0 && reg.local_scope_start_line_number >= line) {
      reg.local_scope_start_line_number += count;
    }
    if (reg.local_scope_end_line_number != 0 && reg.local_scope_end_line_number >= line) {
      reg.local_scope_end_line_number += count;
    }
  }
}

void shift_scope_regs_for_delete(std::vector<pv_kernel_ptx_scope_reg>& regs, const std::vector<uint64_t>& removed) {
  auto moved = [&removed](uint64_t line) {
    if (line == 0) return line;
    uint64_t below = static_cast<uint64_t>(std::lower_bound(removed.begin(), removed.end(), line) - removed.begin());
    return line - below;
  };
  for (pv_kernel_ptx_scope_reg& reg : regs) {
    reg.decl_line_number = moved(reg.decl_line_number);
    reg.local_scope_start_line_number = moved(reg.local_scope_start_line_number);
    reg.local_scope_end_line_number = moved(reg.local_scope_end_line_number);
  }
}

std::string trim(std::string_view text, const char* blanks = " \t\r\n") {
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// Blanks text[begin, end) but its line ends.
void blank_keeping_lines(std::string& text, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '\n') text[i] = ' ';
  }
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// text without the blanks at its end.
std::string trimmed_end(std::string_view text) {
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(0, last == std::string_view::npos ? 0 : last + 1));
}

// One ';'-ended statement of a stretch of body text.
struct statement_span_t {
  size_t start = 0;  // its first non-blank character
  size_t end = 0;    // one past its ';'
  bool instruction = false;
};

// The statements of a stretch of body text whose comments and strings are blanked, split the
// way the kernel definition splits a body; whether a statement is an instruction follows the
// same rule.
std::vector<statement_span_t> statements_of(std::string_view blanked) {
  std::vector<statement_span_t> out;
  size_t piece_start = 0;
  int64_t braces = 0;
  // Whether the piece since piece_start holds nothing but blanks.
  bool piece_blank = true;
  for (size_t i = 0; i < blanked.size(); ++i) {
    const char c = blanked[i];
    // A brace that stands where a statement would begin opens or closes a block; any other
    // (a vector operand's) belongs to its statement.
    if (piece_blank && ((c == '{' && braces == 0) || (c == '}' && braces <= 1))) {
      braces = 0;
      piece_start = i + 1;
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') piece_blank = false;
    if (c == '{') {
      ++braces;
    } else if (c == '}') {
      --braces;
    } else if (braces <= 0 && c == ':') {
      if (i + 1 < blanked.size() && blanked[i + 1] == ':') {
        ++i;
        continue;
      }
      piece_start = i + 1;
      piece_blank = true;
    } else if (braces <= 0 && c == ';') {
      size_t first = blanked.find_first_not_of(" \t\r\n", piece_start);
      if (first != std::string_view::npos && first < i) {
        std::string_view stmt(blanked.data() + first, i - first);
        out.push_back({first, i + 1, pv_ptx_statement_is_instruction(stmt)});
      }
      piece_start = i + 1;
      piece_blank = true;
    }
  }
  return out;
}

// Whether code, set between two statements of a body, leaves the text after it read as before:
// every comment it opens closes, its braces pair up among themselves, and no statement is left
// open (its code ends with a ';', a '}' or a label). An open comment or statement would take in
// the statements after it, and a lone brace would move the end of a block or of the kernel.
// The comments and strings are those the body parse blanks.
bool stands_as_whole_statements(const std::string& code) {
  std::string blanked = code;
  PVInstructionSet_PTX::blank_comments_and_strings(blanked);
  if (blanked.find("/*") != std::string::npos || blanked.find("*/") != std::string::npos) return false;
  int64_t depth = 0;
  for (char c : blanked) {
    if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth < 0) {
      return false;
    }
  }
  const size_t last = blanked.find_last_not_of(" \t\r\n");
  return depth == 0 && (last == std::string::npos || blanked[last] == ';' || blanked[last] == '}' ||
                        blanked[last] == ':');
}

using span_t = std::pair<size_t, size_t>;

// A kernel's body as its parse reads it: the text between the kernel's braces with comments and
// string literals blanked, and where the comments that span lines stand. Offsets count from the
// body's start; local line k is the parse's line k. An edit finds statements where the parse
// finds them, and keeps out of comments that are not its own.
class body_code_t {
 public:
  // False when the line map does not view text (after a parse it always does).
  bool read(std::string_view text, const PVBinaryImage_CUDAPTX::kernel_lines_t& entries) {
    if (entries.empty()) return false;
    const char* begin = entries.front().second.data();
    const char* end = entries.back().second.data() + entries.back().second.size();
    if (begin < text.data() || end > text.data() + text.size() || end < begin) return false;
    const size_t body_start = static_cast<size_t>(begin - text.data());
    // The line map has no piece for an empty line that holds the '}' alone.
    _close_on_last = end == text.data() + text.size() || *end != '\n';
    const std::string_view body = text.substr(body_start, static_cast<size_t>(end - begin));
    _blanked.assign(body);
    PVInstructionSet_PTX::blank_comments_and_strings(_blanked);
    _spans = PVInstructionSet_PTX::comment_and_string_spans(body);
    _starts.reserve(entries.size());
    for (const auto& entry : entries) _starts.push_back(static_cast<size_t>(entry.second.data() - begin));
    // The kernel's '{' stands before the body, so body_start is never 0.
    const size_t line_start = text.rfind('\n', body_start - 1);
    _first_column = line_start == std::string_view::npos ? body_start : body_start - line_start - 1;
    return true;
  }
  uint64_t nb_lines() const { return _starts.size(); }
  size_t line_begin(uint64_t k) const { return _starts[k - 1]; }
  // One past local line k's last character: its line end, or the body's end.
  size_t line_end(uint64_t k) const { return k < _starts.size() ? _starts[k] - 1 : _blanked.size(); }
  // Whether local line k shares its text line with the kernel's '{' (line 1 does) or '}' (the
  // last line does, unless a line end follows it).
  bool holds_brace(uint64_t k) const { return k == 1 || holds_close(k); }
  bool holds_close(uint64_t k) const { return k == _starts.size() && _close_on_last; }
  // The local line that holds offset at.
  uint64_t line_of(size_t at) const {
    return static_cast<uint64_t>(std::upper_bound(_starts.begin(), _starts.end(), at) - _starts.begin());
  }
  // Where local line k begins in its text line: past the kernel's '{' on line 1.
  size_t column(uint64_t k) const { return k == 1 ? _first_column : 0; }
  std::string_view code(size_t begin, size_t end) const {
    return std::string_view(_blanked).substr(begin, end > begin ? end - begin : 0);
  }
  // The comment that holds the line end after local line k; null when it lies in code (and
  // for the last line, whose end is the kernel's '}').
  const span_t* comment_over_end(uint64_t k) const {
    if (k == 0 || k >= _starts.size()) return nullptr;
    const size_t at = _starts[k] - 1;
    auto after = std::upper_bound(_spans.begin(), _spans.end(), at,
                                  [](size_t offset, const span_t& span) { return offset < span.first; });
    if (after == _spans.begin()) return nullptr;
    const span_t& span = *std::prev(after);
    return at < span.second ? &span : nullptr;
  }

 private:
  std::string _blanked;
  std::vector<span_t> _spans;
  std::vector<size_t> _starts;
  size_t _first_column = 0;
  bool _close_on_last = true;
};

// Where the instruction at pc, which the definition puts on local lines first to last, stands
// in the body: the first instruction statement of those lines after the instructions of earlier
// pcs that end on its first line. Empty when the text does not hold it there.
std::optional<statement_span_t> locate_instruction(const body_code_t& body, const PVKernelDef_CUDA_PTX& def,
                                                   uint64_t pc, uint64_t first, uint64_t last) {
  if (first == 0 || last < first || last > body.nb_lines()) return std::nullopt;
  const size_t region = body.line_begin(first);
  uint64_t ordinal = 0;
  for (const auto& [k, k_lines] : def.map_pc_to_lines) {
    if (k < pc && !k_lines.empty() && *std::max_element(k_lines.begin(), k_lines.end()) == first) ++ordinal;
  }
  for (statement_span_t statement : statements_of(body.code(region, body.line_end(last)))) {
    if (!statement.instruction || ordinal-- != 0) continue;
    statement.start += region;
    statement.end += region;
    if (body.line_of(statement.start) != first || body.line_of(statement.end - 1) != last) return std::nullopt;
    return statement;
  }
  return std::nullopt;
}

// Whether code, a piece of a body line beside an instruction, holds what must keep its place
// before or after that instruction: another instruction, a label, or the start of a statement
// that goes on past the piece. Declarations, directives and block braces carry no order, and
// may move with the whole line.
bool holds_ordered_code(std::string_view code) {
  size_t done = 0;
  for (const statement_span_t& statement : statements_of(code)) {
    if (statement.instruction) return true;
    done = statement.end;
  }
  for (size_t at = code.find(':'); at != std::string_view::npos; at = code.find(':', at + 2)) {
    if (at + 1 >= code.size() || code[at + 1] != ':') return true;
  }
  return code.substr(done).find_first_not_of(" \t\r\n{}") != std::string_view::npos;
}

// Whether code that an edit moves onto a line of its own holds what the definition records by
// its line alone (a register declaration, a block's brace), which would then be recorded wrong.
bool holds_line_records(std::string_view code) {
  return code.find_first_of("{}") != std::string_view::npos || code.find(".reg") != std::string_view::npos;
}

}  // namespace

pv_retval_t PVBinaryImage_CUDAPTX::__body_edit_start(const std::string& kernel_name, const char* operation,
                                                     PVKernelDef_CUDA_PTX*& kernel_def,
                                                     const kernel_lines_t*& entries) {
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, this->parse())) {
    PV_WARN("failed to parse ptx before %s: error(%s)", operation, pv_retval_str(retval));
    return retval;
  }
  PVKernelDef* kernel_def_base = nullptr;
  if ((retval = __kerneldef_by_name(kernel_name, kernel_def_base)) != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, "this->get_kerneldef_by_name(kernel_name, kernel_def_base)");
    PV_WARN("failed to get kernel definition: kernel_name(%s)", kernel_name.c_str());
    return retval;
  }
  kernel_def = dynamic_cast<PVKernelDef_CUDA_PTX*>(kernel_def_base);
  auto found = map_kernel_lines.find(kernel_name);
  if (kernel_def == nullptr || found == map_kernel_lines.end() || found->second.empty()) {
    PV_WARN("kernel line info empty: kernel(%s)", kernel_name.c_str());
    return PV_FAILED_NOT_READY;
  }
  entries = &found->second;
  return PV_SUCCESS;
}

pv_retval_t PVBinaryImage_CUDAPTX::allocate_register(std::string kernel_name, std::string reg_name, std::string type,
                                                     std::string vec, uint64_t num, int64_t scope_start,
                                                     int64_t scope_end) {
  return pv_guarded_call(this, "declaring registers in a PTX kernel", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    if (num == 0) {
      PV_WARN("invalid register allocation count: kernel(%s), reg_name(%s), num(%lu)", kernel_name.c_str(),
              reg_name.c_str(), 0ul);
      return PV_FAILED_INVALID_INPUT;
    }
    if ((scope_start < 0) != (scope_end < 0)) {
      PV_WARN("scope_start and scope_end must be both specified or both omitted");
      return PV_FAILED_INVALID_INPUT;
    }
    const bool scoped = scope_start >= 0;
    if (scoped && scope_end < scope_start) {
      PV_WARN("invalid scope range: start(%lu) > end(%lu)", static_cast<unsigned long>(scope_start),
              static_cast<unsigned long>(scope_end));
      return PV_FAILED_INVALID_INPUT;
    }
    // The name and vector are written into the module, so only what a declaration holds may pass.
    if (!is_register_name(reg_name) || !is_vector_spec(vec)) {
      PV_WARN("invalid register request: kernel(%s), reg_name(%s), vec(%s)", kernel_name.c_str(), reg_name.c_str(),
              vec.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    const uint64_t start = scoped ? static_cast<uint64_t>(scope_start) : 0;
    const uint64_t end = scoped ? static_cast<uint64_t>(scope_end) : 0;

    PVKernelDef_CUDA_PTX* kernel_def = nullptr;
    const kernel_lines_t* entries = nullptr;
    pv_retval_t retval =
        __body_edit_start(kernel_name, "allocate_register", kernel_def, entries);
    if (retval != PV_SUCCESS) return retval;
    PVInstructionSet_PTX* isa = PVInstructionSet_PTX::get_instruction_set_for_arch(
        kernel_def->params().version, PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map());
    if (isa == nullptr) {
      PV_WARN_M("No suitable PTX instruction set found for arch '%s'", kernel_def->params().version.c_str());
      return PV_FAILED_NOT_IMPLEMENTED;
    }
    if (isa->map_ptx_type_to_llvm_reg_type.count(type) == 0) {
      PV_WARN("invalid PTX type: %s", type.c_str());
      return PV_FAILED_INVALID_INPUT;
    }

    auto in_scope = [&](const pv_kernel_ptx_scope_reg& reg) {
      return scoped ? reg.scope_depth != 0 && reg.local_scope_start_line_number == start &&
                          reg.local_scope_end_line_number == end
                    : reg.scope_depth == 0;
    };
    pv_kernel_ptx_scope_reg* existing = nullptr;
    for (pv_kernel_ptx_scope_reg& reg : kernel_def->list_scope_regs) {
      if (!in_scope(reg) || reg.name != reg_name) continue;
      if (existing != nullptr) {
        PV_WARN("multiple register declarations with same name in scope: reg_name(%s)", reg_name.c_str());
        return PV_FAILED_INVALID_INPUT;
      }
      existing = &reg;
    }
    text_lines_t text = split_text(__text());
    body_code_t body;
    if (!body.read(__text(), *entries)) {
      PV_WARN("kernel line info empty: kernel(%s)", kernel_name.c_str());
      return PV_FAILED_NOT_READY;
    }

    if (existing != nullptr) {
      if (existing->type != type || existing->vector_spec != vec) {
        PV_WARN("register type mismatch: name(%s), exist(type=%s, vec=%s), request(type=%s, vec=%s)", reg_name.c_str(),
                existing->type.c_str(), existing->vector_spec.c_str(), type.c_str(), vec.c_str());
        return PV_FAILED_INVALID_INPUT;
      }
      const uint64_t d = existing->decl_line_number;
      if (d < 1 || d > entries->size()) {
        PV_WARN("invalid decl_line_number for register: reg_name(%s), decl_line(%lu)", reg_name.c_str(),
                static_cast<unsigned long>(d));
        return PV_FAILED_INVALID_INPUT;
      }
      const uint64_t a = (*entries)[d - 1].first;
      if (a < 1 || a > text.lines.size()) {
        PV_WARN("invalid absolute line number for register: reg_name(%s), abs_line(%lu)", reg_name.c_str(),
                static_cast<unsigned long>(a));
        return PV_FAILED_INVALID_INPUT;
      }
      std::string& line = text.lines[a - 1];
      // The declaration is read as code: a declaration in a comment is none, and what stands
      // before it on the line (the kernel's brace, the end of a comment) stays.
      const std::string code(body.code(body.line_begin(d), body.line_end(d)));
      PVUtilRegexMatch declaration;
      if (!isa->regex_reg_declaration.search(code, &declaration)) {
        PV_WARN("failed to match register declaration line: %s", line.c_str());
        return PV_FAILED_INVALID_INPUT;
      }
      if (declaration.group(2) != type || declaration.group(1) != vec) {
        PV_WARN("register declaration mismatch: line(%s)", line.c_str());
        return PV_FAILED_INVALID_INPUT;
      }
      std::vector<std::string> pieces;
      bool named = false;
      std::string_view names = declaration.group(3);
      size_t from = 0;
      while (from <= names.size()) {
        size_t comma = std::min(names.find(',', from), names.size());
        std::string piece = PVUtilString::normalize_trim(std::string(names.substr(from, comma - from)));
        from = comma + 1;
        PVUtilRegexMatch token;
        if (isa->regex_reg_token.full_match(piece, &token) && token.group(1) == reg_name) {
          // "%x" alone is one register; "%x<n>" would be %x0..%x(n-1) and lose %x itself.
          uint64_t count = 0;
          std::string_view digits = token.group(2);
          auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), count);
          if (digits.empty() || parsed.ec != std::errc() || count > UINT64_MAX - num) {
            PV_WARN("register declaration cannot grow: reg_name(%s), line(%s)", reg_name.c_str(), line.c_str());
            return PV_FAILED_INVALID_INPUT;
          }
          piece = reg_name + "<" + std::to_string(count + num) + ">";
          named = true;
        }
        pieces.push_back(std::move(piece));
      }
      if (!named) {
        PV_WARN("register name not found in declaration: reg_name(%s), line(%s)", reg_name.c_str(), line.c_str());
        return PV_FAILED_INVALID_INPUT;
      }
      const size_t keyword = body.column(d) + code.find(".reg", declaration.position(0));
      std::string rewritten = is_blank(std::string_view(line).substr(0, keyword)) ? "" : line.substr(0, keyword);
      rewritten += ".reg";
      if (!vec.empty()) rewritten += " " + vec;
      rewritten += " " + type + " ";
      for (size_t i = 0; i < pieces.size(); ++i) rewritten += (i == 0 ? "" : ", ") + pieces[i];
      // What follows its ';' stays as written (the blanks the pattern takes may be a comment's).
      rewritten += ";" + line.substr(body.column(d) + declaration.position(3) + declaration.length(3) + 1);
      line = std::move(rewritten);
      pv_kernel_ptx_scope_reg* record = existing;
      retval = __commit_text(join_text(text));
      if (retval != PV_SUCCESS) {
        PV_WARN("failed to build kernel line info mapping: error(%s)", pv_retval_str(retval));
        return retval;
      }
      record->num = (record->num == 0 ? 1 : record->num) + num;
      return PV_SUCCESS;
    }

    uint64_t line_number = 0;
    uint64_t depth = scoped ? 1 : 0;
    for (const pv_kernel_ptx_scope_reg& reg : kernel_def->list_scope_regs) {
      if (!in_scope(reg)) continue;
      if (reg.decl_line_number + 1 > line_number) {
        line_number = reg.decl_line_number + 1;
        depth = reg.scope_depth;
      }
    }
    if (line_number == 0) line_number = scoped && start != 0 ? start + 1 : 2;
    std::vector<std::string> new_lines(1, "\t.reg");
    if (!vec.empty()) new_lines[0] += " " + vec;
    new_lines[0] += " " + type + " " + reg_name;
    if (num != 1) new_lines[0] += "<" + std::to_string(num) + ">";
    new_lines[0] += ";";
    // A new line there would lie in a comment that runs on over the line end above it, or below
    // the kernel's '}': the line above is cut where that comment (or the '}') begins, and the
    // declaration goes between the pieces.
    const span_t* comment = body.comment_over_end(line_number - 1);
    if (comment != nullptr || (line_number > body.nb_lines() && body.holds_close(body.nb_lines()))) {
      const size_t cut_at = comment != nullptr ? comment->first : body.line_end(body.nb_lines());
      const uint64_t cut_line = body.line_of(cut_at);
      std::string& line = text.lines[(*entries)[cut_line - 1].first - 1];
      const size_t column = body.column(cut_line) + cut_at - body.line_begin(cut_line);
      new_lines.push_back(line.substr(column));
      line = trimmed_end(std::string_view(line).substr(0, column));
      line_number = cut_line + 1;
    }
    const uint64_t a = line_number <= entries->size() ? (*entries)[line_number - 1].first : entries->back().first + 1;
    text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(a - 1, text.lines.size())),
                      new_lines.begin(), new_lines.end());
    retval = __commit_text(join_text(text));
    if (retval != PV_SUCCESS) {
      PV_WARN("failed to build kernel line info mapping: error(%s)", pv_retval_str(retval));
      return retval;
    }

    shift_scope_regs_for_insert(kernel_def->list_scope_regs, line_number, new_lines.size());
    kernel_def->apply_insert_mapping_line(line_number, new_lines.size());
    pv_kernel_ptx_scope_reg record;
    record.name = reg_name;
    record.type = type;
    record.vector_spec = vec;
    record.decl_line_number = line_number;
    record.num = num == 1 ? 0 : num;
    record.scope_depth = depth;
    record.local_scope_start_line_number = start;
    record.local_scope_end_line_number = end;
    kernel_def->list_scope_regs.push_back(std::move(record));
    return PV_SUCCESS;
  });
}

pv_retval_t PVBinaryImage_CUDAPTX::insert_instruction(std::string kernel_name, uint64_t pc,
                                                      const std::string& ptx_code, bool before) {
  return pv_guarded_call(this, "inserting PTX code into a kernel", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    auto fragment = std::make_unique<PVKernelDef_CUDA_PTX>();
    PVKernelDef_CUDA_PTX* kernel_def = nullptr;
    const kernel_lines_t* entries = nullptr;
    pv_retval_t retval =
        __body_edit_start(kernel_name, "insert", kernel_def, entries);
    if (retval != PV_SUCCESS) return retval;
    const uint64_t nb_instr = kernel_def->list_instructions.size();
    if (pc >= nb_instr) {
      PV_WARN("invalid pc for insert: kernel(%s), pc(%lu), nb_instr(%lu)", kernel_name.c_str(),
              static_cast<unsigned long>(pc), static_cast<unsigned long>(nb_instr));
      return PV_FAILED_INVALID_INPUT;
    }
    if (ptx_code.empty()) {
      PV_WARN("empty ptx_code for insert: kernel(%s)", kernel_name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    if (!stands_as_whole_statements(ptx_code)) {
      PV_WARN("inserted PTX code is no whole statements (an open comment or statement, or an unpaired brace): "
              "kernel(%s)",
              kernel_name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    std::vector<std::string> code_lines;
    PVUtilString::split_lines(ptx_code, code_lines, false);
    std::string condensed_code;
    for (std::string& line : code_lines) {
      line = trim(line);
      condensed_code += line + "\n";
    }
    fragment->params().version = kernel_def->params().version;
    if (PV_CALL_FAILED(retval, fragment->parse_instructions(reinterpret_cast<const uint8_t*>(condensed_code.c_str()),
                                                            condensed_code.size()))) {
      PV_WARN("failed to parse inserted PTX code: kernel(%s)", kernel_name.c_str());
      return retval;
    }
    if (fragment->list_instructions.empty()) {
      PV_WARN("no instruction parsed from inserted PTX code: kernel(%s)", kernel_name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    auto pc_lines = kernel_def->map_pc_to_lines.find(pc);
    if (pc_lines == kernel_def->map_pc_to_lines.end() || pc_lines->second.empty()) {
      PV_WARN("line info missing for insert: kernel(%s), pc(%lu)", kernel_name.c_str(), static_cast<unsigned long>(pc));
      return PV_FAILED_NOT_READY;
    }
    uint64_t first = 0;
    uint64_t last = 0;
    if (PV_CALL_FAILED(retval, kernel_def->get_pc_line_range(pc, first, last))) return retval;
    body_code_t body;
    if (!body.read(__text(), *entries)) {
      PV_WARN("kernel line info empty: kernel(%s)", kernel_name.c_str());
      return PV_FAILED_NOT_READY;
    }
    // The code goes in as whole lines above the statement's first line or below its last when
    // that line end lies in code and nothing on that side of the statement must keep its order
    // with it. Else (another instruction, a label, the kernel's brace or a comment that spans
    // lines stands beside it) the line is cut at the statement's start or after its ';', and
    // the code goes between the two pieces, outside every comment.
    const uint64_t x = before ? first : last;
    const std::optional<statement_span_t> own = locate_instruction(body, *kernel_def, pc, first, last);
    bool cut = false;
    size_t cut_at = 0;
    if (own) {
      cut_at = before ? own->start : own->end;
      const std::string_view beside =
          before ? body.code(body.line_begin(x), own->start) : body.code(own->end, body.line_end(x));
      cut = holds_ordered_code(beside) || (before ? x == 1 || body.comment_over_end(x - 1) != nullptr
                                                  : body.holds_close(x) || body.comment_over_end(x) != nullptr);
      // What the cut moves to a line of its own, beyond the statement itself.
      const std::string_view moved = body.code(own->end, body.line_end(x));
      if (cut && holds_line_records(moved)) {
        PV_WARN("cannot insert beside an instruction that shares its line with a declaration or a block brace: "
                "kernel(%s), pc(%lu)",
                kernel_name.c_str(), static_cast<unsigned long>(pc));
        return PV_FAILED_INVALID_INPUT;
      }
    }
    const uint64_t nb_code = code_lines.size();
    text_lines_t text = split_text(__text());
    uint64_t first_inserted = 0;
    if (cut) {
      std::string& line = text.lines[(*entries)[x - 1].first - 1];
      const size_t column = body.column(x) + cut_at - body.line_begin(x);
      std::string tail = line.substr(column);
      line = trimmed_end(std::string_view(line).substr(0, column));
      code_lines.push_back(std::move(tail));
      first_inserted = x + 1;
    } else {
      first_inserted = before ? first : last + 1;
    }
    const uint64_t anchor = first_inserted - 1;
    const uint64_t a = anchor < entries->size() ? (*entries)[anchor].first : entries->back().first + 1;
    const size_t at = static_cast<size_t>(std::min<uint64_t>(a - 1, text.lines.size()));
    text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(at), code_lines.begin(), code_lines.end());
    retval = __commit_text(join_text(text));
    if (retval != PV_SUCCESS) {
      PV_WARN("failed to build kernel line info mapping: error(%s)", pv_retval_str(retval));
      return retval;
    }

    std::set<std::string> labels_of_pc;
    for (const auto& [label, target] : kernel_def->map_label_to_pc) {
      if (target == pc) labels_of_pc.insert(label);
    }
    const uint64_t position = before ? pc : pc + 1;
    const uint64_t nb_fragment = fragment->list_instructions.size();
    kernel_def->list_instructions.insert(kernel_def->list_instructions.begin() + static_cast<std::ptrdiff_t>(position),
                                         fragment->list_instructions.begin(), fragment->list_instructions.end());
    shift_scope_regs_for_insert(kernel_def->list_scope_regs, first_inserted, code_lines.size());
    kernel_def->apply_insert_mapping_pc_and_line(*fragment, position, first_inserted, code_lines.size());
    if (cut) {
      // The statements of the cut line's second piece left line x for the line after the code;
      // the first of them is the one after the inserted instructions, and they come in order.
      for (auto entry = kernel_def->map_pc_to_lines.lower_bound(position + nb_fragment);
           entry != kernel_def->map_pc_to_lines.end(); ++entry) {
        auto on_x = std::find(entry->second.begin(), entry->second.end(), x);
        if (on_x == entry->second.end()) break;
        *on_x = x + nb_code + 1;
      }
    }
    if (before) {
      for (const std::string& label : labels_of_pc) kernel_def->map_label_to_pc[label] = pc;
    }
    fragment->list_instructions.clear();
    return PV_SUCCESS;
  });
}

pv_retval_t PVBinaryImage_CUDAPTX::delete_instruction(std::string kernel_name, uint64_t pc) {
  return pv_guarded_call(this, "deleting an instruction of a PTX kernel", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    PVKernelDef_CUDA_PTX* kernel_def = nullptr;
    const kernel_lines_t* entries = nullptr;
    pv_retval_t retval =
        __body_edit_start(kernel_name, "delete", kernel_def, entries);
    if (retval != PV_SUCCESS) return retval;
    const uint64_t nb_instr = kernel_def->list_instructions.size();
    if (pc >= nb_instr) {
      PV_WARN("invalid pc for delete: kernel(%s), pc(%lu), nb_instr(%lu)", kernel_name.c_str(),
              static_cast<unsigned long>(pc), static_cast<unsigned long>(nb_instr));
      return PV_FAILED_INVALID_INPUT;
    }
    auto found = kernel_def->map_pc_to_lines.find(pc);
    if (found == kernel_def->map_pc_to_lines.end()) {
      PV_WARN("line info missing for delete: kernel(%s), pc(%lu)", kernel_name.c_str(), static_cast<unsigned long>(pc));
      return PV_FAILED_NOT_READY;
    }
    if (found->second.empty()) {
      PV_WARN("line info empty for delete: kernel(%s), pc(%lu)", kernel_name.c_str(), static_cast<unsigned long>(pc));
      return PV_FAILED_NOT_READY;
    }
    std::vector<uint64_t> lines = found->second;
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    for (uint64_t line : lines) {
      if (line == 0) {
        PV_WARN("invalid local line for delete: kernel(%s), line(%lu)", kernel_name.c_str(), 0ul);
        return PV_FAILED_INVALID_INPUT;
      }
      if (line > entries->size()) {
        PV_WARN("invalid local line for delete: kernel(%s), line(%lu), max(%lu)", kernel_name.c_str(),
                static_cast<unsigned long>(line), static_cast<unsigned long>(entries->size()));
        return PV_FAILED_INVALID_INPUT;
      }
    }
    text_lines_t text = split_text(__text());
    for (uint64_t line : lines) {
      if ((*entries)[line - 1].first > text.lines.size()) {
        PV_WARN("invalid local line for delete: kernel(%s), line(%lu)", kernel_name.c_str(),
                static_cast<unsigned long>(line));
        return PV_FAILED_INVALID_INPUT;
      }
    }
    body_code_t body;
    if (!body.read(__text(), *entries)) {
      PV_WARN("kernel line info empty: kernel(%s)", kernel_name.c_str());
      return PV_FAILED_NOT_READY;
    }
    // The statement's lines hold it whole and may hold other statements, labels or comments on
    // its first and last line. Only its own characters go; a line left without code goes with
    // them, unless a comment that is not the statement's own runs on over its start or end (its
    // delimiter stands on the line), or the line holds the kernel's braces.
    const std::optional<statement_span_t> own = locate_instruction(body, *kernel_def, pc, lines.front(), lines.back());
    auto foreign = [&own](const span_t* comment) {
      return comment != nullptr && (comment->first < own->start || comment->second > own->end);
    };
    std::vector<uint64_t> removed_local;
    if (own) {
      for (uint64_t k = lines.front(); k <= lines.back(); ++k) {
        const size_t begin = body.line_begin(k);
        const size_t end = body.line_end(k);
        const size_t cut_begin = std::max(begin, own->start);
        const size_t cut_end = std::min(end, own->end);
        std::string& line = text.lines[(*entries)[k - 1].first - 1];
        if (cut_begin < cut_end) {
          blank_keeping_lines(line, body.column(k) + cut_begin - begin, body.column(k) + cut_end - begin);
        }
        if (!body.holds_brace(k) && is_blank(body.code(begin, cut_begin)) && is_blank(body.code(cut_end, end)) &&
            !foreign(body.comment_over_end(k - 1)) && !foreign(body.comment_over_end(k))) {
          removed_local.push_back(k);
        }
      }
    } else {
      // Not found in the text as the definition describes it: the statement's lines go whole.
      removed_local = lines;
    }
    for (auto k = removed_local.rbegin(); k != removed_local.rend(); ++k) {
      text.lines.erase(text.lines.begin() + static_cast<std::ptrdiff_t>((*entries)[*k - 1].first - 1));
    }
    retval = __commit_text(join_text(text));
    if (retval != PV_SUCCESS) {
      PV_WARN("failed to build kernel line info mapping: error(%s)", pv_retval_str(retval));
      return retval;
    }

    delete kernel_def->list_instructions[pc];
    kernel_def->list_instructions.erase(kernel_def->list_instructions.begin() + static_cast<std::ptrdiff_t>(pc));
    shift_scope_regs_for_delete(kernel_def->list_scope_regs, removed_local);
    kernel_def->apply_delete_mappings(pc, removed_local);
    return PV_SUCCESS;
  });
}
