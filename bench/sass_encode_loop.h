#pragma once

// The timed encode loop of the SASS benchmarks: the first nb_words words are decoded outside the
// timing, then encoded in turn, one per iteration; prints words per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"

namespace pv_bench {

inline void encode_words(benchmark::State& state, PVInstructionSet_SASS& set,
                         const std::vector<std::vector<uint8_t>>& words, size_t nb_words) {
  std::vector<std::unique_ptr<PVInstruction>> decoded;
  for (size_t k = 0; k < nb_words; ++k) {
    PVInstruction* instruction = nullptr;
    set.disassemble(words[k].data(), instruction);
    decoded.emplace_back(instruction);
  }
  std::vector<uint8_t> bytes;
  size_t i = 0;
  for (auto _ : state) {
    PVInstruction& instruction = *decoded[i];
    instruction.bytes.clear();
    if (instruction.encode(bytes) != PV_SUCCESS) std::abort();
    benchmark::DoNotOptimize(bytes.data());
    i = (i + 1) % nb_words;
  }
  state.counters["words/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace pv_bench
