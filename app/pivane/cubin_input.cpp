#include "cubin_input.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/binary/binary_image.h"
#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/binary/fatbin_reader.h"
#include "mapped_file.h"

namespace pivane {

cubin_input_t::~cubin_input_t() {
  for (auto& [name, def] : kernels) delete def;
}

PVKernelDef* cubin_input_t::decode(const std::string& name) {
  if (auto held = kernels.find(name); held != kernels.end()) return held->second;
  const size_t nb_dropped = image->params()->list_dropped_kernels.size();
  PVKernelDef* def = nullptr;
  if (image->get_kerneldef_by_name(name, def) == PV_SUCCESS && def != nullptr) {
    kernels[def->mangled_prototype] = def;
    return def;
  }
  report_dropped(nb_dropped);
  return nullptr;
}

PVKernelDef* cubin_input_t::decode_asked(const std::string& name) {
  const std::vector<std::string>& dropped = image->params()->list_dropped_kernels;
  const size_t nb_dropped = dropped.size();
  PVKernelDef* def = decode(name);
  // A dropped kernel was named as unreadable, by decode or by the parse before it; the status
  // that other dropped kernels set says nothing of this one.
  const bool dropped_now = dropped.size() != nb_dropped;
  // A kernel may be asked for by its demangled name too, as the library finds it.
  const auto asked = [&](const std::string& kernel) {
    return kernel == name || library->demangle(kernel.c_str()) == name;
  };
  if (def == nullptr && !dropped_now && std::none_of(dropped.begin(), dropped.end(), asked)) {
    fprintf(stderr, "pivane: %s: no kernel %s\n", label.c_str(), library->terminal_text(name).c_str());
  }
  return def;
}

bool cubin_input_t::walk(const std::string& name, const pv_sass_word_walk_t& walk) {
  const size_t nb_dropped = image->params()->list_dropped_kernels.size();
  if (library->walk_kernel_words(image.get(), name, walk) == PV_SUCCESS) return true;
  report_dropped(nb_dropped);
  return false;
}

void cubin_input_t::report_dropped(size_t from) {
  const std::vector<std::string>& dropped = image->params()->list_dropped_kernels;
  for (size_t i = from; i < dropped.size(); ++i) {
    fprintf(stderr, "pivane: %s: kernel %s cannot be read%s\n", label.c_str(),
            library->terminal_text(dropped[i]).c_str(), where_reported().c_str());
    status = 1;
  }
}

void cubin_input_t::decode_all() {
  for (const std::string& name : kernel_names()) {
    if (kernels.count(name) == 0) decode(name);
  }
}

void cubin_input_t::release(PVKernelDef* def) {
  if (def == nullptr) return;
  kernels.erase(def->mangled_prototype);
  delete def;
}

void cubin_input_t::leak_until_exit(PVKernelDef* def) {
  if (def == nullptr) return;
  static auto* const leaked = new std::vector<PVKernelDef*>();
  kernels.erase(def->mangled_prototype);
  leaked->push_back(def);
}

void cubin_input_t::finish(PVKernelDef* def, bool last) {
  if (last) {
    leak_until_exit(def);
  } else {
    release(def);
  }
}

bool open_cubin(const library_t& library, const input_file_t& input, cubin_input_t& cubin) {
  const std::string& path = input.path();
  // The bound the library puts on a cubin file it reads by name.
  const uint64_t max_bytes = PVUtilFatbin::k_max_decompressed_size;
  struct stat status {};
  char magic[SELFMAG] = {};
  if (fstat(input.fd(), &status) != 0 || static_cast<uint64_t>(status.st_size) > max_bytes ||
      pread(input.fd(), magic, SELFMAG, 0) != SELFMAG || memcmp(magic, ELFMAG, SELFMAG) != 0) {
    fprintf(stderr, "pivane: cannot read %s as a cubin: no ELF file of at most %lu bytes\n", path.c_str(),
            static_cast<unsigned long>(max_bytes));
    return false;
  }
  cubin.image.reset(library.cubin_image_create());
  if (!fill_image(input, library.cubin_image_base(cubin.image.get()), "a cubin")) return false;
  return parse_cubin(library, path, cubin);
}

bool parse_cubin(const library_t& library, const std::string& label, cubin_input_t& cubin) {
  cubin.label = label;
  cubin.library = &library;
  cubin.image->params()->keep_undecodable_words = cubin.keep_undecodable_words;
  cubin.image->params()->skip_line_tables = cubin.skip_line_tables;
  const failure_reason_t reason(library);
  if (library.cubin_image_base(cubin.image.get())->parse() != PV_SUCCESS) {
    // A cubin of an architecture whose instruction set failed to load is not the input's fault.
    std::string arch;
    if (cubin.image->get_arch_version_from_byte_sequence(arch) == PV_SUCCESS &&
        library.sass_instruction_set_map().count(arch) == 0 && report_instruction_set_failure(library, label, arch)) {
      return false;
    }
    fprintf(stderr, "pivane: %s is no cubin the library reads%s\n", label.c_str(), reason.text().c_str());
    return false;
  }
  // Kernels whose sections are damaged are dropped by the parse itself, before any is decoded.
  cubin.report_dropped(0);
  return true;
}

}  // namespace pivane
