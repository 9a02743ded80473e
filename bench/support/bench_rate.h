#pragma once

// The rate the benchmarks print: bytes processed, and the same in MB/s as a counter of its own.

#include <benchmark/benchmark.h>

#include <cstdint>

namespace pv_bench {

inline void report_rate(benchmark::State& state, double bytes_per_iteration) {
  const double bytes = bytes_per_iteration * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace pv_bench
