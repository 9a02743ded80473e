// Rewriting a whole cuBLAS sm_90 cubin with one kernel changed, in MB/s of cubin:
//   BM_CubinRewriteCublas  the largest sm_90 cubin among the first entries of cuBLAS (found
//                          beside nvcc), its first kernel given three more instructions at the
//                          entry and one 8-byte parameter: new text, moved tables, libelf's
//                          relayout and the program headers.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/binary/cubin_rewrite_kernel.h"
#include "support/bench_rate.h"
#include "support/fatbin_file.h"

namespace {

struct sample_t {
  std::vector<uint8_t> cubin;
  pv_cubin_kernel_change change;
};

// The first sm_90 cubins of cuBLAS are enough to find one of some megabytes.
const sample_t* cublas_sample() {
  static sample_t* sample = []() -> sample_t* {
    std::vector<std::filesystem::path> libraries = pv_test::cuda_libraries({"libcublas.so."});
    if (libraries.empty()) return nullptr;
    pv_test::FatbinFile file(libraries.front());
    if (!file.error().empty()) return nullptr;
    auto* found = new sample_t;
    size_t looked = 0;
    for (const pv_test::FatbinFile::entry_t& e : file.entries()) {
      if (e.entry.kind != PV_CUDA_FATBIN_KIND_ELF || e.entry.arch != 90) continue;
      if (++looked > 40) break;
      std::vector<uint8_t> bytes = file.content(e);
      if (bytes.size() > found->cubin.size()) found->cubin = std::move(bytes);
    }
    pv_cubin_elf_t elf;
    std::vector<pv_cubin_kernel_record> kernels;
    if (found->cubin.empty() || elf.open(found->cubin.data(), found->cubin.size()) != PV_SUCCESS ||
        pv_read_cubin_kernels(elf, "", kernels) != PV_SUCCESS || kernels.empty()) {
      delete found;
      return nullptr;
    }
    const pv_cubin_kernel_record& kernel = kernels.front();
    pv_cubin_kernel_change& change = found->change;
    change.mangled_prototype = kernel.name;
    // Three words at the entry; the rewrite does not decode them.
    change.text.assign(3 * 16, 0);
    change.text.insert(change.text.end(), kernel.text, kernel.text + kernel.text_size);
    for (size_t k = 0; k < kernel.text_size / 16; ++k) change.list_pc_map.push_back((k + 3) * 16);
    change.list_added_param_sizes = {8};
    return found;
  }();
  return sample;
}

void BM_CubinRewriteCublas(benchmark::State& state) {
  const sample_t* sample = cublas_sample();
  if (sample == nullptr) {
    state.SkipWithError("no cuBLAS sm_90 cubin beside nvcc");
    return;
  }
  std::vector<uint8_t> out;
  for (auto _ : state) {
    pv_cubin_kernel_change_result result;
    if (pv_rewrite_cubin_kernel(sample->cubin, sample->change, out, result) != PV_SUCCESS) {
      state.SkipWithError("rewrite failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  pv_bench::report_rate(state, static_cast<double>(sample->cubin.size()));
  state.counters["cubin_MB"] = static_cast<double>(sample->cubin.size()) / 1e6;
}
BENCHMARK(BM_CubinRewriteCublas)->Unit(benchmark::kMillisecond);

}  // namespace
