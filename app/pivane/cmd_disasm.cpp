// pivane disasm [--json] [--arch ARCH,...] [--progress] FILE
//
// Opens a cubin, a fat binary, or a program or library with fat binaries through the library's
// images, as the host would, and prints every kernel of the selected cubins with its decoded
// instructions and their pcs, or with --json one JSON array of kernels whose instructions carry
// their "pc". Cubins inside fat binaries are named by fat binary and entry ("fatbin", "entry" in
// JSON); --arch chooses their architectures (by default those with a shipped instruction set,
// 90 and 90a). A kernel that the library could not decode, or a damaged entry, is named on
// standard error; the rest is still listed, and the exit status is 1.

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "binary_input.h"
#include "commands.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "cubin_input.h"
#include "library.h"

namespace pivane {

namespace {

// "sm_90a,80" -> {"90a", "80"}; false on an empty item.
bool read_archs(const std::string& text, std::set<std::string>& archs) {
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    std::string arch = text.substr(begin, end - begin);
    if (arch.rfind("sm_", 0) == 0) arch = arch.substr(3);
    if (arch.empty()) return false;
    archs.insert(arch);
    begin = end + 1;
  }
  return true;
}

}  // namespace

int run_disasm(const std::vector<std::string>& args) {
  cubin_walk_options_t options;
  options.progress = isatty(STDERR_FILENO) != 0;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--arch" && i + 1 < args.size()) {
      if (!read_archs(args[++i], options.archs)) {
        fprintf(stderr, "pivane: --arch takes architectures such as 90a or sm_80, separated by commas\n");
        return 2;
      }
    } else if (args[i] == "--progress") {
      options.progress = true;
    } else {
      rest.push_back(args[i]);
    }
  }
  if (options.archs.empty()) options.archs = {"90", "90a"};
  bool json_output = false;
  std::string path;
  if (!read_file_arguments(rest, "disasm", json_output, path)) {
    return 2;
  }
  if (json_output) options.progress = false;
  library_t library;
  if (!load_library(library)) {
    return 1;
  }
  nlohmann::json exports = nlohmann::json::array();
  const int status = for_each_cubin(library, path, options, [&](const cubin_source_t& source, cubin_input_t& cubin) {
    if (!source.decoded) {
      fprintf(json_output ? stderr : stdout, "# fat binary %ld, entry %u (sm_%s): no instruction set, not decoded\n",
              static_cast<long>(source.fatbin), source.entry, source.arch.c_str());
      return;
    }
    if (!json_output && source.fatbin >= 0) {
      printf("# fat binary %ld, entry %u (sm_%s)\n", static_cast<long>(source.fatbin), source.entry,
             source.arch.c_str());
    }
    for (const auto& [name, def] : cubin.kernels) {
      nlohmann::json instructions = nlohmann::json::array();
      if (!json_output) {
        printf(".text.%s  (sm_%s, %zu instructions)\n", name.c_str(), source.arch.c_str(),
               def->list_instructions.size());
      }
      for (const auto& [pc, instruction] : def->map_pc_instruction) {
        if (json_output) {
          nlohmann::json object = instruction->serialize();
          object["pc"] = pc;
          instructions.push_back(std::move(object));
        } else {
          std::string text = instruction->str(true, true);
          if (!text.empty() && text.back() == '\n') text.pop_back();
          printf("  /*%04lx*/  %s\n", static_cast<unsigned long>(pc), text.c_str());
        }
      }
      if (json_output) {
        nlohmann::json kernel = {{"kernel", name}, {"arch", source.arch}, {"instructions", std::move(instructions)}};
        if (source.fatbin >= 0) {
          kernel["fatbin"] = source.fatbin;
          kernel["entry"] = source.entry;
        }
        exports.push_back(std::move(kernel));
      }
    }
  });
  if (json_output) {
    printf("%s\n", json_text(std::move(exports)).c_str());
  }
  return status;
}

}  // namespace pivane
