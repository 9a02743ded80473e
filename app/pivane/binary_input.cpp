#include "binary_input.h"

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/binary/binary_image.h"
#include "fenn/cuda_impl/binary/binary_image_fatbin_ext.h"
#include "fenn/cuda_impl/binary/fatbin_format.h"
#include "mapped_file.h"

namespace pivane {

namespace {

struct fatbin_deleter_t {
  void operator()(PVBinaryImageExt_CUDAFatbin* image) const { delete image; }
};

// The fat binary's cubins of the selected architectures, each parsed and handed to visit;
// every image the fat binary made is deleted here. 0, or 1 when something of it is damaged.
int walk_fatbin(const library_t& library, const std::string& path, const uint8_t* data, size_t size,
                int64_t position, const cubin_walk_options_t& options,
                const std::function<void(const cubin_source_t&, cubin_input_t&)>& visit) {
  std::unique_ptr<PVBinaryImageExt_CUDAFatbin, fatbin_deleter_t> fatbin(library.fatbin_image_create());
  PVBinaryImage* base = library.fatbin_image_base(fatbin.get());
  // Entries of other architectures are not even decompressed: a library's fat binary holds a
  // cubin for each of a dozen of them.
  for (const std::string& arch : options.archs) {
    fatbin->params()->set_wanted_archs.insert(static_cast<uint32_t>(std::strtoul(arch.c_str(), nullptr, 10)));
  }
  {
    const failure_reason_t reason(library);
    if (base->fill(data, size) != PV_SUCCESS || base->parse() != PV_SUCCESS) {
      fprintf(stderr, "pivane: %s: fat binary %ld does not read%s\n", path.c_str(), static_cast<long>(position),
              reason.text().c_str());
      return 1;
    }
  }
  // The images it made are ours; the fat binary's own copy of its bytes goes before they are
  // read, not after the last of them.
  pv_binary_image_fatbin_params params = std::move(*fatbin->params());
  fatbin.reset();
  for (PVBinaryImage* ptx : params.list_ptx_images) delete ptx;
  params.list_ptx_images.clear();
  int status = 0;
  for (const std::string& skipped : params.list_skipped_entries) {
    fprintf(stderr, "pivane: %s: fat binary %ld: %s\n", path.c_str(), static_cast<long>(position), skipped.c_str());
    // Other kinds of entries (LTO IR) are not for a disassembler; every other reason is damage.
    static const std::string other_kind = "neither a cubin nor PTX";
    if (skipped.size() < other_kind.size() ||
        skipped.compare(skipped.size() - other_kind.size(), other_kind.size(), other_kind) != 0) {
      status = 1;
    }
  }
  for (size_t i = 0; i < params.list_cubin_images.size(); ++i) {
    if (options.done != nullptr && *options.done) {
      delete params.list_cubin_images[i];
      continue;
    }
    cubin_input_t cubin;
    cubin.keep_undecodable_words = options.keep_undecodable_words;
    cubin.skip_line_tables = options.skip_line_tables;
    cubin.image.reset(library.cubin_image_ext(params.list_cubin_images[i]));
    cubin_source_t source{position, params.list_cubin_entries[i], {}};
    if (cubin.image == nullptr || cubin.image->get_arch_version_from_byte_sequence(source.arch) != PV_SUCCESS) {
      if (cubin.image == nullptr) delete params.list_cubin_images[i];  // else cubin owns and deletes it
      fprintf(stderr, "pivane: %s: fat binary %ld, entry %u: no cubin the library reads\n", path.c_str(),
              static_cast<long>(position), source.entry);
      status = 1;
      continue;
    }
    if (options.archs.count(source.arch) == 0) continue;
    const std::string label =
        path + ": fat binary " + std::to_string(position) + ", entry " + std::to_string(source.entry);
    if (library.sass_instruction_set_map().count(source.arch) == 0) {
      // An architecture the library ships but could not load is an error, not one it lacks.
      if (report_instruction_set_failure(library, label, source.arch)) {
        status = 1;
        continue;
      }
      source.decoded = false;
      visit(source, cubin);
      continue;
    }
    if (!parse_cubin(library, label, cubin)) {
      status = 1;
      continue;
    }
    visit(source, cubin);
    status |= cubin.status;
  }
  params.list_cubin_images.clear();
  return status;
}

// An ELF file for the host's processor (a program or a library of the CUDA installation, say)
// that has no fat-binary section holds no GPU code: said as such, rather than as a cubin that
// does not parse. ELF32 and ELF64 keep the machine at the same offset.
bool holds_no_gpu_code(const library_t& library, const uint8_t* data, size_t size) {
  Elf64_Half machine = 0;
  if (size < sizeof(Elf64_Ehdr) || memcmp(data, ELFMAG, SELFMAG) != 0) return false;
  memcpy(&machine, data + offsetof(Elf64_Ehdr, e_machine), sizeof(machine));
  std::vector<pv_binary_image_fatbin_span> sections;
  return machine != EM_CUDA && library.find_fatbin_sections(data, size, sections) == PV_FAILED_NOT_EXIST;
}

void report_no_gpu_code(const std::string& path) {
  fprintf(stderr, "pivane: %s holds no GPU code (an ELF file for another processor, without fat binaries)\n",
          path.c_str());
}

}  // namespace

int for_each_cubin(const library_t& library, const input_file_t& input, const cubin_walk_options_t& options,
                   const std::function<void(const cubin_source_t&, cubin_input_t&)>& visit) {
  const std::string& path = input.path();
  mapped_file_t file(input);
  if (!file.opened()) {
    fprintf(stderr, "pivane: cannot read %s\n", path.c_str());
    return 1;
  }
  // Fat binaries lie back to back in a fat-binary file and in each fat-binary section of a
  // program, library or object; any other ELF file is taken for a cubin.
  std::vector<pv_binary_image_fatbin_span> ranges{{0, file.size()}};
  const bool elf = file.size() >= 4 && file.data()[0] == 0x7f && file.data()[1] == 'E' && file.data()[2] == 'L' &&
                   file.data()[3] == 'F';
  if (elf) {
    if (holds_no_gpu_code(library, file.data(), file.size())) {
      report_no_gpu_code(path);
      return 1;
    }
    if (library.find_fatbin_sections(file.data(), file.size(), ranges) != PV_SUCCESS) {
      cubin_input_t cubin;
      cubin.keep_undecodable_words = options.keep_undecodable_words;
      cubin.skip_line_tables = options.skip_line_tables;
    cubin.skip_line_tables = options.skip_line_tables;
      if (!open_cubin(library, input, cubin)) return 1;
      visit(cubin_source_t{-1, 0, cubin.image->params()->arch_version}, cubin);
      return cubin.status;
    }
  } else {
    // A fat-binary file begins with its first container: anything else is refused before the
    // rest of the file (gigabytes, maybe) is looked at.
    uint32_t magic = 0;
    if (file.size() >= sizeof(magic)) memcpy(&magic, file.data(), sizeof(magic));
    if (magic != PV_CUDA_FATBIN_MAGIC) {
      fprintf(stderr, "pivane: %s is no cubin, fat binary or program (it begins with neither)\n", path.c_str());
      return 1;
    }
  }
  // The fat binaries of every range, numbered on from one range to the next, at their offsets
  // in the file. What follows the fat binaries found in a range is not read; they are.
  std::vector<pv_binary_image_fatbin_span> spans;
  struct damage_t {
    size_t before;  // the number of fat binaries found before it
    std::string reason;
  };
  std::vector<damage_t> damaged;
  uint64_t range_bytes = 0;
  for (const pv_binary_image_fatbin_span& range : ranges) {
    std::vector<pv_binary_image_fatbin_span> found;
    const failure_reason_t reason(library);
    if (library.list_fatbins(file.data() + range.offset, range.size, found) != PV_SUCCESS) {
      damaged.push_back({spans.size() + found.size(), reason.text()});
    }
    for (const pv_binary_image_fatbin_span& span : found) spans.push_back({range.offset + span.offset, span.size});
    range_bytes += range.size;
  }
  if (spans.empty() && damaged.empty()) {
    // Empty fat-binary sections (or zeros only): nothing failed, and there is nothing to read.
    fprintf(stderr, "pivane: %s holds no GPU code: its %zu fat-binary section%s of %lu bytes hold%s no fat binary\n",
            path.c_str(), ranges.size(), ranges.size() == 1 ? "" : "s", static_cast<unsigned long>(range_bytes),
            ranges.size() == 1 ? "s" : "");
    return 1;
  }
  if (spans.empty()) {
    fprintf(stderr, "pivane: %s is no cubin, fat binary or program with fat binaries%s\n", path.c_str(),
            damaged.front().reason.c_str());
    return 1;
  }
  int status = 0;
  for (const damage_t& damage : damaged) {
    if (damage.before == 0) {
      fprintf(stderr, "pivane: %s: what precedes fat binary 0 is no fat binary%s\n", path.c_str(),
              damage.reason.c_str());
    } else {
      fprintf(stderr, "pivane: %s: what follows fat binary %zu is no fat binary%s\n", path.c_str(),
              damage.before - 1, damage.reason.c_str());
    }
    status = 1;
  }
  for (size_t i = 0; i < spans.size() && (options.done == nullptr || !*options.done); ++i) {
    if (options.progress) fprintf(stderr, "\rpivane: fat binary %zu of %zu", i + 1, spans.size());
    status |= walk_fatbin(library, path, file.data() + spans[i].offset, spans[i].size, static_cast<int64_t>(i),
                          options, visit);
    file.done_with(spans[i].offset, spans[i].size);
  }
  if (options.progress) fprintf(stderr, "\n");
  return status;
}

bool check_gpu_code(const library_t& library, const input_file_t& input) {
  mapped_file_t file(input);
  if (!file.opened() || !holds_no_gpu_code(library, file.data(), file.size())) return true;
  report_no_gpu_code(input.path());
  return false;
}

}  // namespace pivane
