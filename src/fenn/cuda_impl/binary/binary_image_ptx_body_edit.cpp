// Edits of a kernel's body in the PTX text: register declarations, inserted and deleted
// instructions. The text is changed as a list of lines; the kernel definition's tables are
// moved after the new text is in place, so text and definition agree after every edit,
// successful or not.

#include <algorithm>
#include <charconv>
#include <memory>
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

// One ';'-ended statement of a stretch of body text.
struct statement_span_t {
  size_t start = 0;  // its first non-blank character
  size_t end = 0;    // one past its ';'
  bool instruction = false;
};

// The statements of a stretch of body text whose comments are blanked, split the way the
// kernel definition splits a body; whether a statement is an instruction follows the same rule.
std::vector<statement_span_t> statements_of(const std::string& blanked) {
  std::vector<statement_span_t> out;
  size_t piece_start = 0;
  int64_t braces = 0;
  for (size_t i = 0; i < blanked.size(); ++i) {
    const char c = blanked[i];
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
    } else if (braces <= 0 && c == ';') {
      size_t first = blanked.find_first_not_of(" \t\r\n", piece_start);
      if (first != std::string::npos && first < i) {
        std::string_view stmt(blanked.data() + first, i - first);
        out.push_back({first, i + 1, pv_ptx_statement_is_instruction(stmt)});
      }
      piece_start = i + 1;
    }
  }
  return out;
}

// Whether code, set between two statements of a body, leaves the text after it read as before:
// every comment it opens closes, its braces pair up among themselves, and no statement is left
// open (its code ends with a ';', a '}' or a label). An open comment or statement would take in
// the statements after it, and a lone brace would move the end of a block or of the kernel.
// The comments are those the body parse blanks.
bool stands_as_whole_statements(const std::string& code) {
  std::string blanked = code;
  PVInstructionSet_PTX::blank_comments(blanked);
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
      PVUtilRegexMatch declaration;
      if (!isa->regex_reg_declaration.search(line, &declaration)) {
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
      std::string rewritten = ".reg";
      if (!vec.empty()) rewritten += " " + vec;
      rewritten += " " + type + " ";
      for (size_t i = 0; i < pieces.size(); ++i) rewritten += (i == 0 ? "" : ", ") + pieces[i];
      rewritten += ";" + line.substr(declaration.position(0) + declaration.length(0));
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
    const uint64_t a = line_number <= entries->size() ? (*entries)[line_number - 1].first : entries->back().first + 1;
    std::string declaration = "\t.reg";
    if (!vec.empty()) declaration += " " + vec;
    declaration += " " + type + " " + reg_name;
    if (num != 1) declaration += "<" + std::to_string(num) + ">";
    declaration += ";";
    text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(a - 1, text.lines.size())),
                      declaration);
    retval = __commit_text(join_text(text));
    if (retval != PV_SUCCESS) {
      PV_WARN("failed to build kernel line info mapping: error(%s)", pv_retval_str(retval));
      return retval;
    }

    shift_scope_regs_for_insert(kernel_def->list_scope_regs, line_number, 1);
    kernel_def->apply_insert_mapping_line(line_number, 1);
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
    const uint64_t anchor = before ? first - 1 : last;
    const uint64_t first_inserted = anchor + 1;
    const uint64_t a = anchor < entries->size() ? (*entries)[anchor].first : entries->back().first + 1;
    text_lines_t text = split_text(__text());
    const size_t at = static_cast<size_t>(std::min<uint64_t>(a - 1, text.lines.size()));

    // Labels of the instruction that stand on its own first line ("$L1: add ...") move onto the
    // first inserted line, so that branches to them run the inserted code, as they do for
    // labels on the lines above.
    if (before && at < text.lines.size()) {
      std::string blanked = text.lines[at];
      PVInstructionSet_PTX::blank_comments(blanked);
      size_t label_end = 0;
      for (const auto& [label, target] : kernel_def->map_label_to_pc) {
        if (target != pc) continue;
        size_t found = blanked.find(label + ":");
        if (found != std::string::npos && trim(blanked.substr(label_end, found - label_end)).empty()) {
          label_end = found + label.size() + 1;
        }
      }
      if (label_end != 0) {
        code_lines.front() = text.lines[at].substr(0, label_end) + " " + code_lines.front();
        text.lines[at].replace(0, label_end, std::string(label_end, ' '));
      }
    }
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
    kernel_def->list_instructions.insert(kernel_def->list_instructions.begin() + static_cast<std::ptrdiff_t>(position),
                                         fragment->list_instructions.begin(), fragment->list_instructions.end());
    shift_scope_regs_for_insert(kernel_def->list_scope_regs, first_inserted, code_lines.size());
    kernel_def->apply_insert_mapping_pc_and_line(*fragment, position, first_inserted, code_lines.size());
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
    // The statement's lines hold it whole and may hold other statements or labels on its first
    // and last line. Only its own characters go; a line left without code goes with them.
    const uint64_t first_abs = (*entries)[lines.front() - 1].first;
    const uint64_t last_abs = (*entries)[lines.back() - 1].first;
    std::string region;
    for (uint64_t a = first_abs; a <= last_abs; ++a) region += text.lines[a - 1] + "\n";
    std::string blanked = region;
    PVInstructionSet_PTX::blank_comments(blanked);
    // Instructions before this one that end on its first line come first in the region.
    uint64_t ordinal = 0;
    for (const auto& [k, k_lines] : kernel_def->map_pc_to_lines) {
      if (k < pc && !k_lines.empty() && *std::max_element(k_lines.begin(), k_lines.end()) == lines.front()) ++ordinal;
    }
    std::vector<statement_span_t> statements = statements_of(blanked);
    const statement_span_t* own = nullptr;
    for (const statement_span_t& statement : statements) {
      if (statement.instruction && ordinal-- == 0) {
        own = &statement;
        break;
      }
    }
    std::vector<uint64_t> removed_local;
    std::vector<std::string> kept_lines;
    if (own != nullptr && std::count(blanked.begin(), blanked.begin() + static_cast<std::ptrdiff_t>(own->start), '\n') ==
                              0 &&
        std::count(blanked.begin() + static_cast<std::ptrdiff_t>(own->end), blanked.end(), '\n') == 1) {
      // The statement's line ends stay, so that each of its lines is weighed, and counted, as one.
      blank_keeping_lines(region, own->start, own->end);
      blank_keeping_lines(blanked, own->start, own->end);
      std::vector<std::string> region_lines;
      std::vector<std::string> blanked_lines;
      PVUtilString::split_lines(region, region_lines, false);
      PVUtilString::split_lines(blanked, blanked_lines, false);
      for (size_t i = 0; i < region_lines.size(); ++i) {
        if (trim(blanked_lines[i]).empty()) {
          removed_local.push_back(lines.front() + i);
        } else {
          kept_lines.push_back(region_lines[i]);
        }
      }
    } else {
      // Not found in the text as the definition describes it: the statement's lines go whole.
      removed_local = lines;
    }
    text.lines.erase(text.lines.begin() + static_cast<std::ptrdiff_t>(first_abs - 1),
                     text.lines.begin() + static_cast<std::ptrdiff_t>(last_abs));
    text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(first_abs - 1), kept_lines.begin(),
                      kept_lines.end());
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
