// Planning register migrations over real sm_90 code made by nvcc, with a trace point at every
// instruction:
//   BM_PlanHeldValues/<kernel>/<values>  plan() for a kernel of 144 (0) or 520 (1)
//                                        instructions and a list of held values with distinct
//                                        ids. The first 332 take every register that can hold a
//                                        value (R0-R254, P0-P6, UR0-UR62, UP0-UP6) once; longer
//                                        lists name some register twice, which no plan can
//                                        honour. Time should grow with the kernel and with the
//                                        list, not with the list's square.
// Counters: instructions of the kernel, values given, values kept, and plan's return code.
// Reports are limited to errors, so that the figures are the planning's, not the log's.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/base/report.h"
#include "common/base/retval.h"
#include "fenn/cuda_impl/analysis/register_migration.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "support/bench_sm90.h"
#include "support/bench_toolchain.h"

namespace {

// Loops that keep many registers live, so that held values have to move often.
const char* k_source = R"(
template <int U> __device__ __forceinline__ void body(float* out, const float* in, int n) {
  float acc[U];
#pragma unroll
  for (int k = 0; k < U; ++k) acc[k] = in[threadIdx.x + k * 256];
  for (int i = 0; i < n; ++i) {
#pragma unroll
    for (int k = 0; k < U; ++k) acc[k] = acc[k] * acc[(k + 1) % U] + in[i + k];
    if (acc[0] > n) acc[1] += atomicAdd(out + i, acc[2]);
  }
#pragma unroll
  for (int k = 0; k < U; ++k) out[threadIdx.x + k * 256] = acc[k];
}
extern "C" __global__ void k_small(float* out, const float* in, int n) { body<24>(out, in, n); }
extern "C" __global__ void k_large(float* out, const float* in, int n) { body<120>(out, in, n); }
)";

struct kernels_t {
  std::unique_ptr<PVBinaryImage_CUDACubin> image;
  std::map<std::string, PVKernelDef*> defs;
  ~kernels_t() {
    for (auto& [name, def] : defs) delete def;
  }
};

// Both kernels decoded, with their graphs and liveness; null when nvcc or the description is
// missing.
const kernels_t* kernels() {
  static const std::unique_ptr<kernels_t> made = []() -> std::unique_ptr<kernels_t> {
    if (!pv_bench::sm90_registered()) return nullptr;
    // The planner logs every value and trace pc; the benchmark times the planning.
    pv_report_set_max_level(PV_REPORT_ERROR);
    const std::vector<uint8_t> bytes = pv_bench::nvcc_output(k_source, {"-cubin", "-arch=sm_90", "-O3"}, ".cubin");
    if (bytes.empty()) return nullptr;
    auto all = std::make_unique<kernels_t>();
    all->image = std::make_unique<PVBinaryImage_CUDACubin>();
    all->image->fill(bytes.data(), bytes.size());
    if (all->image->parse() != PV_SUCCESS) return nullptr;
    all->defs = all->image->get_map_kernel_def();
    for (auto& [name, def] : all->defs) {
      if (def->parse_cfg() != PV_SUCCESS || def->parse_register_liveness() != PV_SUCCESS) return nullptr;
    }
    return all;
  }();
  return made.get();
}

// count values with distinct ids, taking the registers that can hold a value in turn.
std::vector<PVRegisterMigrationPlanner::HeldValue> held_values(uint64_t count) {
  std::vector<std::pair<const char*, uint64_t>> registers;
  for (const pv_sass_register_class_t& reg_class : kPvSassRegisterClasses) {
    for (uint64_t reg = 0; reg < reg_class.valueless; ++reg) registers.emplace_back(reg_class.name, reg);
  }
  std::vector<PVRegisterMigrationPlanner::HeldValue> values;
  for (uint64_t id = 0; id < count; ++id) {
    const auto& [reg_type, reg] = registers[id % registers.size()];
    values.push_back({id, "v" + std::to_string(id), reg_type, reg});
  }
  return values;
}

void BM_PlanHeldValues(benchmark::State& state) {
  const kernels_t* all = kernels();
  if (all == nullptr) {
    state.SkipWithError("no sm_90 description or nvcc");
    return;
  }
  const auto* def = dynamic_cast<const PVKernelDef_CUDA_SASS*>(all->defs.at(state.range(0) == 0 ? "k_small" : "k_large"));
  const std::vector<PVRegisterMigrationPlanner::HeldValue> values = held_values(state.range(1));
  std::set<uint64_t> trace_pcs;
  for (uint64_t i = 0; i < def->list_instructions.size(); ++i) trace_pcs.insert(i * 16);
  PVRegisterMigrationPlanner planner;
  PVMigrationResult result;
  pv_retval_t retval = PV_SUCCESS;
  for (auto _ : state) {
    retval = planner.plan(def, values, trace_pcs, 16, result);
    benchmark::DoNotOptimize(result);
  }
  state.counters["instructions"] = static_cast<double>(def->list_instructions.size());
  state.counters["values"] = static_cast<double>(values.size());
  state.counters["kept"] = static_cast<double>(result.map_value_movs.size());
  state.counters["retval"] = static_cast<double>(retval);
}
BENCHMARK(BM_PlanHeldValues)
    ->ArgsProduct({{0, 1}, {40, 80, 166, 332, 5000, 20000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
