#include "fenn/cuda_impl/binary/binary_image_ptx.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/util/regex.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"

namespace {

struct image_patterns_t {
  PVUtilRegex version;
  PVUtilRegex target;
  PVUtilRegex address_size;
  PVUtilRegex entry;
  PVUtilRegex param;
  bool ok = true;
  std::string error;
};

// The module patterns are constants, compiled once per process.
const image_patterns_t& image_patterns() {
  static const image_patterns_t patterns = [] {
    image_patterns_t p;
    auto compile = [&p](const char* text, PVUtilRegex& out) {
      std::string error;
      if (p.ok && PVUtilRegex::compile(text, out, error) != PV_SUCCESS) {
        p.ok = false;
        p.error = error;
      }
    };
    compile("\\.version\\s+([0-9]+\\.[0-9]+)", p.version);
    compile("\\.target\\s+sm_([0-9]+)([A-Za-z]*)", p.target);
    compile("\\.address_size\\s+([0-9]+)", p.address_size);
    // The name ends where its parameter list, its body or the ';' of a declaration begins:
    // ".entry k{" names k.
    compile("(?:\\.visible\\s+|\\.weak\\s+)?\\.entry\\s+([^\\(\\s{;]+)", p.entry);
    compile("\\.param(?:\\s+\\.align\\s+(\\d+))?\\s+(\\.[a-z0-9]+)(?:\\s+\\.ptr)?(?:\\s+\\.(const|global|local|shared))?"
            "(?:\\s+\\.align\\s+(\\d+))?\\s+([a-zA-Z0-9_$]+)(?:\\[(\\d+)\\])?.*",
            p.param);
    return p;
  }();
  return patterns;
}

// An unsigned decimal number kept in 32 bits; false when it does not fit 64 bits.
bool read_u32(std::string_view digits, uint32_t& value) {
  std::string copy(digits);
  errno = 0;
  unsigned long long number = std::strtoull(copy.c_str(), nullptr, 10);
  if (errno != 0) {
    return false;
  }
  value = static_cast<uint32_t>(number);
  return true;
}

std::string_view trim_view(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The characters \s takes in the module patterns.
bool is_pattern_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool ends_with_at(std::string_view text, size_t end, std::string_view word) {
  return end >= word.size() && text.substr(end - word.size(), word.size()) == word;
}

// Where the search for the next entry directive may start without passing a match that a
// search from offset finds: at the first ".entry" text, or before the ".visible" or ".weak"
// and blanks that lead to it. A match holds ".entry", and its start is that text or the prefix
// right before it, so nothing in front of that place can start one. The expression then
// runs at one place instead of at every '.' of the module (every statement has a few).
size_t entry_search_start(std::string_view text, size_t offset) {
  const size_t entry = text.find(".entry", offset);
  if (entry == std::string_view::npos) return text.size();
  size_t blanks = entry;
  while (blanks > offset && is_pattern_space(text[blanks - 1])) --blanks;
  if (blanks == entry) return entry;
  for (std::string_view prefix : {std::string_view(".visible"), std::string_view(".weak")}) {
    if (ends_with_at(text, blanks, prefix) && blanks - prefix.size() >= offset) return blanks - prefix.size();
  }
  return entry;
}

// The '}' that closes the '{' at open within text, else npos. The walk goes from brace to
// brace: a body is mostly text without braces, which the character search passes many bytes
// at a time.
size_t matching_close_brace(std::string_view text, size_t open) {
  uint64_t depth = 1;
  size_t next_open = text.find('{', open + 1);
  size_t next_close = text.find('}', open + 1);
  while (next_close != std::string_view::npos) {
    if (next_open < next_close) {
      ++depth;
      next_open = text.find('{', next_open + 1);
      continue;
    }
    if (--depth == 0) return next_close;
    next_close = text.find('}', next_close + 1);
  }
  return std::string_view::npos;
}

// Where an entry's header, the text from its name on, stops: at the '{' of its body, or at
// the ';' that makes it a declaration (".extern .entry k(...);"). The ';' that ends an
// entry-scope ".pragma" directive (between the parameter list and the body, after any
// performance directives) ends neither. npos when header holds neither.
size_t header_stop(std::string_view header) {
  size_t directive = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    const char c = header[i];
    if (c == '{') return i;
    if (c == ')') {
      directive = i + 1;
    } else if (c == ';') {
      if (header.substr(directive, i - directive).find(".pragma") == std::string_view::npos) return i;
      directive = i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

PVBinaryImageExt_CUDAPTX::~PVBinaryImageExt_CUDAPTX() = default;

PVBinaryImageExt_CUDAPTX* PVBinaryImageExt_CUDAPTX::create() { return new PVBinaryImage_CUDAPTX(); }

PVBinaryImageExt_CUDAPTX* PVBinaryImageExt_CUDAPTX::get_ext_ptr(PVBinaryImage* image) {
  return dynamic_cast<PVBinaryImage_CUDAPTX*>(image);
}

PVBinaryImage* PVBinaryImageExt_CUDAPTX::get_base_ptr() { return dynamic_cast<PVBinaryImage_CUDAPTX*>(this); }

PVBinaryImage_CUDAPTX::PVBinaryImage_CUDAPTX() = default;

PVBinaryImage_CUDAPTX::~PVBinaryImage_CUDAPTX() { _ledger.let_go_of<PVKernelDef_CUDA_PTX>(_map_kernel_def_ptx); }

void PVBinaryImage_CUDAPTX::forget_kernel_def(const std::string& key) {
  if (_map_kernel_def_ptx.erase(key) != 0) _set_forgotten_kernels.insert(key);
}

PVKernelDef* PVBinaryImage_CUDAPTX::__hand_out(const std::string& key, PVKernelDef_CUDA_PTX* kernel_def) {
  _ledger.hand_out(kernel_def->ledger_entry(), key);
  return kernel_def;
}

pv_retval_t PVBinaryImage_CUDAPTX::__read_header() {
  const image_patterns_t& patterns = image_patterns();
  const std::string_view text = __text();
  PVUtilRegexMatch match;
  if (!patterns.version.search(text, &match)) {
    PV_WARN_M("failed to extract arch version from ptx");
    return PV_FAILED_INVALID_INPUT;
  }
  _params.version = std::string(match.group(1));
  // The pattern takes the SM number of ".target sm_90a" and of the -G form ".target sm_90, debug".
  if (!patterns.target.search(text, &match)) {
    PV_WARN_M("failed to extract arch target from ptx");
    return PV_FAILED_INVALID_INPUT;
  }
  _params.target = std::string(match.group(1));
  uint32_t address_size = 0;
  if (!patterns.address_size.search(text, &match) || !read_u32(match.group(1), address_size)) {
    PV_WARN_M("failed to extract arch address size from ptx");
    return PV_FAILED_INVALID_INPUT;
  }
  _params.address_size = address_size;
  return PV_SUCCESS;
}

bool PVBinaryImage_CUDAPTX::__scan_kernels(std::vector<__kernel_span_t>& out) const {
  out.clear();
  const image_patterns_t& patterns = image_patterns();
  if (!patterns.ok) {
    PV_WARN_M("failed to compile param regex: error(%s)", patterns.error.c_str());
    return false;
  }
  // A copy of the same length and lines, so that its places are the text's.
  std::string code(__text());
  PVInstructionSet_PTX::blank_comments_and_strings(code);
  const std::string_view text = code;
  // Every entry directive first: each kernel's header and body lie before the next one, so
  // that no search for a kernel's places passes it, and the scan stays linear in the text
  // however many entries have no body.
  struct entry_t {
    std::string_view name;
    size_t entry_pos;
    size_t name_end;
  };
  std::vector<entry_t> entries;
  PVUtilRegexMatch match;
  size_t offset = 0;
  while (offset <= text.size() && patterns.entry.search(text, &match, entry_search_start(text, offset))) {
    entries.push_back({match.group(1), match.position(0), match.position(1) + match.length(1)});
    offset = match.position(0) + std::max<size_t>(match.length(0), 1);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const entry_t& entry = entries[i];
    const size_t limit = i + 1 < entries.size() ? entries[i + 1].entry_pos : text.size();
    const std::string_view region = text.substr(0, limit);
    const size_t stop = header_stop(region.substr(entry.name_end));
    // A declaration has no body: the kernel is where it is defined, if anywhere.
    if (stop != std::string_view::npos && region[entry.name_end + stop] == ';') continue;
    __kernel_span_t span;
    span.name = std::string(entry.name);
    span.entry_pos = entry.entry_pos;
    span.open_brace = stop == std::string_view::npos ? stop : entry.name_end + stop;
    span.close_brace = std::string_view::npos;
    span.open_paren = std::string_view::npos;
    span.close_paren = std::string_view::npos;
    if (span.open_brace != std::string_view::npos) {
      const size_t open_paren = region.substr(0, span.open_brace).find('(', entry.name_end);
      if (open_paren < span.open_brace) {
        const size_t close_paren = region.substr(open_paren, span.open_brace - open_paren).rfind(')');
        if (close_paren != std::string_view::npos) {
          span.open_paren = open_paren;
          span.close_paren = open_paren + close_paren;
        }
      }
      span.close_brace = matching_close_brace(region, span.open_brace);
    }
    out.push_back(std::move(span));
  }
  return true;
}

pv_retval_t PVBinaryImage_CUDAPTX::__build_kernel_line_map() {
  _params.list_kernel_prototypes.clear();
  map_kernel_lines.clear();
  std::vector<uint8_t>().swap(_line_map_text);
  _module_read = false;
  _map_span_index.clear();
  std::vector<__kernel_span_t>& spans = _list_spans;
  if (!__scan_kernels(spans)) {
    return PV_FAILED_INVALID_INPUT;
  }
  // A kernel asked for by name is found at once, not by a walk over every kernel: a host asks
  // for each kernel of a module with hundreds of thousands. The first definition of a name is
  // the one read.
  _map_span_index.reserve(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) _map_span_index.emplace(spans[i].name, i);
  const std::string_view text = __text();
  // Line numbers are counted incrementally: opening braces come in text order.
  size_t counted_to = 0;
  uint64_t newlines = 0;
  for (__kernel_span_t& span : spans) {
    _params.list_kernel_prototypes.push_back(span.name);
    if (span.open_brace == std::string_view::npos) {
      PV_WARN("kernel %s: cannot find opening '{' while building line map", span.name.c_str());
      continue;
    }
    if (span.close_brace == std::string_view::npos) {
      PV_WARN("kernel %s: unmatched braces while building line map", span.name.c_str());
      continue;
    }
    if (counted_to < span.open_brace) {
      newlines += static_cast<uint64_t>(std::count(text.begin() + counted_to, text.begin() + span.open_brace, '\n'));
      counted_to = span.open_brace;
    }
    uint64_t line = 1 + newlines;
    span.brace_line = line;
    std::string_view body = text.substr(span.open_brace + 1, span.close_brace - span.open_brace - 1);
    if (body.empty()) {
      continue;
    }
    // The kernel's list is looked up once, not once per line: a large module has a million lines.
    kernel_lines_t& lines = map_kernel_lines[span.name];
    lines.reserve(lines.size() + 1 + static_cast<size_t>(std::count(body.begin(), body.end(), '\n')));
    size_t start = 0;
    while (start < body.size()) {
      size_t end = body.find('\n', start);
      if (end == std::string_view::npos) {
        end = body.size();
      }
      lines.emplace_back(line++, body.substr(start, end - start));
      start = end + 1;
    }
  }
  return PV_SUCCESS;
}

void PVBinaryImage_CUDAPTX::__read_params(const __kernel_span_t& span, PVKernelDef_CUDA_PTX& def) const {
  if (span.open_paren == std::string_view::npos) {
    return;
  }
  const image_patterns_t& patterns = image_patterns();
  // A parameter in a comment is none.
  std::string code(__text().substr(span.open_paren + 1, span.close_paren - span.open_paren - 1));
  PVInstructionSet_PTX::blank_comments_and_strings(code);
  std::string_view list = code;
  // Parameters are separated by commas, whether they stand one per line or several on one.
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) {
      end = list.size();
    }
    std::string_view piece = trim_view(list.substr(start, end - start));
    start = end + 1;
    PVUtilRegexMatch match;
    if (piece.empty() || !patterns.param.search(piece, &match)) {
      continue;
    }
    pv_kernel_ptx_param param;
    param.type = std::string(match.group(2));
    param.name = std::string(match.group(5));
    bool ok = true;
    if (match.matched(6)) {
      ok = read_u32(match.group(6), param.array_size);
    }
    if (match.matched(4)) {
      ok = ok && read_u32(match.group(4), param.align);
    } else if (match.matched(1)) {
      ok = ok && read_u32(match.group(1), param.align);
    }
    if (!ok) {
      PV_WARN_M("kernel %s: number out of range in parameter: %.*s", span.name.c_str(), static_cast<int>(piece.size()),
                piece.data());
      continue;
    }
    def.list_params.push_back(std::move(param));
  }
}

PVKernelDef_CUDA_PTX* PVBinaryImage_CUDAPTX::__make_kernel_def(const __kernel_span_t& span, const char* call_text,
                                                               pv_retval_t& retval) {
  retval = PV_SUCCESS;
  if (span.open_brace == std::string_view::npos) {
    PV_WARN_M("kernel %s: cannot find opening '{'", span.name.c_str());
    return nullptr;
  }
  if (span.close_brace == std::string_view::npos) {
    PV_WARN_M("kernel %s: unmatched braces in PTX", span.name.c_str());
    return nullptr;
  }
  auto kernel_def = std::make_unique<PVKernelDef_CUDA_PTX>();
  kernel_def->params().version = _params.version;
  kernel_def->mangled_prototype = span.name;
  __read_params(span, *kernel_def);
  const std::string_view ptx_body = __text().substr(span.open_brace + 1, span.close_brace - span.open_brace - 1);
  _map_parse_failures.erase(span.name);
  retval = kernel_def->parse_instructions(reinterpret_cast<const uint8_t*>(ptx_body.data()), ptx_body.size());
  if (retval != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, call_text);
    PV_WARN_M("failed to parse instructions for kernel: %s", span.name.c_str());
    if (!kernel_def->parse_failure.statement.empty()) {
      const uint64_t brace_line = span.brace_line;
      _map_parse_failures[span.name] = {brace_line + kernel_def->parse_failure.first_line - 1,
                                        kernel_def->parse_failure.statement, kernel_def->parse_failure.reason};
    }
    return nullptr;
  }
  return kernel_def.release();
}

pv_retval_t PVBinaryImage_CUDAPTX::__read_module() {
  // Read once per text: a host that looks up thousands of kernels by name would otherwise
  // scan the whole module for each one.
  if (_module_read) {
    return PV_SUCCESS;
  }
  if (__read_header() != PV_SUCCESS) {
    return PV_FAILED_INVALID_INPUT;
  }
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, this->__build_kernel_line_map())) {
    PV_WARN("failed to build kernel line map: error(%s)", pv_retval_str(retval));
    return retval;
  }
  __report_repeated_kernels();
  _module_read = true;
  return PV_SUCCESS;
}

void PVBinaryImage_CUDAPTX::__report_repeated_kernels() const {
  const std::string_view text = __text();
  std::set<std::string_view> names;
  // Lines are counted only up to a repeated name, incrementally: the spans come in text order.
  size_t counted_to = 0;
  uint64_t newlines = 0;
  for (const __kernel_span_t& span : _list_spans) {
    if (names.insert(span.name).second) {
      continue;
    }
    newlines += static_cast<uint64_t>(std::count(text.begin() + counted_to, text.begin() + span.entry_pos, '\n'));
    counted_to = span.entry_pos;
    PV_WARN_M("kernel %s: defined again at line %lu; only its first definition is read", span.name.c_str(),
              static_cast<unsigned long>(newlines + 1));
  }
}

template <typename Fill>
pv_retval_t PVBinaryImage_CUDAPTX::__refill(Fill fill) {
  // The base fills an empty vector, so that a failed fill leaves the old text, and with it
  // the line map and the definitions that view it, as they were.
  std::vector<uint8_t> previous;
  previous.swap(_binary);
  const pv_retval_t retval = fill();
  if (retval != PV_SUCCESS) {
    _binary.swap(previous);
    return retval;
  }
  // New text ends what was read from the old: its definitions are let go (a handed-out one stays
  // with its holder, unrecorded), and the next query reads the new text whole.
  _ledger.let_go_of<PVKernelDef_CUDA_PTX>(_map_kernel_def_ptx);
  _set_forgotten_kernels.clear();
  _map_parse_failures.clear();
  _is_parsed = false;
  _module_read = false;
  // The line map stays as it was until the next build, so the text it views stays too.
  if (_line_map_text.empty() && !map_kernel_lines.empty()) {
    _line_map_text.swap(previous);
  }
  return PV_SUCCESS;
}

pv_retval_t PVBinaryImage_CUDAPTX::fill(const void* data, size_t size) {
  return pv_guarded_call(this, "copying a PTX module into the image", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    return __refill([&] { return PVBinaryImage::fill(data, size); });
  });
}

pv_retval_t PVBinaryImage_CUDAPTX::fill(const std::string& path) {
  return pv_guarded_call(this, "reading a PTX file", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    return __refill([&] { return PVBinaryImage::fill(path); });
  });
}

pv_retval_t PVBinaryImage_CUDAPTX::parse() {
  char what[160];
  snprintf(what, sizeof(what), "parsing the kernels of a PTX module of %zu bytes", _binary.size());
  return pv_guarded_call(this, what, [&] {
    const auto held = _ledger.hold();
    return __parse_all();
  });
}

pv_retval_t PVBinaryImage_CUDAPTX::parse(std::string kernel_name, PVKernelDef*& kernel_def) {
  kernel_def = nullptr;
  // What the parse had made for the kernel is freed by the time a failure is reported.
  char what[512];
  snprintf(what, sizeof(what), "parsing kernel %s of a PTX module of %zu bytes", kernel_name.c_str(), _binary.size());
  return pv_guarded_call(this, what, [&] {
    const auto held = _ledger.hold();
    return __parse_one(kernel_name, kernel_def);
  });
}

pv_retval_t PVBinaryImage_CUDAPTX::__parse_all() {
  if (_is_parsed) {
    return PV_SUCCESS;
  }
  pv_retval_t retval = __read_module();
  if (retval != PV_SUCCESS) {
    return retval;
  }
  for (const __kernel_span_t& span : _list_spans) {
    if (_map_kernel_def_ptx.count(span.name) != 0) {
      continue;
    }
    PVKernelDef_CUDA_PTX* kernel_def = __make_kernel_def(
        span,
        "kernel_def->parse_instructions(reinterpret_cast<const uint8_t*>(ptx_body.c_str()), ptx_body.size())",
        retval);
    if (retval != PV_SUCCESS) {
      return retval;
    }
    if (kernel_def != nullptr) {
      _map_kernel_def_ptx[span.name] = kernel_def;
    }
  }
  _is_parsed = true;
  return PV_SUCCESS;
}

pv_retval_t PVBinaryImage_CUDAPTX::__parse_one(const std::string& kernel_name, PVKernelDef*& kernel_def) {
  auto known = _map_kernel_def_ptx.find(kernel_name);
  if (known != _map_kernel_def_ptx.end()) {
    kernel_def = known->second;
    return PV_SUCCESS;
  }
  pv_retval_t retval = __read_module();
  if (retval != PV_SUCCESS) {
    return retval;
  }
  auto found = _map_span_index.find(kernel_name);
  if (found == _map_span_index.end()) {
    PV_WARN_M("kernel definition not found for prototype: %s", kernel_name.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  PVKernelDef_CUDA_PTX* ptx_kernel_def = __make_kernel_def(
      _list_spans[found->second],
      "ptx_kernel_def->parse_instructions(reinterpret_cast<const uint8_t*>(ptx_body.c_str()), ptx_body.size())",
      retval);
  if (ptx_kernel_def == nullptr) {
    return retval != PV_SUCCESS ? retval : PV_FAILED_INVALID_INPUT;
  }
  _map_kernel_def_ptx[kernel_name] = ptx_kernel_def;
  kernel_def = ptx_kernel_def;
  return PV_SUCCESS;
}

pv_retval_t PVBinaryImage_CUDAPTX::get_kerneldef_by_name(std::string kernel_name, PVKernelDef*& kernel_def) {
  return pv_guarded_call(this, "parsing a kernel of the PTX module", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    pv_retval_t retval = __kerneldef_by_name(kernel_name, kernel_def);
    if (retval == PV_SUCCESS) __hand_out(kernel_name, static_cast<PVKernelDef_CUDA_PTX*>(kernel_def));
    return retval;
  });
}

pv_retval_t PVBinaryImage_CUDAPTX::__kerneldef_by_name(const std::string& kernel_name, PVKernelDef*& kernel_def) {
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, this->parse(kernel_name, kernel_def))) {
    PV_WARN("failed to parse ptx: error(%s)", pv_retval_str(retval));
  }
  return retval;
}

std::map<std::string, PVKernelDef*> PVBinaryImage_CUDAPTX::get_map_kernel_def() {
  return pv_guarded_call(this, "parsing the kernels of the PTX module", [&]() -> std::map<std::string, PVKernelDef*> {
    const auto held = _ledger.hold();
    pv_retval_t retval = PV_SUCCESS;
    if (PV_CALL_FAILED(retval, this->parse())) {
      PV_WARN_M("failed to get map of kernel def, failed to do parsing: error(%s)", pv_retval_str(retval));
      return {};
    }
    // The kernels whose definitions their holders deleted are built again from the current text.
    std::set<std::string> forgotten;
    forgotten.swap(_set_forgotten_kernels);
    for (const std::string& name : forgotten) {
      PVKernelDef* rebuilt = nullptr;
      __kerneldef_by_name(name, rebuilt);
    }
    std::map<std::string, PVKernelDef*> handed_out;
    for (const auto& [name, def] : _map_kernel_def_ptx) {
      handed_out.emplace_hint(handed_out.end(), name, __hand_out(name, def));
    }
    return handed_out;
  });
}

pv_retval_t PVBinaryImage_CUDAPTX::get_list_kernel_prototypes(std::vector<std::string>& out) const {
  return pv_guarded_call(this, "listing the kernels of the PTX module", [&]() -> pv_retval_t {
    out.clear();
    std::vector<__kernel_span_t> spans;
    if (!__scan_kernels(spans)) {
      PV_WARN_M("failed to search kernel prototypes: error(%s)", image_patterns().error.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    for (const __kernel_span_t& span : spans) {
      out.push_back(span.name);
    }
    return PV_SUCCESS;
  });
}

PVBinaryImageExt_CUDAPTX* PVBinaryImage_CUDAPTX::clone() const {
  return pv_guarded_call(this, "copying the PTX image", [&]() -> PVBinaryImageExt_CUDAPTX* {
    auto* cloned = new PVBinaryImage_CUDAPTX();
    cloned->_binary = _binary;
    if (_is_parsed) {
      pv_retval_t retval = PV_SUCCESS;
      if (PV_CALL_FAILED(retval, cloned->parse())) {
        PV_WARN_M("failed to clone PTX binary image: failed to parse");
        delete cloned;
        return nullptr;
      }
    }
    return cloned;
  });
}

pv_retval_t PVBinaryImage_CUDAPTX::get_parse_failure(std::string kernel_name, uint64_t& line,
                                                     std::string& statement) const {
  std::string reason;
  return get_parse_failure(std::move(kernel_name), line, statement, reason);
}

pv_retval_t PVBinaryImage_CUDAPTX::get_parse_failure(std::string kernel_name, uint64_t& line, std::string& statement,
                                                     std::string& reason) const {
  auto found = _map_parse_failures.find(kernel_name);
  if (found == _map_parse_failures.end()) {
    return PV_FAILED_NOT_EXIST;
  }
  line = found->second.line;
  statement = found->second.statement;
  reason = found->second.reason;
  return PV_SUCCESS;
}
