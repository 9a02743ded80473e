#pragma once

// What decoded SASS instructions hold on the heap. Included by one source of a benchmark
// program: it replaces the program's operator new and delete with ones that count the bytes a
// counting thread allocates and releases; other threads (the timed loops) pay nothing for it.

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"

namespace pv_bench {

inline thread_local bool t_counting = false;
inline thread_local int64_t t_live_bytes = 0;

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

// Every form that its deletes can release is replaced: std::stable_sort takes its buffer with
// the nothrow form and gives it back with the plain sized delete, so a nothrow form left to the
// runtime (a sanitizer's, which keeps its own books) would be freed here by free().
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  void* p = malloc(size == 0 ? 1 : size);
  if (p != nullptr && pv_bench::t_counting) pv_bench::t_live_bytes += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}
void* operator new(size_t size) {
  void* p = operator new(size, std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (pv_bench::t_counting) pv_bench::t_live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
