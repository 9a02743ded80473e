// pivane ptx [--json] FILE.ptx
// pivane ptx FILE.ptx --jit ARCH -o OUT.cubin
//
// Parses a PTX module through the PTX text image, as the host would, and prints each kernel
// with its statements in decoded form (pc, module line, the instruction form that decoded
// it, the statement rendered from it), or with --json the kernels' instruction exports as
// one JSON array, written as each kernel is decoded. A kernel whose body does not decode is
// reported with the line and text of the statement that stopped it, and why; so is a kernel
// defined twice. The exit status is then 1. With --jit the module is assembled through the
// library (ptxas, for ARCH such as 90a) into OUT.cubin instead.

#include <charconv>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "arguments.h"
#include "commands.h"
#include "common/binary/binary_image.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"
#include "fenn/cuda_impl/binary/binary_image_ptx_ext.h"
#include "input_file.h"
#include "json_text.h"
#include "library.h"
#include "mapped_file.h"
#include "out_of_memory.h"
#include "output_file.h"

namespace pivane {

namespace {

struct image_deleter_t {
  void operator()(PVBinaryImageExt_CUDAPTX* image) const { delete image; }
};

constexpr size_t k_listing_piece = size_t{1} << 20;

// text in a field of width characters, right-aligned unless left (printf's "%*s" and "%-*s").
void append_field(std::string& out, std::string_view text, size_t width, bool left) {
  const size_t fill = text.size() < width ? width - text.size() : 0;
  if (!left) out.append(fill, ' ');
  out.append(text);
  if (left) out.append(fill, ' ');
}

// The lines are put together by hand and written a megabyte at a time: formatted printing of
// each line cost as much as decoding it, and the text of a whole kernel as much memory as a
// fifth of its decoded instructions.
void print_kernel(const library_t& library, PVBinaryImageExt_CUDAPTX* image, const std::string& kernel,
                  PVKernelDef* def) {
  printf(".entry %s  (%zu instructions)\n", library.terminal_text(def->mangled_prototype).c_str(),
         def->list_instructions.size());
  std::vector<uint64_t> module_lines;
  library.ptx_statement_lines(image, kernel, def, module_lines);
  std::string listing;
  char digits[24];
  const auto decimal = [&digits](uint64_t value) {
    const char* end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    return std::string_view(digits, static_cast<size_t>(end - digits));
  };
  for (size_t pc = 0; pc < def->list_instructions.size(); ++pc) {
    const uint64_t module_line = pc < module_lines.size() ? module_lines[pc] : 0;
    PVInstruction* instruction = def->list_instructions[pc];
    listing += "  ";
    append_field(listing, decimal(pc), 6, false);
    listing += ' ';
    append_field(listing, module_line == 0 ? "-" : decimal(module_line), 7, false);
    listing += "  ";
    append_field(listing, instruction->get_def() != nullptr ? std::string_view(instruction->get_def()->name) : "?", 16,
                 true);
    listing += ' ';
    listing += instruction->str(true, true);
    listing += '\n';
    if (listing.size() >= k_listing_piece) {
      fwrite(listing.data(), 1, listing.size(), stdout);
      listing.clear();
    }
  }
  fwrite(listing.data(), 1, listing.size(), stdout);
}

// The kernel's instruction export ({"instructions": [{"asm", "pc"}...], "mangled_prototype"}),
// written an instruction at a time: neither the module's JSON nor a kernel's is held whole.
void print_kernel_json(const library_t& library, json_array_printer_t& exports, const std::string& kernel,
                       PVKernelDef* def) {
  exports.begin_element({{"mangled_prototype", kernel}}, "instructions");
  std::string text;
  for (size_t pc = 0; pc < def->list_instructions.size(); ++pc) {
    text.clear();
    library.instruction_json_text(def->list_instructions[pc], pc, 1, 3, text);
    exports.add_item_text(text, text.size(), {}, false);
  }
  exports.end_element();
}

struct cubin_deleter_t {
  void operator()(PVBinaryImageExt_CUDACubin* image) const { delete image; }
};

// Assembles the module into out.
int jit_module(const library_t& library, PVBinaryImageExt_CUDAPTX* image, const std::string& path,
               const std::string& arch, const std::string& out) {
  PVBinaryImageExt_CUDACubin* made = nullptr;
  if (image->jit(arch, made) != PV_SUCCESS || made == nullptr) {
    fprintf(stderr, "pivane: %s does not assemble for %s (see the report above)\n", path.c_str(), arch.c_str());
    return 1;
  }
  std::unique_ptr<PVBinaryImageExt_CUDACubin, cubin_deleter_t> cubin(made);
  return write_output(library, library.cubin_image_base(cubin.get()), out) ? 0 : 1;
}

}  // namespace

int run_ptx(const std::vector<std::string>& args) {
  std::string jit_arch;
  std::string jit_out;
  bool json_output = false;
  std::vector<std::string> files;
  const auto option = [&](const std::string& arg, argument_reader_t& reader) {
    if (arg == "--json") return json_output = true;
    if (arg == "--jit") return reader.value(jit_arch) && !jit_arch.empty();
    if (arg == "-o") return reader.value(jit_out) && !jit_out.empty();
    return false;
  };
  if (!read_arguments(args, "ptx", 1, option, files)) return 2;
  if (jit_arch.empty() != jit_out.empty() || (json_output && !jit_arch.empty())) {
    print_usage("ptx");
    return 2;
  }
  const std::string& path = files[0];
  input_file_t input;
  if (const int status = input.open(path); status != 0) return status;
  if (!jit_out.empty() && !check_output_file(jit_out)) return 1;
  library_t library;
  if (!load_library(library)) {
    return 1;
  }
  if (!check_text_file(input, "PTX module")) return 1;
  std::unique_ptr<PVBinaryImageExt_CUDAPTX, image_deleter_t> image(library.ptx_image_create());
  if (!fill_image(input, library.ptx_image_base(image.get()), "a PTX module")) return 1;
  std::vector<std::string> kernels;
  image->get_list_kernel_prototypes(kernels);

  // Kernels are decoded, printed and released one at a time, so that memory follows the
  // largest kernel rather than the module. Reading the first kernel reads the module's header;
  // a module without kernels is read whole, which decodes nothing.
  PVKernelDef* first = nullptr;
  if (kernels.empty()) {
    image->get_map_kernel_def();
  } else if (image->get_kerneldef_by_name(kernels.front(), first) != PV_SUCCESS) {
    first = nullptr;
  }
  std::unique_ptr<PVKernelDef> first_owned(first);
  // A cubin, an empty file or a module cut before its header is no PTX: an error, not an
  // empty listing.
  const pv_binary_image_ptx_params& header = image->params();
  if (header.version.empty() || header.target.empty() || header.address_size == 0) {
    fprintf(stderr, "pivane: %s is not a PTX module (no .version, .target and .address_size header)\n",
            path.c_str());
    return 1;
  }
  if (!jit_arch.empty()) {
    return jit_module(library, image.get(), path, jit_arch, jit_out);
  }

  int status = 0;
  json_array_printer_t exports(library);
  std::set<std::string> seen;
  for (const std::string& kernel : kernels) {
    if (!seen.insert(kernel).second) {
      // ptxas refuses such a module; the image reads the first definition only.
      fprintf(stderr, "pivane: %s: kernel %s is defined more than once: only its first definition is read\n",
              path.c_str(), library.terminal_text(kernel).c_str());
      status = 1;
      continue;
    }
    // The host owns the definitions the image hands out.
    std::unique_ptr<PVKernelDef> owned = kernel == kernels.front() ? std::move(first_owned) : nullptr;
    PVKernelDef* def = owned.get();
    if (def == nullptr && kernel != kernels.front() &&
        image->get_kerneldef_by_name(kernel, def) == PV_SUCCESS) {
      owned.reset(def);
    }
    if (def == nullptr) {
      // Running out of memory is said once, for the command, by its caller.
      if (allocation_failed()) return 1;
      uint64_t line = 0;
      std::string statement;
      std::string reason;
      if (image->get_parse_failure(kernel, line, statement, reason) == PV_SUCCESS) {
        fprintf(stderr, "pivane: %s:%lu: kernel %s: %s: %s\n", path.c_str(), static_cast<unsigned long>(line),
                library.terminal_text(kernel).c_str(), reason.c_str(), library.terminal_text(statement).c_str());
      } else {
        fprintf(stderr, "pivane: %s: kernel %s does not parse\n", path.c_str(), library.terminal_text(kernel).c_str());
      }
      status = 1;
      continue;
    }
    if (json_output) {
      print_kernel_json(library, exports, kernel, def);
    } else {
      print_kernel(library, image.get(), kernel, def);
    }
  }
  if (json_output) {
    exports.finish();
  }
  return status;
}

}  // namespace pivane
