// pivane cfg [--json] [--kernel NAME] FILE.cubin
//
// Builds each kernel's control-flow graph, dominators and register liveness through the
// library, as the host does before instrumenting, and prints per block its pc range, edges,
// immediate dominator and live-in / live-out registers. With --json it prints one JSON array of
// the library's CFG exports, each block with its "idom" and "dominators" ids added. A kernel
// whose graph cannot be built is named on standard error and the exit status is 1.

#include <cstdio>
#include <string>
#include <vector>

#include "allocator/heap.h"
#include "arguments.h"
#include "binary_input.h"
#include "commands.h"
#include "common/kernel/basic_block.h"
#include "common/kernel/kernel_def.h"
#include "cubin_input.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "input_file.h"
#include "json_text.h"
#include "library.h"

namespace pivane {

namespace {

std::string registers_text(const PVBasicBlock::register_sets_t& sets) {
  std::string text;
  for (const auto& [reg_class, registers] : sets) {
    const pv_sass_register_class_t* known = pv_sass_register_class(reg_class);
    const char* prefix = known != nullptr ? known->prefix : "";
    text += " " + reg_class + ":";
    for (uint64_t id : registers) text += " " + std::string(prefix) + std::to_string(id);
  }
  return text.empty() ? " -" : text;
}

void print_blocks(const library_t& library, const std::string& name, const std::vector<PVBasicBlock*>& blocks) {
  printf("kernel %s  (%zu blocks)\n", library.terminal_text(name).c_str(), blocks.size());
  for (const PVBasicBlock* block : blocks) {
    std::string idom = block->idom != nullptr ? std::to_string(block->idom->id) : "-";
    printf("  block %lu  [0x%04lx, 0x%04lx]  idom %s\n", static_cast<unsigned long>(block->id),
           static_cast<unsigned long>(block->base_pc), static_cast<unsigned long>(block->end_pc), idom.c_str());
    std::string successors;
    for (const PVBasicBlock* successor : block->list_successors) successors += " " + std::to_string(successor->id);
    printf("    successors:%s\n", successors.empty() ? " -" : successors.c_str());
    printf("    live-in: %s\n", registers_text(block->map_registers_in).c_str() + 1);
    printf("    live-out:%s\n", registers_text(block->map_registers_out).c_str());
  }
}

}  // namespace

int run_cfg(const std::vector<std::string>& args) {
  bool json_output = false;
  std::string kernel_name;
  std::vector<std::string> files;
  const auto option = [&](const std::string& arg, argument_reader_t& reader) {
    if (arg == "--json") return json_output = true;
    return arg == "--kernel" && reader.value(kernel_name);
  };
  if (!read_arguments(args, "cfg", 1, option, files)) return 2;
  input_file_t input;
  if (const int status = input.open(files[0]); status != 0) return status;
  library_t library;
  if (!load_library(library)) {
    return 1;
  }
  if (!check_gpu_code(library, input)) return 1;
  prepare_heap_for_analyses();
  cubin_input_t cubin;
  cubin.skip_line_tables = true;
  if (!open_cubin(library, input, cubin)) {
    return 1;
  }
  // The kernel asked for, or every kernel (the image's list, not a copy of it).
  std::vector<std::string> asked;
  if (!kernel_name.empty()) {
    PVKernelDef* def = cubin.decode_asked(kernel_name);
    if (def == nullptr) return 1;
    asked = {def->mangled_prototype};
  }
  const std::vector<std::string>& selected = kernel_name.empty() ? cubin.kernel_names() : asked;
  // One kernel at a time: decoded, analysed, printed, released.
  json_array_printer_t exports(library);
  for (const std::string& name : selected) {
    PVKernelDef* def = cubin.decode(name);
    if (def == nullptr) continue;
    if (def->parse_cfg() != PV_SUCCESS || def->parse_dominator() != PV_SUCCESS ||
        def->parse_register_liveness() != PV_SUCCESS) {
      fprintf(stderr, "pivane: %s: kernel %s: the graph or its liveness cannot be built (see the report above)\n",
              files[0].c_str(), library.terminal_text(name).c_str());
      cubin.status = 1;
    } else if (!json_output) {
      std::vector<PVBasicBlock*> blocks;
      def->get_all_basic_blocks(blocks);
      print_blocks(library, name, blocks);
    } else if (exports.add_cfg(def) != PV_SUCCESS) {
      fprintf(stderr, "pivane: %s: kernel %s: the graph cannot be written (see the report above)\n", files[0].c_str(),
              library.terminal_text(name).c_str());
      cubin.status = 1;
    }
    cubin.finish(def, &name == &selected.back());
  }
  if (json_output) exports.finish();
  return cubin.status;
}

}  // namespace pivane
