/*
 * Works out the targets of a BRX from two sources, the table words in the constant bank and the
 * recorded target list. The record comes first even when the words win, because its length is the
 * only count of words to read. landed_words reports failure through its why string, and
 * pv_sass_jump_targets then falls back on the record. The outputs are written only on the paths
 * that return true.
 */
#include "fenn/cuda_impl/kernel/sass_jump_targets.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>

#include "common/base/report.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_table_load.h"

namespace {

constexpr uint64_t kWord = 4;

// The words of the BRX's table as the hardware lands them; empty with why when they cannot be
// read. The bank they come from is one of the definition's inputs (kernel_def_cuda_sass_inputs.h).
std::vector<uint64_t> landed_words(const PVKernelDef_CUDA_SASS& def, uint64_t first, uint64_t branch, uint64_t size,
                                   size_t count, uint64_t& load_index, std::string& why) {
  const std::vector<uint8_t>& bank = def.list_jump_table_bank;
  if (bank.empty()) {
    why = "has no constant bank 2 to read its words from";
    return {};
  }
  pv_sass_table_load_t load;
  why = pv_sass_find_table_load(def.list_instructions, first, branch, size, load);
  if (!why.empty()) return {};
  int64_t immediate = 0;
  if (!pv_sass_table_jump_immediate(def.list_instructions[branch], immediate)) {
    why = "adds no immediate that decodes";
    return {};
  }
  // Checking the offset first keeps the subtraction from wrapping, and dividing avoids an overflow
  // of count * kWord. With a bank of 64 bytes and offset 48, four words fit and a count of 5 is
  // refused.
  if (load.offset > bank.size() || count > (bank.size() - load.offset) / kWord) {
    why = "loads its words beyond its constant bank 2";
    return {};
  }
  std::vector<uint64_t> words;
  words.reserve(count);
  // Signed, since the immediate and the words may be negative. Branch 10 of size 16 with immediate
  // -16 gives 176 - 16 = 160, and a word 0xffffffe0 (-32) then lands at 128.
  const int64_t base = static_cast<int64_t>((branch + 1) * size) + immediate;
  for (size_t k = 0; k < count; ++k) {
    const uint8_t* at = bank.data() + load.offset + k * kWord;
    // Built byte by byte, lowest first, so neither the alignment of the offset nor the host's byte
    // order matters.
    const uint32_t word = uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
    // The LDC's word is sign-extended into the register pair the BRX adds to its next pc.
    words.push_back(static_cast<uint64_t>(base + static_cast<int32_t>(word)));
  }
  load_index = load.index;
  return words;
}

}  // namespace

bool pv_sass_jump_targets(const PVKernelDef_CUDA_SASS& def, uint64_t first, uint64_t branch,
                          uint64_t instruction_size, std::vector<uint64_t>& targets, uint64_t& table_load) {
  const uint64_t pc = branch * instruction_size;
  auto listed = def.map_indirect_branch_targets.find(pc);
  if (listed == def.map_indirect_branch_targets.end()) return false;
  const std::vector<uint64_t>& record = listed->second;
  std::string why;
  // Stays at branch when landed_words fails, as that sets it only on success.
  uint64_t load_index = branch;
  std::vector<uint64_t> words = landed_words(def, first, branch, instruction_size, record.size(), load_index, why);
  // Tests why and not words: an empty record yields no words even when its table load was found.
  if (why.empty()) {
    const auto differs = std::mismatch(words.begin(), words.end(), record.begin());
    if (differs.first != words.end()) {
      const size_t k = differs.first - words.begin();
      // The inner product counts the equal positions, so 4 words of which 3 match give 1.
      const size_t nb_differ = words.size() - std::inner_product(words.begin(), words.end(), record.begin(), size_t{0},
                                                                std::plus<>(), std::equal_to<>());
      PV_WARN("kernel %s: word %zu of the table of the BRX at %#lx lands at %#lx, where its record lists target %#lx "
              "(%zu of %zu targets differ); the graph follows the table",
              def.mangled_prototype.c_str(), k, static_cast<unsigned long>(pc),
              static_cast<unsigned long>(*differs.first), static_cast<unsigned long>(*differs.second), nb_differ,
              words.size());
    }
    targets = std::move(words);
    table_load = load_index;
    return true;
  }
  // One nonzero entry is enough to trust the whole record, since 0 may be a real target among
  // others.
  if (std::any_of(record.begin(), record.end(), [](uint64_t target) { return target != 0; }) || record.empty()) {
    targets = record;
    table_load = branch;
    return true;
  }
  PV_WARN("kernel %s: the BRX at %#lx has a record that lists 0 for every target, and its table cannot be read: "
          "the BRX %s",
          def.mangled_prototype.c_str(), static_cast<unsigned long>(pc), why.c_str());
  return false;
}
