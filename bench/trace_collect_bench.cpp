// collect() of the trace_dmem_cycle task: the trace file of launches of 2^14 and 2^20 threads,
// written from the device stand-in's buffer into a private folder of the benchmark's own. Prints
// results per second and the most heap collect() holds at once, per thread: the copy of the
// 32-byte records and pieces of text of a fixed size, whatever the number of threads.

#include <benchmark/benchmark.h>

#include <string>

#include "common/util/util_private_dir.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_tasks.h"
#include "fenn/cuda_impl/kernel/kernel_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "heap_count.h"
#include "support/cuda_stand_in.h"
#include "support/test_env.h"

namespace {

void BM_TraceCollect(benchmark::State& state) {
  const auto nb_threads = static_cast<uint32_t>(state.range(0));
  pv_test::CudaStandIn cuda;
  pv_test::TempDir dir;
  PVUtilPrivateDir::set_override((dir / "pivane").string());
  PVKernelDef_CUDA_SASS def;
  def.mangled_prototype = "_Z5probePfPKfi";
  PVKernel_CUDA kernel(&def);
  kernel.grid_dim_x = nb_threads / 256;
  kernel.block_dim_x = 256;
  PVInstrumentCxt_CUDA_TraceDmemCycle cxt(nullptr, &kernel);
  int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (pv_trace_buffer_open(cxt, nb_threads) != PV_SUCCESS) {
      state.SkipWithError("no trace buffer");
      break;
    }
    pv_bench::t_live_bytes = 0;
    pv_bench::t_peak_bytes = 0;

    state.ResumeTiming();
    pv_bench::t_counting = true;
    const pv_retval_t retval = cxt.collect();
    pv_bench::t_counting = false;
    if (retval != PV_SUCCESS) {
      state.SkipWithError("collect() failed");
      break;
    }
    peak = std::max(peak, pv_bench::t_peak_bytes);
  }
  PVUtilPrivateDir::set_override("");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * nb_threads);
  state.counters["threads"] = nb_threads;
  state.counters["peak_heap_bytes_per_thread"] = static_cast<double>(peak) / nb_threads;
}
// The registration's object comes from the counting operator new, which the compiler does not
// inline here, while the delete of its cleanup path is inlined down to free(): both are this
// file's malloc and free, which the warning cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
BENCHMARK(BM_TraceCollect)->Arg(1 << 14)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);
#pragma GCC diagnostic pop

}  // namespace
