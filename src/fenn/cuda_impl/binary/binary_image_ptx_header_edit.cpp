// Edits of a kernel's header in the PTX text: performance directives between the parameter
// list and the body, and new parameters. The body's line numbers do not move, so the kernel
// definitions stay valid.

#include <algorithm>
#include <set>
#include <string_view>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/util/regex.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/binary/binary_image_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"

namespace {

// Built once on first call and kept for the life of the program, so the returned reference stays
// valid. Membership here fixes the value count at exactly one, and the names are also pasted into
// a regex, so an entry must contain no pattern characters.
const std::set<std::string>& single_value_directives() {
  static const std::set<std::string> names = {"maxnreg", "minnctapersm"};
  return names;
}

// These take one to three values. A name must sit in only one of the two sets, since a name in
// both would have to satisfy both count rules.
const std::set<std::string>& multi_value_directives() {
  static const std::set<std::string> names = {"maxntid", "reqntid"};
  return names;
}

// A PTX identifier that the parameter reader reads back: a letter followed by letters, digits,
// '_' and '$', or '_' or '$' followed by at least one of them. Nothing else can reach the text.
bool is_parameter_identifier(const std::string& name) {
  auto follows = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  };
  // Must come before the read of name[0], which would otherwise be the terminator of an empty
  // string.
  if (name.empty()) return false;
  const char first = name[0];
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  // A lone "_" or "$" fails here while "$a" passes; "1x" fails because a digit is neither a letter
  // nor one of the two marks.
  if (!letter && !((first == '_' || first == '$') && name.size() > 1)) return false;
  for (char c : name) {
    if (!follows(c)) return false;
  }
  return true;
}

}  // namespace

// Finds the first span whose name equals kernel_name and hands it out. The offsets in the span
// index the current text, so they are good only until the next __commit_text; callers fetch the
// span just before copying the text they edit. The action string serves only the warnings.
pv_retval_t PVBinaryImage_CUDAPTX::__find_kernel(const std::string& kernel_name, const char* action,
                                                 __kernel_span_t& out) const {
  std::vector<__kernel_span_t> spans;
  auto found = spans.end();
  if (__scan_kernels(spans)) {
    found = std::find_if(spans.begin(), spans.end(),
                         [&](const __kernel_span_t& span) { return span.name == kernel_name; });
  }
  if (found == spans.end()) {
    PV_WARN("kernel not found for %s: kernel_name(%s)", action, kernel_name.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  // An entry without a body has no brace to bound the header, and both editors rely on open_brace
  // or on a complete header, so it is refused here. The caller's out is written only on success.
  if (found->open_brace == std::string_view::npos) {
    PV_WARN("kernel %s: cannot find opening '{' for %s", kernel_name.c_str(), action);
    return PV_FAILED_INVALID_INPUT;
  }
  out = std::move(*found);
  return PV_SUCCESS;
}

// Installs a whole new module text and rebuilds the line map for it, or leaves the image with its
// previous text. Callers edit a copy and pass it here, so a failed edit never stays in the image.
pv_retval_t PVBinaryImage_CUDAPTX::__commit_text(std::string text) {
  std::vector<uint8_t> old_binary(text.begin(), text.end());
  // After the swap old_binary really holds the old bytes, kept until the map is known to build.
  old_binary.swap(_binary);
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, this->__build_kernel_line_map())) {
    _binary.swap(old_binary);
    // The failed build concerned the new text, so the map is built again for the restored one. A
    // second failure is only logged: the caller gets the first error, the one its edit caused.
    pv_retval_t restored = PV_SUCCESS;
    if (PV_CALL_FAILED(restored, this->__build_kernel_line_map())) {
      PV_WARN("failed to rebuild kernel line map of the restored text: error(%s)", pv_retval_str(restored));
    }
  }
  return retval;
}

// Replaces the directive in the kernel's header if it is there, otherwise adds it just ahead of
// the body. All checks on name and values run before the text is touched.
pv_retval_t PVBinaryImage_CUDAPTX::set_kernel_directive(std::string kernel_name, std::string directive,
                                                        std::vector<uint32_t> values) {
  return pv_guarded_call(this, "setting a directive of a PTX kernel", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    // The leading dot is optional: ".maxntid" and "maxntid" both become "maxntid", the form the
    // sets hold.
    const std::string name = !directive.empty() && directive[0] == '.' ? directive.substr(1) : directive;
    const bool single = single_value_directives().count(name) != 0;
    const bool multi = multi_value_directives().count(name) != 0;
    if (!single && !multi) {
      PV_WARN("unsupported directive: .%s", name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    if (values.empty()) {
      PV_WARN("values must not be empty for directive .%s", name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    if (multi && values.size() > 3) {
      PV_WARN("directive .%s expects 1-3 values, got %zu", name.c_str(), values.size());
      return PV_FAILED_INVALID_INPUT;
    }
    if (single && values.size() != 1) {
      PV_WARN("directive .%s expects exactly 1 value, got %zu", name.c_str(), values.size());
      return PV_FAILED_INVALID_INPUT;
    }
    pv_retval_t retval = PV_SUCCESS;
    if (PV_CALL_FAILED(retval, this->parse())) {
      PV_WARN("failed to parse ptx before set_kernel_directive: error(%s)", pv_retval_str(retval));
      return retval;
    }

    // For reqntid with values 8, 4, 1 this yields ".reqntid 8, 4, 1 ". The trailing space keeps
    // the text apart from whatever follows a replaced directive.
    std::string directive_text = "." + name + " ";
    for (size_t i = 0; i < values.size(); ++i) {
      directive_text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    }

    __kernel_span_t span;
    retval = __find_kernel(kernel_name, "set_kernel_directive", span);
    if (retval != PV_SUCCESS) return retval;
    std::string text(__text());
    // The search begins after the parameter list, so nothing inside the list can match. A kernel
    // without a list has no closing parenthesis, and the search then begins at the entry itself.
    const size_t region_start = span.close_paren != std::string::npos ? span.close_paren + 1 : span.entry_pos;

    // The name comes from the fixed sets above, so it is safe to place in the pattern.
    PVUtilRegex existing;
    std::string error;
    // The pattern takes in the whole comma-separated value list, so replacing ".maxntid 128, 1, 1"
    // by ".maxntid 64 " leaves no old values behind.
    if (PVUtilRegex::compile("\\." + name + "\\s+[0-9]+(?:\\s*,\\s*[0-9]+)*", existing, error) != PV_SUCCESS) {
      PV_FATAL("failed to compile the directive pattern: %s", error.c_str());
    }
    // A directive in a comment between the list and the body is none: the search reads the
    // region with its comments blanked, and the places it finds are the text's.
    PVUtilRegexMatch match;
    std::string region = text.substr(region_start, span.open_brace - region_start);
    PVInstructionSet_PTX::blank_comments_and_strings(region);
    if (existing.search(region, &match)) {
      // A match position counts from region_start, not from the start of the module. It fits the
      // unblanked text only because blanking keeps every character's offset.
      text.replace(region_start + match.position(0), match.length(0), directive_text);
    } else {
      // Inserting at the brace's offset pushes the brace to the line after the directive, giving
      // "\n.maxnreg 32 \n{".
      text.insert(span.open_brace, "\n" + directive_text + "\n");
    }
    pv_retval_t retval_map = __commit_text(std::move(text));
    if (retval_map != PV_SUCCESS) {
      PV_WARN("failed to build kernel line map after set_kernel_directive: error(%s)", pv_retval_str(retval_map));
    }
    return retval_map;
  });
}

// Appends one parameter to the text and then to the kernel definition's list_params. The order
// matters: everything is validated first, the text is committed next, and the record changes only
// once the commit has succeeded, so the two agree after a failure too.
pv_retval_t PVBinaryImage_CUDAPTX::add_argument(std::string kernel_name, std::string arg_type, std::string arg_name,
                                                bool is_ptr, std::string address_space, uint64_t align,
                                                uint64_t array_size) {
  return pv_guarded_call(this, "adding an argument to a PTX kernel", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    if (arg_type.empty()) {
      PV_WARN("arg_type is empty: kernel(%s)", kernel_name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    if (arg_name.empty()) {
      PV_WARN("arg_name is empty: kernel(%s)", kernel_name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    // The name is written into the module as it stands, so only an identifier may pass.
    if (!is_parameter_identifier(arg_name)) {
      PV_WARN("arg_name is not a PTX identifier: kernel(%s), arg_name(%s)", kernel_name.c_str(), arg_name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    // The record keeps both in 32 bits; a larger value would make text and record disagree.
    if (align > UINT32_MAX || array_size > UINT32_MAX) {
      PV_WARN("argument alignment or array size beyond 32 bits: kernel(%s), align(%lu), array_size(%lu)",
              kernel_name.c_str(), static_cast<unsigned long>(align), static_cast<unsigned long>(array_size));
      return PV_FAILED_INVALID_INPUT;
    }
    pv_retval_t retval = PV_SUCCESS;
    if (PV_CALL_FAILED(retval, this->parse())) {
      PV_WARN("failed to parse ptx before add_argument: error(%s)", pv_retval_str(retval));
      return retval;
    }
    PVKernelDef* kernel_def_base = nullptr;
    // This definition is used again after the commit to record the new parameter, so __commit_text
    // must not free or replace it.
    if ((retval = __kerneldef_by_name(kernel_name, kernel_def_base)) != PV_SUCCESS) {
      PV_CHECK_RETVAL(retval, "this->get_kerneldef_by_name(kernel_name, kernel_def_base)");
      PV_WARN("failed to get kernel definition: kernel_name(%s)", kernel_name.c_str());
      return retval;
    }
    auto* kernel_def = dynamic_cast<PVKernelDef_CUDA_PTX*>(kernel_def_base);
    PVInstructionSet_PTX* instruction_set = PVInstructionSet_PTX::get_instruction_set_for_arch(
        kernel_def->params().version, PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map());
    if (instruction_set == nullptr) {
      PV_WARN_M("no suitable PTX instruction set found for arch '%s'", kernel_def->params().version.c_str());
      return PV_FAILED_NOT_IMPLEMENTED;
    }
    // The index is valid because an empty arg_type was refused above. "u32" becomes ".u32", and
    // the lookup in the instruction set's type table then keeps unknown text out of the module.
    const std::string type = arg_type[0] == '.' ? arg_type : "." + arg_type;
    if (instruction_set->map_ptx_type_to_llvm_reg_type.count(type) == 0) {
      PV_WARN("invalid PTX type: %s", type.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    // An empty result means no address space is written. Otherwise the dot is optional, so
    // "global" and ".global" are the same.
    std::string space = PVUtilString::normalize_trim(address_space);
    if (!space.empty()) {
      if (space[0] != '.') space = "." + space;
      if (space != ".const" && space != ".global" && space != ".local" && space != ".shared") {
        PV_WARN("invalid address space: %s", space.c_str());
        return PV_FAILED_INVALID_INPUT;
      }
    }
    // This check sees parameters added by earlier calls because each successful call appends to
    // list_params below.
    for (const pv_kernel_ptx_param& param : kernel_def->list_params) {
      if (param.name == arg_name) {
        PV_WARN("argument name already used: kernel(%s), arg_name(%s)", kernel_name.c_str(), arg_name.c_str());
        return PV_FAILED_INVALID_INPUT;
      }
    }

    // Zero for align or array_size means the part is left out. With align 4, type ".b8", name
    // "blob" and array_size 16 the text is ".param .align 4 .b8 blob[16]".
    std::string param_text = ".param";
    if (align != 0) param_text += " .align " + std::to_string(align);
    param_text += " " + type;
    if (is_ptr) param_text += " .ptr";
    if (!space.empty()) param_text += " " + space;
    param_text += " " + arg_name;
    if (array_size != 0) param_text += "[" + std::to_string(array_size) + "]";

    __kernel_span_t span;
    retval = __find_kernel(kernel_name, "add_argument", span);
    if (retval != PV_SUCCESS) return retval;
    if (span.open_paren == std::string::npos) {
      PV_WARN("kernel %s: cannot find parameter list", kernel_name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    std::string text(__text());
    const size_t open = span.open_paren;
    const size_t close = span.close_paren;
    // The list's comments are no parameters: the comma goes right after the last parameter's
    // code, ahead of any comment that follows it.
    std::string list = text.substr(open + 1, close - open - 1);
    PVInstructionSet_PTX::blank_comments_and_strings(list);
    // An offset within the list, which starts at open + 1. No position found means the list holds
    // only blanks or comments, so no comma is needed.
    const size_t last = list.find_last_not_of(" \t\r\n");
    // Steps back over the indentation and one newline before the closing parenthesis, never past
    // the opening one, so the new parameter does not follow an empty line.
    size_t end = close;
    while (end > open + 1 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (end > open + 1 && text[end - 1] == '\n') --end;
    if (last == std::string::npos) {
      text.insert(close, "\n    " + param_text + "\n");
    } else {
      // The later position is edited first, so the comma's offset still holds. A list "(\n
      // .param .u64 a\n)" becomes "(\n    .param .u64 a,\n    .param .u32 n\n)".
      text.replace(end, close - end, "\n    " + param_text + "\n");
      text.insert(open + 1 + last + 1, ",");
    }
    retval = __commit_text(std::move(text));
    if (retval != PV_SUCCESS) {
      PV_WARN("failed to build kernel line map after add_argument: error(%s)", pv_retval_str(retval));
      return retval;
    }

    pv_kernel_ptx_param param;
    param.type = type;
    param.name = arg_name;
    param.array_size = static_cast<uint32_t>(array_size);
    // An unspecified alignment is recorded as 1, though the text then carries no .align. The
    // narrowing casts lose nothing, as larger values were refused at the start.
    param.align = align == 0 ? 1 : static_cast<uint32_t>(align);
    kernel_def->list_params.push_back(std::move(param));
    return PV_SUCCESS;
  });
}
