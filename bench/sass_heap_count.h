#pragma once

// What decoded SASS instructions hold on the heap, counted with heap_count.h (which this header
// brings in: include it from one source of a benchmark program only).

#include <thread>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "heap_count.h"

namespace pv_bench {

// Heap bytes per instruction with every word decoded and kept, measured on a fresh thread
// (which reuses no released objects of the caller's).
inline double held_bytes_per_instruction(PVInstructionSet_SASS& set, const std::vector<std::vector<uint8_t>>& words) {
  double per_instruction = 0;
  std::thread([&] {
    using pools_t = pool_reading_t<PVInstruction_SASS, PVOperand_SASS>;
    std::vector<PVInstruction*> kept;
    kept.reserve(words.size());
    const pools_t before;
    t_live_bytes = 0;
    t_counting = true;
    for (const auto& word : words) {
      PVInstruction* instruction = nullptr;
      set.disassemble(word.data(), instruction);
      kept.push_back(instruction);
    }
    t_counting = false;
    const int64_t held = pools_t::held_between(before, pools_t(), t_live_bytes);
    per_instruction = static_cast<double>(held) / static_cast<double>(kept.size());
    for (PVInstruction* instruction : kept) delete instruction;
  }).join();
  return per_instruction;
}

}  // namespace pv_bench
