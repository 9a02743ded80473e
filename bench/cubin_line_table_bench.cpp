// Memory of a cubin's line tables, on a two-kernel -lineinfo cubin made by nvcc whose ".debug_line"
// is replaced by a hostile one of the same few kilobytes:
//   BM_LineTableMemory/rows   20,000 rows, one byte of program each, under a directory of 16,000
//                             bytes (a 50 KB file): nearly all lie past the kernel's code.
//   BM_LineTableMemory/files  a file table of 20,000 entries under that directory, one row.
// Each parses the cubin and hands out every kernel, once reading the line tables and once with
// skip_line_tables (what a command that prints no source line sets). Counters: the input's
// bytes, the heap's peak during the run and what stays held, each also as a multiple of the
// input. The peak should stay a small multiple of the input: rows past a kernel's code are left
// out, file paths are made only for the files rows name, and no line maps are made without need.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/binary/cubin_rewrite.h"
#include "heap_count.h"
#include "support/bench_sm90.h"
#include "support/bench_toolchain.h"

namespace {

constexpr size_t kDirectory = 16000;
constexpr size_t kCount = 20000;

const char* const kSource = R"(
extern "C" __global__ void first(float* data, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] += 1.f;
}
extern "C" __global__ void second(float* data, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] *= 2.f;
}
)";

void put_le(std::vector<uint8_t>& out, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One DWARF 2 unit: a directory of kDirectory bytes, `files` files in it, and `rows` rows of one
// special opcode each (address and line one further) after a set_address at `operand`.
std::vector<uint8_t> line_unit(size_t files, size_t rows, size_t& operand) {
  std::vector<uint8_t> header = {1, 1, static_cast<uint8_t>(-5), 14, 10, 0, 1, 1, 1, 1, 0, 0, 0, 1};
  header.insert(header.end(), kDirectory, 'd');
  header.insert(header.end(), {0, 0});
  for (size_t i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".cu";
    header.insert(header.end(), name.begin(), name.end());
    header.insert(header.end(), {0, 1, 0, 0});
  }
  header.push_back(0);
  std::vector<uint8_t> program = {0, 9, 2};
  const size_t operand_in_program = program.size();
  program.insert(program.end(), 8, 0);
  // Special opcode 10 + 6 + 14: line += -5 + 6, address += 1.
  program.insert(program.end(), rows, static_cast<uint8_t>(10 + 6 + 14));
  program.insert(program.end(), {0, 1, 1});
  std::vector<uint8_t> unit;
  put_le(unit, 2 + 4 + header.size() + program.size(), 4);
  put_le(unit, 2, 2);
  put_le(unit, header.size(), 4);
  unit.insert(unit.end(), header.begin(), header.end());
  operand = unit.size() + operand_in_program;
  unit.insert(unit.end(), program.begin(), program.end());
  return unit;
}

// The nvcc cubin with that unit as its ".debug_line", its relocation moved to the operand; empty
// when it cannot be made.
std::vector<uint8_t> hostile_cubin(size_t files, size_t rows) {
  const std::vector<uint8_t> cubin =
      pv_bench::nvcc_output(kSource, {"-cubin", "-arch=sm_90", "-lineinfo"}, ".cubin");
  pv_cubin_elf_t file;
  const uint8_t* relocations = nullptr;
  size_t size = 0;
  if (cubin.empty() || file.open(cubin.data(), cubin.size()) != PV_SUCCESS ||
      file.section_bytes(".rela.debug_line", relocations, size) != PV_SUCCESS || size < 24) {
    return {};
  }
  size_t operand = 0;
  pv_cubin_section_contents contents;
  contents[".debug_line"] = line_unit(files, rows, operand);
  std::vector<uint8_t> relocation(relocations, relocations + 24);
  for (int i = 0; i < 8; ++i) relocation[i] = static_cast<uint8_t>(operand >> (8 * i));
  contents[".rela.debug_line"] = relocation;
  std::vector<uint8_t> out;
  if (pv_rewrite_cubin_sections(cubin, contents, out) != PV_SUCCESS) return {};
  return out;
}

void BM_LineTableMemory(benchmark::State& state, size_t files, size_t rows) {
  if (!pv_bench::sm90_registered()) {
    state.SkipWithError("no sm_90 description beside the library");
    return;
  }
  const std::vector<uint8_t> cubin = hostile_cubin(files, rows);
  if (cubin.empty()) {
    state.SkipWithError("nvcc or the cubin rewrite failed");
    return;
  }
  for (auto _ : state) {
    for (const bool skip : {false, true}) {
      int64_t peak = 0;
      int64_t held = 0;
      // Counted on a thread of its own, so that nothing else is counted.
      std::thread([&] {
        pv_bench::t_live_bytes = 0;
        pv_bench::t_peak_bytes = 0;
        pv_bench::t_counting = true;
        {
          PVBinaryImage_CUDACubin image;
          image.params()->skip_line_tables = skip;
          image.fill(cubin.data(), cubin.size());
          std::map<std::string, PVKernelDef*> defs = image.get_map_kernel_def();
          held = pv_bench::t_live_bytes;
          for (auto& [name, def] : defs) delete def;
        }
        peak = pv_bench::t_peak_bytes;
        pv_bench::t_counting = false;
      }).join();
      const double input = static_cast<double>(cubin.size());
      const std::string kind = skip ? "skip_lines_" : "lines_";
      state.counters["input_bytes"] = input;
      state.counters[kind + "peak_bytes"] = static_cast<double>(peak);
      state.counters[kind + "held_bytes"] = static_cast<double>(held);
      state.counters[kind + "peak_per_input"] = static_cast<double>(peak) / input;
    }
  }
}

BENCHMARK_CAPTURE(BM_LineTableMemory, rows, 1, kCount)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LineTableMemory, files, kCount, 1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
