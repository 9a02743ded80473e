// Decoding and encoding throughput of the SASS codec on a synthetic description shaped like
// real sm_90 code: 48 opcode keys with 12 candidate classes each (told apart by constant
// fields, the last one an alternative class), every class with about ten operands and
// modifiers (guard predicate, registers with reuse flags, a scaled signed immediate, a
// constant-bank operand, scheduling modifiers packed through a field table, an enumerated
// modifier). The word stream is made by encoding random values of random classes.
//
// Prints words per second for decoding (each word decoded into an instruction, which is then
// destroyed) and for encoding (an instruction whose cached word was emptied), and the memory
// one decoded instruction holds.
// sass_real_words_bench does the same on real words with the shipped description.

#include <benchmark/benchmark.h>

#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "sass_encode_loop.h"
#include "sass_heap_count.h"
#include "support/sass_desc_builder.h"

namespace {

using pv_test::SassDescBuilder;
using pv_test::SassOperand;

constexpr int kKeys = 48;
constexpr int kClassesPerKey = 12;
constexpr size_t kWords = 4096;

SassDescBuilder sm90_shaped_description() {
  SassDescBuilder desc;
  std::vector<pv_test::SassTableMapping> sched;
  for (int v = 0; v < 256; ++v) sched.push_back({{v & 1, (v >> 1) & 31, (v >> 6) & 1, (v >> 7) & 1}, v});
  desc.add_table("TABLES_sched_0", sched);
  desc.add_enum("PM_PRED", {{"PM0", 0}, {"PM1", 1}, {"PM2", 2}, {"PM3", 3}});
  desc.add_enum("REUSE", {{"noreuse", 0}, {"reuse", 1}});
  for (int k = 0; k < kKeys; ++k) {
    for (int c = 0; c < kClassesPerKey; ++c) {
      auto& cls = desc.add_class("op" + std::to_string(k) + "_" + std::to_string(c) + "__RRR", 0x100 + k * 7);
      cls.alternative(c == kClassesPerKey - 1)
          .constant("op_ext", {{72, 75}}, static_cast<uint64_t>(c))
          .constant("op_mode", {{76, 77}}, static_cast<uint64_t>(c % 3))
          .field("Opcode", {{0, 11}})
          .field("Pg", {{12, 14}})
          .field("Pg@not", {{15, 15}})
          .field("Rd", {{16, 23}})
          .field("Ra", {{24, 31}})
          .field("reuse_a", {{122, 122}})
          .field("Rb", {{32, 39}})
          .field("reuse_b", {{123, 123}})
          .scaled_field("sImm", {{40, 55}, {56, 63}}, 4)
          .field("Sa_bank", {{64, 68}})
          .field("Sa_addr", {{78, 90}})
          .combined_field("batch_t", {{105, 112}}, "TABLES_sched_0", 0)
          .combined_field("usched_info", {{105, 112}}, "TABLES_sched_0", 1)
          .combined_field("req_bit_set", {{105, 112}}, "TABLES_sched_0", 2)
          .combined_field("reuse_src_a", {{105, 112}}, "TABLES_sched_0", 3)
          .field("pm_pred", {{113, 114}})
          .operand("Opcode", SassOperand("opcode", "Opcode").constrain("WIDEONLY", "wide"))
          .operand("Pg", SassOperand("Predicate", "Pg"))
          .operand("Pg@not", SassOperand("Predicate", "Pg@not"))
          .operand("Rd", SassOperand("Register", "Rd").optype("w"))
          .operand("Ra", SassOperand("Register", "Ra").constrain("REUSE", "reuse_a"))
          .operand("Rb", SassOperand("Register", "Rb").constrain("REUSE", "reuse_b"))
          .operand("sImm", SassOperand("SImm", "sImm").imm(26, true))
          .operand("Sa", SassOperand("C", "Sa")
                             .sub("c_first", SassOperand("Immediate", "Sa_bank"))
                             .sub("c_second", SassOperand("Immediate", "Sa_addr")))
          .modifier("batch_t", SassOperand("BATCH_T", "batch_t"))
          .modifier("usched_info", SassOperand("USCHED_INFO", "usched_info"))
          .modifier("req_bit_set", SassOperand("REQ", "req_bit_set"))
          .modifier("reuse_src_a", SassOperand("REUSE", "reuse_src_a"))
          .modifier("pm_pred", SassOperand("PM_PRED", "pm_pred"));
    }
  }
  return desc;
}

struct Fixture {
  pv_test::RegisteredSassSet set{"90", 16};
  std::vector<std::vector<uint8_t>> words;

  Fixture() {
    if (sm90_shaped_description().load(set.set()) != PV_SUCCESS) std::abort();
    std::mt19937_64 rng(90);
    const auto& defs = set->list_instruction_defs;
    while (words.size() < kWords) {
      PVInstruction* shell = nullptr;
      if (defs[rng() % defs.size()]->create_instruction_shell(shell) != PV_SUCCESS) std::abort();
      auto* instruction = static_cast<PVInstruction_SASS*>(shell);
      instruction->set_operand_unsigned("Pg", "", "", rng() % 8);
      instruction->set_operand_unsigned("Rd", "", "", rng() % 256);
      instruction->set_operand_unsigned("Ra", "", "", rng() % 256);
      instruction->set_operand_unsigned("Rb", "", "", rng() % 256);
      instruction->set_constrain_unsigned("Ra", "", "", "reuse_a", rng() % 2);
      instruction->set_operand_signed("sImm", "", "", static_cast<int64_t>(rng() % 4096) * 4 - 8192);
      instruction->set_operand_unsigned("Sa", "c_first", "Sa_bank", rng() % 32);
      instruction->set_operand_unsigned("Sa", "c_second", "Sa_addr", rng() % 8192);
      uint64_t s = rng() % 256;
      instruction->set_modifier("batch_t", s & 1);
      instruction->set_modifier("usched_info", (s >> 1) & 31);
      instruction->set_modifier("req_bit_set", (s >> 6) & 1);
      instruction->set_modifier("reuse_src_a", (s >> 7) & 1);
      std::vector<uint8_t> word;
      if (instruction->encode(word) != PV_SUCCESS) std::abort();
      words.push_back(word);
      delete instruction;
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Decode(benchmark::State& state) {
  Fixture& f = fixture();
  const size_t nb_words = static_cast<size_t>(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    PVInstruction* instruction = nullptr;
    if (f.set->disassemble(f.words[i].data(), instruction) != PV_SUCCESS) std::abort();
    benchmark::DoNotOptimize(instruction);
    delete instruction;
    i = (i + 1) % nb_words;
  }
  state.counters["words/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);

  state.counters["bytes/instruction"] = pv_bench::held_bytes_per_instruction(f.set.set(), f.words);
}
BENCHMARK(BM_Decode)->Arg(1)->Arg(kWords);

void BM_Encode(benchmark::State& state) {
  Fixture& f = fixture();
  pv_bench::encode_words(state, f.set.set(), f.words, static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_Encode)->Arg(1)->Arg(kWords);

}  // namespace
