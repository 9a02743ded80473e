// LZ4 block decoding of a real compressed cubin: nvcc (PV_NVCC, the CUDA toolkit's nvcc, or
// nvcc on PATH) compiles a generated multi-kernel program into an LZ4-compressed fat binary,
// and the benchmark decodes its sm_90 entry. Prints the output rate in MB/s.

#include <benchmark/benchmark.h>

#include <vector>

#include "common/binary/binary_image.h"
#include "support/bench_inputs.h"
#include "support/bench_rate.h"
#include "support/fatbin_entries.h"

namespace {

struct compressed_cubin_t {
  std::vector<uint8_t> block;
  uint64_t size = 0;
};

compressed_cubin_t make_compressed_cubin() {
  compressed_cubin_t result;
  const std::vector<uint8_t> fatbin = pv_bench::lz4_fatbin({"-arch=sm_90"});
  for (const auto& entry : pv_test::list_fatbin_entries(fatbin)) {
    if (entry.kind == 2 && entry.is_lz4()) {
      auto begin = fatbin.begin() + static_cast<long>(entry.payload_offset);
      result.block.assign(begin, begin + static_cast<long>(entry.compressed_size));
      result.size = entry.uncompressed_size;
      break;
    }
  }
  return result;
}

void BM_Lz4DecodeCubin(benchmark::State& state) {
  static const compressed_cubin_t cubin = make_compressed_cubin();
  if (cubin.block.empty()) {
    state.SkipWithError("no LZ4-compressed cubin: is nvcc available?");
    return;
  }
  std::vector<uint8_t> out(cubin.size + 7);
  for (auto _ : state) {
    uint64_t written = PVBinaryImage::__decompress_lz4(cubin.block.data(), cubin.block.size(), out.data(), cubin.size);
    if (written != cubin.size) {
      state.SkipWithError("decoded size differs from the declared size");
      return;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  pv_bench::report_rate(state, static_cast<double>(cubin.size));
  state.counters["cubin_bytes"] = static_cast<double>(cubin.size);
  state.counters["ratio"] = static_cast<double>(cubin.size) / static_cast<double>(cubin.block.size());
}
BENCHMARK(BM_Lz4DecodeCubin);

}  // namespace
