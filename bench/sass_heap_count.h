#pragma once

// What decoded SASS instructions hold on the heap, counted with heap_count.h (which this header
// brings in: include it from one source of a benchmark program only).

#include <thread>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "heap_count.h"

namespace pv_bench {

// Heap bytes per instruction with every word decoded and kept, measured on a fresh thread
// (which reuses no released objects of the caller's).
inline double held_bytes_per_instruction(PVInstructionSet_SASS& set, const std::vector<std::vector<uint8_t>>& words) {
  double per_instruction = 0;
  std::thread([&] {
    std::vector<PVInstruction*> kept;
    kept.reserve(words.size());
    t_live_bytes = 0;
    t_counting = true;
    for (const auto& word : words) {
      PVInstruction* instruction = nullptr;
      set.disassemble(word.data(), instruction);
      kept.push_back(instruction);
    }
    t_counting = false;
    per_instruction = static_cast<double>(t_live_bytes) / static_cast<double>(kept.size());
    for (PVInstruction* instruction : kept) delete instruction;
  }).join();
  return per_instruction;
}

}  // namespace pv_bench
