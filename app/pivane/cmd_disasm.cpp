// pivane disasm [--json] FILE.cubin
//
// Opens a cubin through the library's cubin image, as the host would, and prints every kernel
// with its decoded instructions and their pcs, or with --json one JSON array of kernels whose
// instructions carry their "pc". A kernel that the library could not decode is named on
// standard error (after the library's own report of the word that stopped it); the other
// kernels are still listed, and the exit status is 1.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "common/binary/binary_image.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "cubin_input.h"
#include "library.h"

namespace pivane {

int run_disasm(const std::vector<std::string>& args) {
  bool json_output = false;
  std::string path;
  if (!read_file_arguments(args, "disasm", json_output, path)) {
    return 2;
  }
  library_t library;
  if (!load_library(library)) {
    return 1;
  }
  cubin_input_t cubin;
  if (!open_cubin(library, path, cubin)) {
    return 1;
  }
  const std::string& arch = cubin.image->params().arch_version;
  nlohmann::json exports = nlohmann::json::array();
  for (const auto& [name, def] : cubin.kernels) {
    nlohmann::json instructions = nlohmann::json::array();
    if (!json_output) {
      printf(".text.%s  (sm_%s, %zu instructions)\n", name.c_str(), arch.c_str(), def->list_instructions.size());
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
      exports.push_back({{"kernel", name}, {"arch", arch}, {"instructions", std::move(instructions)}});
    }
  }
  if (json_output) {
    printf("%s\n", json_text(std::move(exports)).c_str());
  }
  return cubin.status;
}

}  // namespace pivane
