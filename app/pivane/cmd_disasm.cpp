// pivane disasm [--json] [--arch ARCH,...] [--progress] FILE
//
// Opens a cubin, a fat binary, or a program or library with fat binaries through the library's
// images, as the host would, and prints every kernel of the selected cubins with its decoded
// instructions and their pcs, or with --json one JSON array of kernels whose instructions carry
// their "pc", written an instruction at a time. Cubins inside fat binaries are named by fat binary
// and entry ("fatbin", "entry" in JSON); --arch chooses their architectures (by default those
// with a shipped instruction set, 90 and 90a). A word that no class decodes does not stop its
// kernel: it is printed as raw data with its opcode key ("raw" and "opcode_key" in JSON), the
// kernel goes on, and the kernel is named on standard error. A damaged entry is named there
// too; the rest is still listed, and in both cases the exit status is 1.

#include <unistd.h>

#include <algorithm>
#include <charconv>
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
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass_ext.h"
#include "library.h"

namespace pivane {

namespace {

// The word as one hexadecimal number (its bytes are little-endian), as the reference prints it.
std::string word_hex(const std::vector<uint8_t>& word) {
  std::string text = "0x";
  char byte[3];
  for (size_t i = word.size(); i-- > 0;) {
    snprintf(byte, sizeof(byte), "%02x", word[i]);
    text += byte;
  }
  return text;
}

std::string key_hex(uint16_t key) {
  char text[8];
  snprintf(text, sizeof(text), "0x%04x", key);
  return text;
}

// One listing line, "  /*PC*/  TEXT" with the pc in at least four hexadecimal digits, put
// together in one buffer and written at once instead of through printf's format: a listing has
// a line per word.
void print_line(uint64_t pc, const std::string& text, std::string& line) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof(digits), pc, 16).ptr;
  const size_t nb_digits = static_cast<size_t>(end - digits);
  line.assign("  /*");
  if (nb_digits < 4) line.append(4 - nb_digits, '0');
  line.append(digits, nb_digits);
  line.append("*/  ");
  // The one-line text ends with its own line break.
  line.append(text, 0, !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size());
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int run_disasm(const std::vector<std::string>& args) {
  cubin_walk_options_t options;
  options.progress = isatty(STDERR_FILENO) != 0;
  bool json_output = false;
  std::vector<std::string> files;
  const auto option = [&](const std::string& arg, argument_reader_t& reader) {
    std::string archs;
    if (arg == "--json") {
      json_output = true;
    } else if (arg == "--progress") {
      options.progress = true;
    } else if (arg != "--arch" || !reader.value(archs)) {
      return false;
    } else if (!read_archs(archs, options.archs)) {
      fprintf(stderr, "pivane: --arch takes architectures such as 90a or sm_80, separated by commas\n");
      return false;
    }
    return true;
  };
  if (!read_arguments(args, "disasm", 1, option, files)) return 2;
  const std::string& path = files[0];
  if (!check_input_file(path)) return 2;
  if (options.archs.empty()) options.archs = {"90", "90a"};
  options.keep_undecodable_words = true;
  if (json_output) options.progress = false;
  library_t library;
  if (!load_library(library)) {
    return 1;
  }
  json_array_printer_t exports(library);
  bool undecodable = false;
  std::string line;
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
    // One kernel at a time: decoded, printed, released.
    for (const std::string& kernel_name : cubin.kernel_names) {
      PVKernelDef* def = cubin.decode(kernel_name);
      if (def == nullptr) continue;
      const std::string& name = def->mangled_prototype;
      static const std::map<uint64_t, pv_sass_undecodable_word> none;
      PVKernelDefExt_CUDA_SASS* sass = library.sass_kernel_ext(def);
      const auto& raw_words = sass != nullptr ? sass->params().map_pc_undecodable_word : none;
      if (!raw_words.empty()) {
        fprintf(stderr, "pivane: %s: kernel %s: words no class decodes: %zu (printed as raw data)\n", path.c_str(),
                name.c_str(), raw_words.size());
        undecodable = true;
      }
      // Decoded instructions and raw words, in pc order.
      const std::map<uint64_t, PVInstruction*>& decoded = def->map_pc_instruction;
      std::vector<uint64_t> pcs;
      for (const auto& [pc, instruction] : decoded) pcs.push_back(pc);
      for (const auto& [pc, word] : raw_words) pcs.push_back(pc);
      std::sort(pcs.begin(), pcs.end());

      if (json_output) {
        // The instructions are written as they are serialised: a kernel's JSON is never held whole.
        nlohmann::json kernel = {{"kernel", name}, {"arch", source.arch}};
        if (source.fatbin >= 0) {
          kernel["fatbin"] = source.fatbin;
          kernel["entry"] = source.entry;
        }
        exports.begin_element(kernel, "instructions");
      } else {
        printf(".text.%s  (sm_%s, %zu instructions)\n", name.c_str(), source.arch.c_str(), pcs.size());
      }
      for (uint64_t pc : pcs) {
        auto raw = raw_words.find(pc);
        if (json_output && raw != raw_words.end()) {
          exports.add_item(
              {{"raw", word_hex(raw->second.bytes)}, {"opcode_key", key_hex(raw->second.opcode_key)}, {"pc", pc}});
        } else if (json_output) {
          exports.add_instruction(decoded.at(pc), pc);
        } else if (raw != raw_words.end()) {
          printf("  /*%04lx*/  .raw %s  /* opcode key %s: no class decodes it */\n", static_cast<unsigned long>(pc),
                 word_hex(raw->second.bytes).c_str(), key_hex(raw->second.opcode_key).c_str());
        } else {
          print_line(pc, decoded.at(pc)->str(true, true), line);
        }
      }
      if (json_output) exports.end_element();
      cubin.release(def);
    }
  });
  if (json_output) exports.finish();
  return undecodable ? 1 : status;
}

}  // namespace pivane
