// LZ4 block decoding of a real compressed cubin: nvcc (PV_NVCC, the CUDA toolkit's nvcc, or
// nvcc on PATH) compiles a generated multi-kernel program into an LZ4-compressed fat binary,
// and the benchmark decodes its sm_90 entry. Prints the output rate in MB/s.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/binary/binary_image.h"
#include "support/fatbin_entries.h"
#include "support/bench_toolchain.h"

namespace {

std::string kernel_source() {
  std::ostringstream src;
  src << "template <int K> __global__ void kernel(float* out, const float* in, int n) {\n"
         "  int i = blockIdx.x * blockDim.x + threadIdx.x;\n"
         "  float acc = 0.f;\n"
         "#pragma unroll\n"
         "  for (int j = 0; j < 48; ++j) acc += in[(i + j * K) % n] * (j + K);\n"
         "  if (acc > K) out[i] = acc; else out[(i * K) % n] = acc - K;\n"
         "}\n";
  for (int k = 1; k <= 48; ++k) {
    src << "template __global__ void kernel<" << k << ">(float*, const float*, int);\n";
  }
  return src.str();
}

struct compressed_cubin_t {
  std::vector<uint8_t> block;
  uint64_t size = 0;
};

compressed_cubin_t make_compressed_cubin() {
  compressed_cubin_t result;
  std::vector<uint8_t> fatbin;
  {
    pv_bench::ScratchDir dir("pv_lz4_bench");
    if (dir.path().empty()) return result;
    std::ofstream(dir.path() / "kernels.cu") << kernel_source();
    if (pv_bench::run({pv_bench::nvcc(), "-fatbin", "-arch=sm_90", "--compress-mode=speed", "-Xfatbin=-compress-all",
                       "-o", (dir.path() / "kernels.fatbin").string(), (dir.path() / "kernels.cu").string()})) {
      std::ifstream in(dir.path() / "kernels.fatbin", std::ios::binary);
      fatbin.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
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
  const double bytes = static_cast<double>(cubin.size) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["cubin_bytes"] = static_cast<double>(cubin.size);
  state.counters["ratio"] = static_cast<double>(cubin.size) / static_cast<double>(cubin.block.size());
}
BENCHMARK(BM_Lz4DecodeCubin);

}  // namespace
