// pivane instrument FILE --kernel NAME --task TASK [--arch ARCH,...] (-o OUT.cubin | --dry-run)
//
// Instruments one kernel with one of the library's trace tasks, as the host does before a
// launch. FILE is a cubin, a fat binary, or a program or library holding fat binaries; the
// kernel is the first of that mangled name in an entry of the chosen architectures (by default
// 90 and 90a), in file order. The command builds the kernel's graph and liveness, creates a
// launch (one thread) and a context by trace name from the library's registry, and lets the
// cubin image rewrite the kernel: OUT.cubin is that entry's cubin with the kernel rewritten. It
// prints each inserted snippet (its pcs in the instrumented kernel, and the pc of the kernel
// instruction after it, before and after), the registers the inserted code writes and the
// parameters added. With --dry-run it does all that -o does, the rewrite of the cubin and every
// check that may refuse the kernel included, and prints the instrumented listing instead of
// writing the file. There is no GPU here: the trace buffer that the instrumentation allocates
// lives in host memory and is never read.

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "allocator/heap.h"
#include "arguments.h"
#include "binary_input.h"
#include "commands.h"
#include "common/binary/binary_image.h"
#include "common/instrument/instrument_cxt.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "common/model/instruction_set.h"
#include "cubin_input.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_factory.h"
#include "fenn/cuda_impl/kernel/kernel_cuda_ext.h"
#include "input_file.h"
#include "library.h"
#include "offline_device.h"
#include "output_file.h"

namespace pivane {

namespace {

struct options_t {
  std::string path, kernel, task, output;
  std::set<std::string> archs;
  bool dry_run = false;
};

bool parse_options(const std::vector<std::string>& args, options_t& options) {
  std::vector<std::string> files;
  const auto option = [&](const std::string& arg, argument_reader_t& reader) {
    std::string archs;
    if (arg == "--arch") return reader.value(archs) && read_archs(archs, options.archs);
    if (arg == "--kernel") return reader.value(options.kernel);
    if (arg == "--task") return reader.value(options.task);
    if (arg == "-o") return reader.value(options.output) && !options.output.empty();
    return arg == "--dry-run" && (options.dry_run = true);
  };
  if (!read_arguments(args, "instrument", 1, option, files)) return false;
  options.path = files[0];
  if (options.kernel.empty() || options.task.empty() || options.dry_run == !options.output.empty()) {
    print_usage("instrument");
    return false;
  }
  return true;
}

std::string text_of(PVInstruction* instruction) {
  std::string text = instruction->str(true, true);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The inserted instructions as their words decode: what the machine will run.
struct inserted_t {
  std::set<uint64_t> indexes;  // output positions
  std::map<uint64_t, std::unique_ptr<PVInstruction>> decoded;
};

inserted_t decode_inserted(const PVInstrumentCxt& cxt, uint64_t size, PVInstructionSet* set) {
  inserted_t inserted;
  for (uint64_t pc : cxt.inserted_instruction_pcs) inserted.indexes.insert(pc / size);
  for (uint64_t j : inserted.indexes) {
    std::vector<uint8_t> word;
    PVInstruction* decoded = nullptr;
    if (j < cxt.output_instructions.size() && cxt.output_instructions[j]->encode(word) == PV_SUCCESS &&
        set->disassemble(word.data(), decoded) == PV_SUCCESS) {
      inserted.decoded[j].reset(decoded);
    } else {
      delete decoded;
    }
  }
  return inserted;
}

void print_summary(const library_t& library, const PVInstrumentCxt& cxt, const PVKernelDef& def, uint64_t size,
                   const inserted_t& inserted) {
  printf("kernel %s: %zu instructions, %zu inserted, %zu after\n", library.terminal_text(def.mangled_prototype).c_str(),
         def.list_instructions.size(), inserted.indexes.size(), cxt.output_instructions.size());
  uint64_t origin = 0;
  for (uint64_t j = 0; j < cxt.output_instructions.size();) {
    if (inserted.indexes.count(j) == 0) {
      ++origin;
      ++j;
      continue;
    }
    const uint64_t first = j;
    while (j < cxt.output_instructions.size() && inserted.indexes.count(j) != 0) ++j;
    if (origin < def.list_instructions.size()) {
      printf("  %4lu inserted at 0x%04lx..0x%04lx, before the instruction at 0x%04lx (now 0x%04lx)\n",
             static_cast<unsigned long>(j - first), static_cast<unsigned long>(first * size),
             static_cast<unsigned long>((j - 1) * size), static_cast<unsigned long>(origin * size),
             static_cast<unsigned long>(j * size));
    } else {
      printf("  %4lu inserted at 0x%04lx..0x%04lx, after the last instruction\n",
             static_cast<unsigned long>(j - first), static_cast<unsigned long>(first * size),
             static_cast<unsigned long>((j - 1) * size));
    }
  }
  std::set<uint64_t> taken;
  for (const pv_sass_register_class_t* reg_class : {&kPvSassGeneral, &kPvSassUniformGeneral}) {
    library.instrument_taken_registers(&cxt, reg_class->name, taken);
    if (taken.empty()) continue;
    printf("  registers taken:");
    for (uint64_t id : taken) printf(" %s%lu", reg_class->prefix, static_cast<unsigned long>(id));
    printf("\n");
  }
  for (uint32_t bytes : cxt.extra_param_sizes) printf("  parameter added: %u bytes, after the kernel's own\n", bytes);
}

// Every instruction with its new pc; kernel instructions with their old pc too, inserted ones
// marked "+".
void print_listing(const PVInstrumentCxt& cxt, uint64_t size, const inserted_t& inserted) {
  uint64_t origin = 0;
  for (uint64_t j = 0; j < cxt.output_instructions.size(); ++j) {
    if (inserted.indexes.count(j) != 0) {
      auto decoded = inserted.decoded.find(j);
      PVInstruction* shown = decoded != inserted.decoded.end() ? decoded->second.get() : cxt.output_instructions[j];
      printf("  /*%04lx*/ +        %s\n", static_cast<unsigned long>(j * size), text_of(shown).c_str());
    } else {
      printf("  /*%04lx*/  (%04lx)  %s\n", static_cast<unsigned long>(j * size), static_cast<unsigned long>(origin * size),
             text_of(cxt.output_instructions[j]).c_str());
      ++origin;
    }
  }
}

// Instruments def, a kernel of cubin (sm_arch), as the options say; the exit status.
int instrument_kernel(const library_t& library, const options_t& options, const PVInstrumentCxtFactory::creator_t& creator,
                      const std::string& arch, cubin_input_t& cubin, PVKernelDef* def) {
  {
    const failure_reason_t reason(library);
    if (def->parse_cfg() != PV_SUCCESS || def->parse_register_liveness() != PV_SUCCESS) {
      fprintf(stderr, "pivane: %s: kernel %s: the graph or its liveness cannot be built%s\n", options.path.c_str(),
              library.terminal_text(def->mangled_prototype).c_str(), reason.text().c_str());
      return 1;
    }
  }
  // The instruction size gives the pcs.
  auto& sets = library.sass_instruction_set_map();
  auto set = sets.find(arch);
  uint64_t size = 0;
  if (set != sets.end()) {
    auto entry = set->second->arch_metadata.find("instruction_size");
    if (entry != set->second->arch_metadata.end() && entry->second.is_number_unsigned()) {
      size = entry->second.get<uint64_t>();
    }
  }
  if (size == 0) {
    fprintf(stderr, "pivane: %s: no instruction set with an instruction size for sm_%s\n", options.path.c_str(),
            arch.c_str());
    return 1;
  }

  std::unique_ptr<PVCudaApi> device = make_offline_device();
  PVCudaApi* previous = library.cuda_api_install(device.get());
  std::unique_ptr<PVKernelExt_CUDA> launch(library.kernel_cuda_create(def));
  std::unique_ptr<PVInstrumentCxt> cxt(creator(nullptr, library.kernel_cuda_base(launch.get())));
  const failure_reason_t reason(library);
  // A dry run rewrites the cubin too: what refuses a kernel there refuses it in both.
  const pv_retval_t retval = cubin.image->dynamic_instrument(cxt.get());
  int status = 0;
  if (retval != PV_SUCCESS) {
    fprintf(stderr, "pivane: %s: kernel %s cannot be instrumented with %s%s\n", options.path.c_str(),
            library.terminal_text(def->mangled_prototype).c_str(), options.task.c_str(), reason.text().c_str());
    status = 1;
  } else {
    const inserted_t inserted = decode_inserted(*cxt, size, set->second);
    print_summary(library, *cxt, *def, size, inserted);
    if (options.dry_run) {
      print_listing(*cxt, size, inserted);
    } else {
      const auto& bytes = cxt->instrumented_binary_bytes;
      std::unique_ptr<PVBinaryImageExt_CUDACubin, cubin_input_t::image_deleter_t> rewritten(
          library.cubin_image_create());
      PVBinaryImage* image = library.cubin_image_base(rewritten.get());
      if (image->fill(bytes.data(), bytes.size()) != PV_SUCCESS || !write_output(library, image, options.output)) {
        status = 1;
      } else {
        printf("wrote %s (%zu bytes)\n", options.output.c_str(), bytes.size());
      }
    }
  }
  // Nothing is launched, so nothing is collected: the buffer goes with the offline device.
  cxt.reset();
  library.cuda_api_install(previous);
  return status;
}

}  // namespace

int run_instrument(const std::vector<std::string>& args) {
  options_t options;
  if (!parse_options(args, options)) return 2;
  input_file_t input;
  if (const int status = input.open(options.path); status != 0) return status;
  if (!options.output.empty() && !check_output_file(options.output)) return 1;
  if (options.archs.empty()) options.archs = {"90", "90a"};
  library_t library;
  if (!load_library(library)) {
    return 1;
  }
  prepare_heap_for_analyses();
  PVInstrumentCxtFactory& factory = library.instrument_cxt_factory();
  auto creator = factory.map_creators.find(options.task);
  if (creator == factory.map_creators.end()) {
    std::string names;
    for (const auto& [name, unused] : factory.map_creators) names += " " + name;
    fprintf(stderr, "pivane: no trace task %s; the library has:%s\n", options.task.c_str(), names.c_str());
    return 2;
  }
  if (!check_gpu_code(library, input)) return 1;
  bool found = false;
  int status = 0;
  cubin_walk_options_t walk;
  walk.archs = options.archs;
  walk.skip_line_tables = true;
  walk.done = &found;
  const auto visit = [&](const cubin_source_t& source, cubin_input_t& cubin) {
    if (!source.decoded) return;
    const std::vector<std::string>& names = cubin.kernel_names();
    if (std::find(names.begin(), names.end(), options.kernel) == names.end()) return;
    found = true;
    PVKernelDef* def = cubin.decode(options.kernel);
    if (def == nullptr) {
      status = 1;
      return;
    }
    if (source.fatbin >= 0) {
      printf("fat binary %ld, entry %u (sm_%s)\n", static_cast<long>(source.fatbin), source.entry, source.arch.c_str());
    }
    status = instrument_kernel(library, options, creator->second, source.arch, cubin, def);
  };
  const int read_status = for_each_cubin(library, input, walk, visit);
  if (!found) {
    fprintf(stderr, "pivane: %s: no kernel %s in a cubin of the chosen architectures\n", options.path.c_str(),
            library.terminal_text(options.kernel).c_str());
    return 1;
  }
  // A damaged part of the file, reported above, does not undo the kernel's instrumentation, but
  // the file did not read in full.
  return status != 0 ? status : read_status;
}

}  // namespace pivane
