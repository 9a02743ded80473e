// Analysing real sm_90 code from cuBLAS (found beside nvcc through the library's fat-binary
// reader), with the shipped sm_90 description loaded as the library entry loads it:
//   BM_CubinAnalyseCublas  the largest sm_90 cubin among the first entries of cuBLAS: parse
//                          (ELF, attributes, line tables, decoding of every kernel), then each
//                          kernel's control-flow graph and register liveness; instructions per
//                          second.
//   BM_KernelCfgLiveness   the control-flow graph and register liveness of one large real kernel:
//                          the first of at least 60,000 instructions among the sm_90 cubins of
//                          cuBLASLt, cuBLAS and cuSOLVER (else the largest seen: none of the CUDA
//                          13 libraries holds one that long; cuSOLVER's longest, 26,504
//                          instructions in 2,236 blocks, is the longest of them all), decoded
//                          once outside the timing. Target: under 100 ms. Also counts the entries of the
//                          per-instruction live sets and times one plain copy of them: filling
//                          those ordered sets bounds the time from below.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/base/retval.h"
#include "common/kernel/live_registers.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/load_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/lib/isa_keys.h"
#include "support/bench_sm90.h"
#include "support/fatbin_file.h"

namespace {

constexpr uint64_t kLargeKernel = 60000;

// A graph with indirect branches is built without their targets and says so; it is analysed all
// the same.
bool graph_built(PVKernelDef& def) {
  const pv_retval_t retval = def.parse_cfg();
  return retval == PV_SUCCESS || retval == PV_FAILED_MISMATCH;
}

// The per-instruction live sets of a large kernel take hundreds of megabytes of small tree
// nodes. Faulting fresh pages in costs tens of microseconds each on the virtual machines this
// runs on, and glibc hands freed memory back to the system once its top grows past a threshold:
// the benchmark keeps released memory in the process, so that it times the analyses rather than
// the page faults (first_run_ms shows a run on memory never touched before).
void keep_released_memory() {
  static const bool kept = mallopt(M_TRIM_THRESHOLD, INT_MAX) == 1 && mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1;
  (void)kept;
}

// Calls visit(bytes) for the sm_90 cubins of the library; visit returns false to stop.
template <typename Visit>
void for_each_sm90_cubin(const std::string& stem, Visit visit) {
  std::vector<std::filesystem::path> libraries = pv_test::cuda_libraries({stem});
  if (libraries.empty()) return;
  pv_test::FatbinFile file(libraries.front());
  if (!file.error().empty()) return;
  for (const pv_test::FatbinFile::entry_t& e : file.entries()) {
    if (e.entry.kind != PV_CUDA_FATBIN_KIND_ELF || e.entry.arch != 90) continue;
    if (!visit(file.content(e))) return;
  }
}

// The largest sm_90 cubin among the first 40 of cuBLAS; empty without cuBLAS.
const std::vector<uint8_t>& cublas_cubin() {
  static const std::vector<uint8_t> cubin = []() {
    std::vector<uint8_t> found;
    size_t looked = 0;
    for_each_sm90_cubin("libcublas.so.", [&](std::vector<uint8_t> bytes) {
      if (bytes.size() > found.size()) found = std::move(bytes);
      return ++looked < 40;
    });
    return found;
  }();
  return cubin;
}

struct large_kernel_t {
  std::string name;
  std::vector<uint8_t> text;
};

const large_kernel_t& large_kernel() {
  static const large_kernel_t kernel = []() {
    large_kernel_t found;
    for (const char* stem : {"libcublasLt.so.", "libcublas.so.", "libcusolver.so."}) {
      for_each_sm90_cubin(stem, [&](const std::vector<uint8_t>& bytes) {
        pv_cubin_elf_t elf;
        std::vector<pv_cubin_kernel_record> records;
        if (elf.open(bytes.data(), bytes.size()) != PV_SUCCESS || pv_read_cubin_kernels(elf, "", records) != PV_SUCCESS) {
          return true;
        }
        for (const pv_cubin_kernel_record& record : records) {
          if (record.text_size > found.text.size()) {
            found.name = record.name;
            found.text.assign(record.text, record.text + record.text_size);
          }
        }
        return found.text.size() / 16 < kLargeKernel;
      });
      if (found.text.size() / 16 >= kLargeKernel) break;
    }
    return found;
  }();
  return kernel;
}

void BM_CubinAnalyseCublas(benchmark::State& state) {
  if (!pv_bench::sm90_registered()) {
    state.SkipWithError("this build ships no sm_90 description");
    return;
  }
  keep_released_memory();
  const std::vector<uint8_t>& cubin = cublas_cubin();
  if (cubin.empty()) {
    state.SkipWithError("no cuBLAS sm_90 cubin beside nvcc");
    return;
  }
  uint64_t instructions = 0;
  uint64_t kernels = 0;
  std::string failed;
  for (auto _ : state) {
    PVBinaryImage_CUDACubin image;
    image.fill(cubin.data(), cubin.size());
    std::map<std::string, PVKernelDef*> defs = image.get_map_kernel_def();
    instructions = 0;
    kernels = defs.size();
    for (auto& [name, def] : defs) {
      if (!graph_built(*def) || def->parse_register_liveness() != PV_SUCCESS) failed = name;
      instructions += def->list_instructions.size();
      delete def;
    }
    if (!failed.empty()) {
      state.SkipWithError(("the graph or liveness of " + failed + " cannot be built").c_str());
      break;
    }
  }
  state.counters["kernels"] = static_cast<double>(kernels);
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["cubin_MB"] = static_cast<double>(cubin.size()) / 1e6;
  state.counters["instructions/s"] = benchmark::Counter(
      static_cast<double>(instructions) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CubinAnalyseCublas)->Unit(benchmark::kMillisecond);

// Drops what the graph and the liveness left, so that they can be built again. Releasing the
// rows is part of the drop: the allocator merges them on the next large request, made here.
void drop_analyses(PVKernelDef& def) {
  delete def.cfg;
  def.cfg = nullptr;
  def.is_register_liveness_parsed = false;
  std::vector<uint8_t> large(1 << 20);
  benchmark::DoNotOptimize(large.data());
}

// Calls visit(ids) with every instruction's live registers of both classes, before and after it.
template <typename Visit>
void visit_live_sets(const PVKernelDef& def, Visit visit) {
  std::vector<uint64_t> ids;
  for (const PVInstruction* instruction : def.list_instructions) {
    for (const char* reg_class : {"general", "uniform_general"}) {
      for (bool after : {false, true}) {
        if (pv_instruction_live_registers(instruction, reg_class, after, ids)) visit(ids);
      }
    }
  }
}

uint64_t live_set_entries(const PVKernelDef& def) {
  uint64_t entries = 0;
  visit_live_sets(def, [&](const std::vector<uint64_t>& ids) { entries += ids.size(); });
  return entries;
}

// The time to read every instruction's live sets once: what a reader of all of them pays on top
// of the liveness.
double live_set_read_ms(const PVKernelDef& def) {
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    uint64_t sum = 0;
    const auto start = std::chrono::steady_clock::now();
    visit_live_sets(def, [&](const std::vector<uint64_t>& ids) { sum += ids.size(); });
    benchmark::DoNotOptimize(sum);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best = run == 0 ? ms : std::min(best, ms);
  }
  return best;
}

void BM_KernelCfgLiveness(benchmark::State& state) {
  if (!pv_bench::sm90_registered()) {
    state.SkipWithError("this build ships no sm_90 description");
    return;
  }
  keep_released_memory();
  const large_kernel_t& kernel = large_kernel();
  if (kernel.text.empty()) {
    state.SkipWithError("no cuBLAS, cuBLASLt or cuSOLVER sm_90 cubin beside nvcc");
    return;
  }
  auto def = std::make_unique<PVKernelDef_CUDA_SASS>();
  def->mangled_prototype = kernel.name;
  def->params()->arch_version = "90";
  if (def->parse_instructions(kernel.text.data(), kernel.text.size()) != PV_SUCCESS) {
    state.SkipWithError("the kernel does not decode");
    return;
  }
  // The first run of the process fills memory never touched before; it is timed once, apart.
  static double first_run_ms = -1;
  if (first_run_ms < 0) {
    const auto start = std::chrono::steady_clock::now();
    graph_built(*def);
    def->parse_register_liveness();
    first_run_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  for (auto _ : state) {
    state.PauseTiming();
    drop_analyses(*def);
    state.ResumeTiming();
    if (!graph_built(*def) || def->parse_register_liveness() != PV_SUCCESS) {
      state.SkipWithError("the graph or liveness of the kernel cannot be built");
      break;
    }
  }
  state.counters["instructions"] = static_cast<double>(def->list_instructions.size());
  state.counters["blocks"] = static_cast<double>(def->cfg != nullptr ? def->cfg->list_basic_blocks.size() : 0);
  state.counters["live_set_entries"] = static_cast<double>(live_set_entries(*def));
  state.counters["first_run_ms"] = first_run_ms;
  state.counters["live_set_read_ms"] = live_set_read_ms(*def);
}
BENCHMARK(BM_KernelCfgLiveness)->Unit(benchmark::kMillisecond);

}  // namespace
