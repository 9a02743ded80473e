// PTX decoding: nvcc (PV_NVCC, the CUDA toolkit's nvcc, or nvcc on PATH) compiles ordinary
// kernels to PTX, and the benchmark decodes their instruction statements against a
// form table of a few hundred instruction forms. Prints decoded statements per second
// (target: at least 500,000 on one core) and the time to load and compile that
// table (target: under 50 ms).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "ptx/ptx_fixture.h"
#include "support/bench_toolchain.h"

namespace {

namespace fs = std::filesystem;

struct inputs_t {
  pv_bench::ScratchDir scratch{"pv_ptx_bench"};
  fs::path table_path;
  size_t nb_entries = 0;
  std::vector<std::string> list_statements;

  inputs_t() {
    if (scratch.path().empty()) return;
    const fs::path& dir = scratch.path();
    nlohmann::json forms = pv_test::ptx_form_table_fixture();
    nb_entries = forms.size();
    table_path = dir / "forms.json";
    std::ofstream(table_path) << forms.dump();
    std::ofstream(dir / "kernels.cu") << pv_test::ptx_sample_kernels_source();
    if (!pv_bench::run({pv_bench::nvcc(), "-ptx", "-arch=sm_90", "-O3", "-o", (dir / "kernels.ptx").string(),
                        (dir / "kernels.cu").string()})) {
      return;
    }
    std::ifstream in(dir / "kernels.ptx");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    list_statements = pv_test::ptx_statements(text, PVInstructionSet_PTX::blank_comments);
  }
};

const inputs_t& inputs() {
  static const inputs_t value;
  return value;
}

void BM_PtxDecodeStatements(benchmark::State& state) {
  const inputs_t& in = inputs();
  if (in.list_statements.empty()) {
    state.SkipWithError("no PTX statements: is nvcc available?");
    return;
  }
  PVInstructionSet_PTX set("9.0", 0);
  if (set.load_metadata_from_json_file(in.table_path.string()) != PV_SUCCESS) {
    state.SkipWithError("the form table did not load");
    return;
  }
  // Only statements the form table covers are timed; a miss would time the warning.
  std::vector<const uint8_t*> statements;
  for (const std::string& text : in.list_statements) {
    PVInstruction* instruction = nullptr;
    if (set.disassemble(reinterpret_cast<const uint8_t*>(text.c_str()), instruction) == PV_SUCCESS) {
      statements.push_back(reinterpret_cast<const uint8_t*>(text.c_str()));
      delete instruction;
    }
  }
  for (auto _ : state) {
    for (const uint8_t* text : statements) {
      PVInstruction* instruction = nullptr;
      set.disassemble(text, instruction);
      benchmark::DoNotOptimize(instruction);
      delete instruction;
    }
  }
  const double decoded = static_cast<double>(statements.size()) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(decoded));
  state.counters["statements/s"] = benchmark::Counter(decoded, benchmark::Counter::kIsRate);
  state.counters["statements"] = static_cast<double>(statements.size());
  state.counters["undecoded"] = static_cast<double>(in.list_statements.size() - statements.size());
  state.counters["table_entries"] = static_cast<double>(in.nb_entries);
}
BENCHMARK(BM_PtxDecodeStatements)->Unit(benchmark::kMicrosecond);

void BM_PtxLoadFormTable(benchmark::State& state) {
  const inputs_t& in = inputs();
  if (in.table_path.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  for (auto _ : state) {
    PVInstructionSet_PTX set("9.0", 0);
    if (set.load_metadata_from_json_file(in.table_path.string()) != PV_SUCCESS) {
      state.SkipWithError("the form table did not load");
      return;
    }
    benchmark::DoNotOptimize(set.map_mnemonic_to_defs.size());
  }
  state.counters["table_entries"] = static_cast<double>(in.nb_entries);
}
BENCHMARK(BM_PtxLoadFormTable)->Unit(benchmark::kMillisecond);

}  // namespace
