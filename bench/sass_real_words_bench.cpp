// Decoding and encoding throughput of the SASS codec on real words, with the shipped sm_90
// description (the assets beside the built library): the words of the sm_90 kernels of cuRAND,
// found beside nvcc, that the description decodes (at most kRealWords, in file order).
//
// Prints words per second for decoding (each word decoded into an instruction, which is then
// destroyed), for decoding with the text form of each instruction, and for encoding (an
// instruction whose cached word was emptied), and the heap one decoded instruction holds.
// tools/fatbin/decode_speed.py measures the whole program against the reference disassembler.

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/lib/fenn_lib.h"
#include "sass_encode_loop.h"
#include "sass_heap_count.h"
#include "support/fatbin_file.h"

namespace {

// The shipped sm_90 set and the words of cuRAND's sm_90 kernels that it decodes (at most
// kRealWords of them, in file order).
constexpr size_t kRealWords = 1 << 15;

struct RealWords {
  PVInstructionSet_SASS* set = nullptr;
  std::vector<std::vector<uint8_t>> words;
  std::string error;

  RealWords() {
    try {
      __pv_run_load_sequence(__pv_instruction_set_directory_of(PV_LIBRARY_FILE));
    } catch (const std::exception& failure) {
      error = failure.what();
      return;
    }
    set = PVKernelDef_CUDA_SASS::find_instruction_set("90");
    const auto libraries = pv_test::cuda_libraries({"libcurand.so."});
    if (set == nullptr || libraries.empty()) {
      error = set == nullptr ? "no sm_90 instruction set" : "no cuRAND beside nvcc";
      return;
    }
    pv_test::FatbinFile file(libraries.front());
    for (const pv_test::FatbinFile::entry_t& e : file.entries()) {
      if (e.entry.kind != PV_CUDA_FATBIN_KIND_ELF || e.entry.arch != 90) continue;
      const std::vector<uint8_t> cubin = file.content(e);
      pv_cubin_elf_t elf;
      std::vector<pv_cubin_text_section> sections;
      if (elf.open(cubin.data(), cubin.size()) != PV_SUCCESS || pv_read_cubin_text_sections(elf, sections) != PV_SUCCESS) {
        continue;
      }
      for (const pv_cubin_text_section& section : sections) {
        for (size_t pc = 0; pc + 16 <= section.size && words.size() < kRealWords; pc += 16) {
          PVInstruction* instruction = nullptr;
          if (set->disassemble(section.bytes + pc, instruction) == PV_SUCCESS) {
            words.emplace_back(section.bytes + pc, section.bytes + pc + 16);
          }
          delete instruction;
        }
      }
      if (words.size() == kRealWords) break;
    }
    if (words.empty()) error = "no sm_90 words in cuRAND";
  }
};

RealWords* real_words(benchmark::State& state) {
  static RealWords real;
  if (!real.error.empty()) {
    state.SkipWithError(real.error.c_str());
    return nullptr;
  }
  return &real;
}

// Decoding alone, or decoding and writing the text form; only the first reports the heap held.
template <bool with_text>
void BM_DecodeRealWords(benchmark::State& state) {
  RealWords* real = real_words(state);
  if (real == nullptr) return;
  size_t i = 0;
  for (auto _ : state) {
    PVInstruction* instruction = nullptr;
    real->set->disassemble(real->words[i].data(), instruction);
    if constexpr (with_text) {
      std::string text = instruction->str(true, false);
      benchmark::DoNotOptimize(text.data());
    }
    benchmark::DoNotOptimize(instruction);
    delete instruction;
    i = (i + 1) % real->words.size();
  }
  state.counters["words/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if constexpr (!with_text) {
    state.counters["bytes/instruction"] = pv_bench::held_bytes_per_instruction(*real->set, real->words);
  }
}
BENCHMARK(BM_DecodeRealWords<false>)->Name("BM_DecodeRealWords");
BENCHMARK(BM_DecodeRealWords<true>)->Name("BM_DecodeTextRealWords");

void BM_EncodeRealWords(benchmark::State& state) {
  RealWords* real = real_words(state);
  if (real == nullptr) return;
  pv_bench::encode_words(state, *real->set, real->words, real->words.size());
}
BENCHMARK(BM_EncodeRealWords);

}  // namespace
