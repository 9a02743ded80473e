// Body parsing of a PTX kernel definition: one pass over the body text that cuts it into
// statements, labels and brace blocks, decodes the instructions and fills the side tables.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/util/regex.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"
#include "fenn/cuda_impl/kernel/ptx_body_statement.h"

namespace {

constexpr uint32_t k_code_stpv = 0x53545056;  // "STPV": scope start
constexpr uint32_t k_code_edpv = 0x45445056;  // "EDPV": scope end
constexpr uint32_t k_code_bufp = 0x42554650;  // "BUFP": buffer annotation
constexpr uint32_t k_code_smbp = 0x534d4250;  // "SMBP": shared-memory buffer annotation
constexpr uint32_t k_code_pvch = 0x50564348;  // "PVCH": closing check code

std::string_view trim_view(std::string_view text) {
  const char* blanks = " \t\n\r";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The blanks a statement is trimmed of (a line end moves the walk).
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The characters that move the body walk: line ends, braces, label colons and statement ends.
bool is_walk_mark(char c) { return c == '\n' || c == '{' || c == '}' || c == ':' || c == ';'; }

// strtoull with automatic base over a digit text the marker pattern has already checked.
bool read_unsigned_auto(std::string_view text, uint64_t& value) {
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  value = std::strtoull(copy.c_str(), &end, 0);
  return errno == 0 && end != copy.c_str();
}

const PVUtilRegex& marker_regex() {
  static const PVUtilRegex regex = [] {
    PVUtilRegex compiled;
    std::string error;
    if (PVUtilRegex::compile("mov\\.u32\\s+[\\%\\w<>]+\\s*,\\s*(0x[0-9a-fA-F]+|\\d+)", compiled, error) != PV_SUCCESS) {
      PV_FATAL("failed to compile regex for trace-hint markers: %s", error.c_str());
    }
    return compiled;
  }();
  return regex;
}

}  // namespace

// The state of one walk over a body.
class PVKernelDef_CUDA_PTX::__body_walker {
 public:
  __body_walker(PVKernelDef_CUDA_PTX& def, PVInstructionSet_PTX& isa) : _def(def), _isa(isa) {}

  // Walks a copy of body whose comments and string literals are blanked, so that neither hides,
  // opens, closes or joins a statement: a body refused for its lines is not copied.
  pv_retval_t run(std::string_view body);

 private:
  enum class marker_state_t { idle, value, check };
  enum class marker_kind_t { scope_start, scope_end, bufp, smbp };

  pv_retval_t __end_statement();
  pv_retval_t __register_declaration(const std::string& stmt);
  pv_retval_t __instruction(const std::string& stmt);
  void __marker_step(const std::string& stmt);
  void __close_block();
  void __clear() {
    _collected.clear();
    _lines.clear();
  }
  void __note_failure(std::string_view stmt, std::string reason) {
    _def.parse_failure.first_line = _lines.empty() ? _line : _lines.front();
    _def.parse_failure.last_line = _lines.empty() ? _line : _lines.back();
    _def.parse_failure.statement = stmt.size() > 256 ? std::string(stmt.substr(0, 256)) + "..." : std::string(stmt);
    _def.parse_failure.reason = std::move(reason);
  }
  pv_retval_t __refuse_long_line(std::string_view text);
  pv_retval_t __refuse_long_statement();
  pv_retval_t __refuse_deep_block();

  PVKernelDef_CUDA_PTX& _def;
  PVInstructionSet_PTX& _isa;
  std::string _collected;
  // The statement being read, trimmed; kept so that its buffer serves every statement.
  std::string _statement;
  std::vector<uint64_t> _lines;
  // Registers declared inside blocks that are still open, innermost block last.
  std::vector<size_t> _open_scopes;
  uint64_t _line = 1;
  uint64_t _depth = 0;
  int64_t _brace_count = 0;
  uint64_t _pc = 0;
  marker_state_t _marker_state = marker_state_t::idle;
  marker_kind_t _marker_kind = marker_kind_t::scope_start;
  uint64_t _marker_pc = 0;
  std::string _marker_value;
};

pv_retval_t PVKernelDef_CUDA_PTX::__body_walker::run(std::string_view body) {
  if (pv_retval_t retval = __refuse_long_line(body); retval != PV_SUCCESS) {
    return retval;
  }
  std::string text(body);
  PVInstructionSet_PTX::blank_comments_and_strings(text);
  for (size_t i = 0; i < text.size(); ++i) {
    // The characters the walk does nothing for but collect are taken a run at a time; blanks
    // before a statement are not kept, so that the text kept is the statement's own.
    if (!is_walk_mark(text[i])) {
      size_t end = i + 1;
      while (end < text.size() && !is_walk_mark(text[end])) ++end;
      size_t begin = i;
      if (_collected.empty()) {
        while (begin < end && is_blank(text[begin])) ++begin;
      }
      _collected.append(text, begin, end - begin);
      i = end - 1;
      if (_collected.size() > k_max_statement_length) {
        return __refuse_long_statement();
      }
      continue;
    }
    const char c = text[i];
    _collected.push_back(c);
    if (_collected.size() > k_max_statement_length) {
      return __refuse_long_statement();
    }
    if (c == '\n') {
      _lines.push_back(_line);
      ++_line;
      if (_brace_count == 0) {
        std::string_view stmt = trim_view(_collected);
        if (stmt.empty() || starts_with(stmt, ".loc") || starts_with(stmt, ".file")) {
          __clear();
        }
      }
    } else if (c == '{') {
      ++_brace_count;
      if (_brace_count == 1 && trim_view(_collected) == "{") {
        __clear();
        if (++_depth > k_max_block_depth) {
          return __refuse_deep_block();
        }
        _brace_count = 0;
      }
    } else if (c == '}') {
      --_brace_count;
      if (_brace_count <= 0 && trim_view(_collected) == "}") {
        __clear();
        __close_block();
        _brace_count = 0;
      }
    } else if (_brace_count == 0) {
      if (c == ':') {
        if (i + 1 < text.size() && text[i + 1] == ':') {
          _collected.push_back(':');
          ++i;
          continue;
        }
        // "prototype_N : .callprototype ..." names a call prototype; it is no label.
        size_t after = text.find_first_not_of(" \t", i + 1);
        if (after != std::string::npos && text.compare(after, 14, ".callprototype") == 0) {
          continue;
        }
        std::string_view label = trim_view(std::string_view(_collected).substr(0, _collected.size() - 1));
        if (!label.empty()) {
          _def.map_label_to_pc[std::string(label)] = _pc;
        }
        __clear();
      } else if (c == ';') {
        pv_retval_t retval = __end_statement();
        __clear();
        if (retval != PV_SUCCESS) {
          return retval;
        }
      }
    }
  }

  // Text after the last ';' is dropped, but not when a brace of it never closed (or closed
  // none): every statement after that brace was taken into it and would be lost unseen.
  if (_brace_count != 0 && !trim_view(_collected).empty()) {
    __note_failure(trim_view(_collected), "braces of a statement do not match");
    pv_report_member(PV_REPORT_WARN, typeid(_def), &_def, "unmatched braces in statement: line(%lu)",
                     static_cast<unsigned long>(_def.parse_failure.first_line));
    return PV_FAILED_INVALID_INPUT;
  }
  if (!_open_scopes.empty()) {
    std::string listing;
    for (size_t index : _open_scopes) {
      if (index >= _def.list_scope_regs.size()) {
        continue;
      }
      const pv_kernel_ptx_scope_reg& reg = _def.list_scope_regs[index];
      if (!listing.empty()) {
        listing += ", ";
      }
      listing += "\t name:" + reg.name + ", " + "type:" + reg.type + ", " + "vector_spec:" + reg.vector_spec + ", " +
                 "num:" + std::to_string(reg.num) + ", " + "scope_depth:" + std::to_string(reg.scope_depth) + "," +
                 "local_scope_start_line_number:" + std::to_string(reg.local_scope_start_line_number) + "," +
                 "local_scope_end_line_number:" + std::to_string(reg.local_scope_end_line_number);
    }
    pv_report_member(PV_REPORT_WARN, typeid(_def), &_def,
                     "scope registers in the temporary list have not been recorded the scope end line number:\n%s",
                     listing.c_str());
    return PV_FAILED;
  }
  return PV_SUCCESS;
}

pv_retval_t PVKernelDef_CUDA_PTX::__body_walker::__refuse_long_line(std::string_view text) {
  uint64_t line = 1;
  for (size_t start = 0; start < text.size(); ++line) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > k_max_line_length) {
      _line = line;
      __note_failure(text.substr(start, end - start),
                     "line longer than " + std::to_string(k_max_line_length) + " bytes");
      pv_report_member(PV_REPORT_WARN, typeid(_def), &_def,
                       "line too long to parse: line(%lu), length(%zu), limit(%zu)", static_cast<unsigned long>(line),
                       end - start, k_max_line_length);
      return PV_FAILED_INVALID_INPUT;
    }
    start = end + 1;
  }
  return PV_SUCCESS;
}

pv_retval_t PVKernelDef_CUDA_PTX::__body_walker::__refuse_long_statement() {
  if (_lines.empty() || _lines.back() != _line) {
    _lines.push_back(_line);
  }
  __note_failure(trim_view(_collected), "statement longer than " + std::to_string(k_max_statement_length) + " bytes");
  pv_report_member(PV_REPORT_WARN, typeid(_def), &_def, "statement too long to parse: line(%lu), limit(%zu)",
                   static_cast<unsigned long>(_def.parse_failure.first_line), k_max_statement_length);
  return PV_FAILED_INVALID_INPUT;
}

pv_retval_t PVKernelDef_CUDA_PTX::__body_walker::__refuse_deep_block() {
  __note_failure("{", "block nested deeper than " + std::to_string(k_max_block_depth) + " levels");
  pv_report_member(PV_REPORT_WARN, typeid(_def), &_def, "block nested too deep to parse: line(%lu), limit(%lu)",
                   static_cast<unsigned long>(_line), static_cast<unsigned long>(k_max_block_depth));
  return PV_FAILED_INVALID_INPUT;
}

void PVKernelDef_CUDA_PTX::__body_walker::__close_block() {
  // Registers are pushed at the depth open when they are declared, and a block's registers
  // are taken off when it closes, so the list is ordered by depth and the closing block's
  // registers are the ones on top: closing costs what it closes, not what is open.
  while (!_open_scopes.empty()) {
    const size_t index = _open_scopes.back();
    if (index < _def.list_scope_regs.size() && _def.list_scope_regs[index].scope_depth != _depth) {
      break;
    }
    if (index < _def.list_scope_regs.size()) {
      _def.list_scope_regs[index].local_scope_end_line_number = _line;
    }
    _open_scopes.pop_back();
  }
  // A '}' without its '{' leaves the depth at 0 rather than wrapping it.
  if (_depth > 0) {
    --_depth;
  }
}

pv_retval_t PVKernelDef_CUDA_PTX::__body_walker::__end_statement() {
  std::string& stmt = _statement;
  stmt.assign(trim_view(_collected));
  if (stmt.empty()) {
    return PV_SUCCESS;
  }
  // A statement owns every line it spans, its ';' line included.
  if (_lines.empty() || _lines.back() != _line) {
    _lines.push_back(_line);
  }
  if (starts_with(stmt, ".reg")) {
    return __register_declaration(stmt);
  }
  return pv_ptx_statement_is_instruction(stmt) ? __instruction(stmt) : PV_SUCCESS;
}

pv_retval_t PVKernelDef_CUDA_PTX::__body_walker::__register_declaration(const std::string& stmt) {
  // ".reg.b32 f;" (no blank before the type) is valid PTX; cuda_fp16's inline assembly
  // writes it. The declaration pattern wants the blank.
  std::string declaration_text = stmt;
  if (declaration_text.compare(0, 5, ".reg.") == 0) {
    declaration_text.insert(4, " ");
  }
  PVUtilRegexMatch declaration;
  if (!_isa.regex_reg_declaration.search(declaration_text, &declaration)) {
    __note_failure(stmt, "register declaration does not read");
    pv_report_member(PV_REPORT_WARN, typeid(_def), &_def, "failed to match register declaration statement: instr(%s)",
                     stmt.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  const std::string vector_spec(declaration.group(1));
  const std::string type(declaration.group(2));
  const std::string_view names = declaration.group(3);
  size_t start = 0;
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    if (comma == std::string_view::npos) {
      comma = names.size();
    }
    const std::string piece(names.substr(start, comma - start));
    start = comma + 1;
    PVUtilRegexMatch token;
    uint64_t num = 1;
    bool ok = _isa.regex_reg_token.full_match(piece, &token);
    if (ok && token.matched(2) && token.length(2) > 0) {
      errno = 0;
      std::string digits(token.group(2));
      num = std::strtoull(digits.c_str(), nullptr, 10);
      ok = errno == 0;
    }
    if (!ok) {
      pv_report_member(PV_REPORT_WARN, typeid(_def), &_def, "failed to parse variable token '%s' in stmt: %s",
                       piece.c_str(), stmt.c_str());
      continue;
    }
    pv_kernel_ptx_scope_reg reg;
    reg.name = std::string(token.group(1));
    reg.type = type;
    reg.vector_spec = vector_spec;
    reg.decl_line_number = _line;
    reg.num = num;
    reg.scope_depth = _depth;
    _def.list_scope_regs.push_back(std::move(reg));
    if (_depth != 0) {
      _open_scopes.push_back(_def.list_scope_regs.size() - 1);
    }
  }
  return PV_SUCCESS;
}

pv_retval_t PVKernelDef_CUDA_PTX::__body_walker::__instruction(const std::string& stmt) {
  if (stmt.find("mov.u32") != std::string::npos) {
    __marker_step(stmt);
  }
  PVInstruction* instruction = nullptr;
  pv_retval_t retval = _isa.disassemble(reinterpret_cast<const uint8_t*>(stmt.c_str()), instruction);
  if (retval != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, "instruction_set_ptx->disassemble((const uint8_t*)(stmt.data()), instruction)");
    __note_failure(stmt, "statement does not decode");
    pv_report_member(PV_REPORT_WARN, typeid(_def), &_def, "failed to disassemble PTX instruction: instr(%s)",
                     stmt.c_str());
    // A form that failed late may still have handed out an instruction.
    delete instruction;
    return retval;
  }
  std::unique_ptr<PVInstruction> owned(instruction);
  _def.list_instructions.push_back(instruction);
  owned.release();
  // Pcs come in rising order: each goes at the end of the map without a search.
  _def.map_pc_to_lines.emplace_hint(_def.map_pc_to_lines.end(), _pc, std::vector<uint64_t>())->second = _lines;
  ++_pc;
  return PV_SUCCESS;
}

void PVKernelDef_CUDA_PTX::__body_walker::__marker_step(const std::string& stmt) {
  PVUtilRegexMatch match;
  if (!marker_regex().search(stmt, &match)) {
    _marker_state = marker_state_t::idle;
    return;
  }
  const std::string_view immediate = match.group(1);
  uint64_t number = 0;
  if (!read_unsigned_auto(immediate, number)) {
    _marker_state = marker_state_t::idle;
    return;
  }
  const uint32_t code = static_cast<uint32_t>(number);
  switch (_marker_state) {
    case marker_state_t::idle:
      if (code == k_code_stpv || code == k_code_edpv || code == k_code_bufp || code == k_code_smbp) {
        _marker_kind = code == k_code_stpv   ? marker_kind_t::scope_start
                       : code == k_code_edpv ? marker_kind_t::scope_end
                       : code == k_code_bufp ? marker_kind_t::bufp
                                             : marker_kind_t::smbp;
        _marker_pc = _pc;
        _marker_state = marker_state_t::value;
      }
      break;
    case marker_state_t::value:
      _marker_value = std::string(immediate);
      _marker_state = marker_state_t::check;
      break;
    case marker_state_t::check:
      _marker_state = marker_state_t::idle;
      if (code != k_code_pvch) {
        break;
      }
      if (_marker_kind == marker_kind_t::scope_start || _marker_kind == marker_kind_t::scope_end) {
        _def.map_trace_hints[_marker_pc] = {
            _marker_kind == marker_kind_t::scope_start ? "SCOPE_START" : "SCOPE_END", _marker_value};
      } else {
        uint64_t value = 0;
        read_unsigned_auto(_marker_value, value);
        pv_kernel_buf_annotation annotation{_marker_kind == marker_kind_t::smbp, static_cast<uint32_t>(value)};
        bool known = false;
        for (const pv_kernel_buf_annotation& existing : _def.list_buf_annotations) {
          known = known || existing == annotation;
        }
        if (!known) {
          _def.list_buf_annotations.push_back(annotation);
        }
      }
      break;
  }
}

pv_retval_t PVKernelDef_CUDA_PTX::parse_instructions(const uint8_t* text, uint64_t length) {
  char what[512];
  snprintf(what, sizeof(what), "parsing PTX kernel %s", mangled_prototype.c_str());
  return pv_guarded_call(this, what, [&]() -> pv_retval_t {
    if (!list_instructions.empty()) {
      return PV_SUCCESS;
    }
    if (length > 0 && text == nullptr) {
      PV_WARN_M("failed to parse instructions: no text for %lu bytes", static_cast<unsigned long>(length));
      return PV_FAILED_INVALID_INPUT;
    }
    PVInstructionSet_PTX* instruction_set_ptx =
        PVInstructionSet_PTX::get_instruction_set_for_arch(_params.version, get_instruction_set_ptx_map());
    if (instruction_set_ptx == nullptr) {
      PV_WARN_M("No suitable PTX instruction set found for arch '%s'", _params.version.c_str());
      return PV_FAILED_NOT_IMPLEMENTED;
    }
    parse_failure = {};
    __body_walker walker(*this, *instruction_set_ptx);
    return walker.run(length > 0 ? std::string_view(reinterpret_cast<const char*>(text), length) : std::string_view());
  });
}
