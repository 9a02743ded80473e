// Walking and decompressing real fat binaries with the library's reader, in MB/s of content:
//   BM_FatbinCublasZstd    every entry of cuBLAS's .nv_fatbin section (all zstd-compressed),
//                          found beside nvcc (PV_NVCC, the toolkit's nvcc, or nvcc on PATH);
//   BM_ZstdOwnCublas       the same payloads through zstd's own one-shot decompression into
//                          buffers made beforehand: the speed the reader is held against;
//   BM_FatbinLz4           the entries of an nvcc-made fat binary compressed for speed (LZ4),
//                          since the CUDA libraries ship no LZ4 entries.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <filesystem>
#include <vector>

#include "fenn/cuda_impl/binary/fatbin_reader.h"
#include "support/bench_inputs.h"
#include "support/bench_rate.h"
#include "support/fatbin_file.h"

namespace {

// Each benchmark gets its input ready before the timed loop and skips with an error when there is
// none. The two cuBLAS benchmarks share one file object, built on the first call and kept for the
// life of the process, so opening it falls outside both timings. Each iteration sets the byte
// count back to zero, so the reported rate is given the content of one pass rather than a sum over
// passes.
const pv_test::FatbinFile* cublas() {
  static pv_test::FatbinFile* file = [] {
    const std::vector<std::filesystem::path> found = pv_test::cuda_libraries({"libcublas.so."});
    return found.empty() ? nullptr : new pv_test::FatbinFile(found.front());
  }();
  // The lambda runs once but these checks run on each call: no library, a load error and an empty
  // entry list all reach the caller as null.
  return file != nullptr && file->error().empty() && !file->entries().empty() ? file : nullptr;
}

void BM_FatbinCublasZstd(benchmark::State& state) {
  const pv_test::FatbinFile* file = cublas();
  if (file == nullptr) {
    state.SkipWithError("no cuBLAS beside nvcc");
    return;
  }
  double produced = 0;
  // Kept outside the loops so that its storage can be reused from entry to entry.
  std::vector<uint8_t> content;
  for (auto _ : state) {
    produced = 0;
    for (const pv_cuda_fatbin_span_t& span : file->containers()) {
      // Listing is timed along with decompression here, while BM_ZstdOwnCublas times decompression
      // alone.
      std::vector<pv_cuda_fatbin_entry_t> entries;
      PVUtilFatbin::list_entries(file->data() + span.offset, span.size, entries);
      for (const pv_cuda_fatbin_entry_t& entry : entries) {
        if (PVUtilFatbin::read_content(file->data() + span.offset, span.size, entry, content) != PV_SUCCESS) {
          state.SkipWithError("an entry does not decompress");
          return;
        }
        produced += static_cast<double>(content.size());
        benchmark::DoNotOptimize(content.data());
      }
    }
  }
  pv_bench::report_rate(state, produced);
}
BENCHMARK(BM_FatbinCublasZstd)->Unit(benchmark::kMillisecond);

void BM_ZstdOwnCublas(benchmark::State& state) {
  const pv_test::FatbinFile* file = cublas();
  if (file == nullptr) {
    state.SkipWithError("no cuBLAS beside nvcc");
    return;
  }
  std::vector<std::vector<uint8_t>> outputs;
  // Buffer i belongs to entry i. Each is sized and zero-filled here, so neither cost is timed.
  for (const auto& e : file->entries()) outputs.emplace_back(e.entry.decompressed_size);
  // One context serves every payload, which spares zstd setting up its working state on each call.
  ZSTD_DCtx* context = ZSTD_createDCtx();
  double produced = 0;
  for (auto _ : state) {
    produced = 0;
    for (size_t i = 0; i < file->entries().size(); ++i) {
      const auto& e = file->entries()[i];
      // The payload offset counts from the start of the entry's container, not of the file.
      const uint8_t* payload = file->container_data(e) + e.entry.payload_offset;
      size_t n = ZSTD_decompressDCtx(context, outputs[i].data(), outputs[i].size(), payload, e.entry.data_size);
      produced += static_cast<double>(n);
      benchmark::DoNotOptimize(outputs[i].data());
    }
  }
  ZSTD_freeDCtx(context);
  pv_bench::report_rate(state, produced);
}
BENCHMARK(BM_ZstdOwnCublas)->Unit(benchmark::kMillisecond);

void BM_FatbinLz4(benchmark::State& state) {
  // Static, since the library may call this function several times to settle the iteration count,
  // and nvcc should run only once.
  static const std::vector<uint8_t> fatbin = pv_bench::lz4_fatbin(
      {"-gencode=arch=compute_90,code=[sm_90,compute_90]", "-gencode=arch=compute_100,code=sm_100"});
  std::vector<pv_cuda_fatbin_entry_t> entries;
  if (PVUtilFatbin::list_entries(fatbin.data(), fatbin.size(), entries) != PV_SUCCESS || entries.empty()) {
    state.SkipWithError("no LZ4 fat binary: is nvcc available?");
    return;
  }
  double produced = 0;
  std::vector<uint8_t> content;
  for (auto _ : state) {
    produced = 0;
    // Listed again although the check above filled entries, so that the walk is part of the
    // timing.
    PVUtilFatbin::list_entries(fatbin.data(), fatbin.size(), entries);
    for (const pv_cuda_fatbin_entry_t& entry : entries) {
      // The compression test comes first, so an entry stored otherwise ends the run without being
      // read.
      if (entry.compression() != PV_CUDA_FATBIN_LZ4 ||
          PVUtilFatbin::read_content(fatbin.data(), fatbin.size(), entry, content) != PV_SUCCESS) {
        state.SkipWithError("an entry is not LZ4 or does not decompress");
        return;
      }
      produced += static_cast<double>(content.size());
      benchmark::DoNotOptimize(content.data());
    }
  }
  pv_bench::report_rate(state, produced);
}
BENCHMARK(BM_FatbinLz4);

}  // namespace
