// pivane export [--kernel NAME] [--content KIND[,KIND...]] FILE.cubin DIR
//
// Writes the library's parse-result exports of a cubin's kernels (all, or the one named) into
// an existing folder: KIND is one of liveness, reg_op_trace, instructions, cfg, debug_info;
// without --content all of them. The exit status is 1 when the library reports a failure; a
// kernel whose graph cannot be built (or is incomplete) gets no file.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "allocator/heap.h"
#include "arguments.h"
#include "binary_input.h"
#include "commands.h"
#include "common/kernel/kernel_def.h"
#include "cubin_input.h"
#include "input_file.h"
#include "library.h"

namespace pivane {

namespace {

const std::map<std::string, pv_cuda_cubin_parse_content_t>& content_names() {
  static const std::map<std::string, pv_cuda_cubin_parse_content_t> names = {
      {"liveness", kPvCudaCubinParseContent_RegisterLiveness},
      {"reg_op_trace", kPvCudaCubinParseContent_RegisterOpTrace},
      {"instructions", kPvCudaCubinParseContent_Instructions},
      {"cfg", kPvCudaCubinParseContent_CFG},
      {"debug_info", kPvCudaCubinParseContent_DebugInfo},
  };
  return names;
}

// The kinds of a comma-separated list; false for an unknown name.
bool read_contents(const std::string& list, std::vector<pv_cuda_cubin_parse_content_t>& contents) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    auto found = content_names().find(list.substr(start, end - start));
    if (found == content_names().end()) return false;
    contents.push_back(found->second);
    start = end + 1;
  }
  return true;
}

}  // namespace

int run_export(const std::vector<std::string>& args) {
  std::string kernel_name = "*";
  std::vector<pv_cuda_cubin_parse_content_t> contents;
  std::vector<std::string> positional;
  const auto option = [&](const std::string& arg, argument_reader_t& reader) {
    std::string list;
    if (arg == "--kernel") return reader.value(kernel_name);
    return arg == "--content" && reader.value(list) && read_contents(list, contents);
  };
  if (!read_arguments(args, "export", 2, option, positional)) {
    fprintf(stderr, "  KIND: liveness, reg_op_trace, instructions, cfg, debug_info\n");
    return 2;
  }
  // An empty name is no folder: it is refused, not taken for the current folder nor the root.
  if (positional[1].empty()) {
    fprintf(stderr, "pivane export: the folder name is empty\n");
    print_usage("export");
    return 2;
  }
  input_file_t input;
  if (const int status = input.open(positional[0]); status != 0) return status;
  if (contents.empty()) {
    for (const auto& [name, content] : content_names()) contents.push_back(content);
  }
  library_t library;
  if (!load_library(library)) {
    return 1;
  }
  if (!check_gpu_code(library, input)) return 1;
  prepare_heap_for_analyses();
  cubin_input_t cubin;
  cubin.skip_line_tables =
      std::find(contents.begin(), contents.end(), kPvCudaCubinParseContent_DebugInfo) == contents.end();
  if (!open_cubin(library, input, cubin)) {
    return 1;
  }
  // The CFG export needs a graph: built (with its dominators) for each kernel exported.
  bool wants_graph = false;
  bool wants_liveness = false;
  for (pv_cuda_cubin_parse_content_t content : contents) {
    wants_graph |= content == kPvCudaCubinParseContent_CFG || content == kPvCudaCubinParseContent_RegisterLiveness;
    wants_liveness |= content == kPvCudaCubinParseContent_RegisterLiveness;
  }
  // The kernel asked for, or every kernel (the image's list, not a copy of it).
  std::vector<std::string> asked;
  if (kernel_name != "*") {
    PVKernelDef* def = cubin.decode_asked(kernel_name);
    if (def == nullptr) return 1;
    asked = {def->mangled_prototype};
  }
  const std::vector<std::string>& selected = kernel_name == "*" ? cubin.kernel_names() : asked;
  // One kernel at a time: decoded, analysed, exported, released.
  bool complete = true;
  for (const std::string& name : selected) {
    PVKernelDef* def = cubin.decode(name);
    if (def == nullptr) continue;
    // A kernel whose analyses fail gets no files: a graph that misses edges would read as a
    // whole one.
    if (wants_graph && (def->parse_cfg() != PV_SUCCESS || def->parse_dominator() != PV_SUCCESS ||
                        (wants_liveness && def->parse_register_liveness() != PV_SUCCESS))) {
      fprintf(stderr, "pivane: %s: kernel %s: the graph cannot be built (see the report above), nothing is written "
              "for it\n",
              positional[0].c_str(), library.terminal_text(name).c_str());
      cubin.status = 1;
      cubin.finish(def, &name == &selected.back());
      continue;
    }
    const pv_retval_t retval = cubin.image->export_parse_result({name}, contents, positional[1]);
    cubin.finish(def, &name == &selected.back());
    if (retval != PV_SUCCESS) {
      complete = false;
      // The kernel was just found: 5 says a file could not be written, which ends the export.
      // Another code is a kernel's analysis that failed, and the other kernels go on.
      if (retval == PV_FAILED_NOT_EXIST) break;
    }
  }
  if (!complete) {
    fprintf(stderr, "pivane: the export into %s did not complete (see the report above)\n", positional[1].c_str());
    return 1;
  }
  return cubin.status;
}

}  // namespace pivane
