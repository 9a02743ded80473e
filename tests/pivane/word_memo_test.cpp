// The memo of what pivane's listing printed per instruction word: keyed by the word's bytes, its
// size and the instruction set, and bounded in bytes by emptying itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "word_memo.h"

namespace {

using pivane::word_memo_t;

word_memo_t::entry_t entry(const std::string& text) {
  word_memo_t::entry_t made;
  made.text = text;
  made.pc_at = text.size() / 2;
  return made;
}

std::vector<uint8_t> word(uint8_t low, uint8_t high) {
  std::vector<uint8_t> bytes(16, 0);
  bytes[0] = low;
  bytes[15] = high;
  return bytes;
}

TEST(PivaneWordMemo, KeysOnBytesSizeAndInstructionSet) {
  word_memo_t memo(1 << 20);
  memo.set_arch("90");
  const std::vector<uint8_t> a = word(1, 2);
  EXPECT_EQ(memo.find(a.data(), 16), nullptr);
  EXPECT_EQ(memo.add(a.data(), 16, entry("first")).text, "first");
  ASSERT_NE(memo.find(a.data(), 16), nullptr);
  EXPECT_EQ(memo.find(a.data(), 16)->text, "first");
  EXPECT_EQ(memo.find(a.data(), 16)->pc_at, 2u);
  // Any byte tells words apart, and so do the size and the instruction set.
  EXPECT_EQ(memo.find(word(1, 3).data(), 16), nullptr);
  EXPECT_EQ(memo.find(word(0, 2).data(), 16), nullptr);
  EXPECT_EQ(memo.find(a.data(), 8), nullptr);
  memo.set_arch("90a");
  EXPECT_EQ(memo.find(a.data(), 16), nullptr);
  memo.add(a.data(), 16, entry("other set"));
  memo.set_arch("90");
  EXPECT_EQ(memo.find(a.data(), 16)->text, "first");
  // A word longer than any key is printed from its entry but never kept.
  const std::vector<uint8_t> long_word(32, 7);
  EXPECT_EQ(memo.add(long_word.data(), 32, entry("long")).text, "long");
  EXPECT_EQ(memo.find(long_word.data(), 32), nullptr);
}

TEST(PivaneWordMemo, EmptiesItselfRatherThanGrowPastItsBound) {
  const std::string text(1000, 'x');
  word_memo_t memo(4096);
  memo.set_arch("90");
  std::vector<std::vector<uint8_t>> words;
  for (uint8_t i = 0; i < 8; ++i) words.push_back(word(i, 0));
  size_t kept = 0;
  do {
    EXPECT_EQ(memo.add(words[kept].data(), 16, entry(text)).text, text);
    ++kept;
  } while (kept < words.size() && memo.find(words[0].data(), 16) != nullptr);
  // The entry that did not fit is kept alone: the earlier ones went.
  ASSERT_GT(kept, 2u);
  ASSERT_EQ(memo.find(words[0].data(), 16), nullptr);
  EXPECT_NE(memo.find(words[kept - 1].data(), 16), nullptr);
  for (size_t i = 0; i + 1 < kept; ++i) EXPECT_EQ(memo.find(words[i].data(), 16), nullptr) << i;
  // An entry larger than the bound is handed back whole and not kept.
  const std::string huge(8192, 'y');
  EXPECT_EQ(memo.add(words[7].data(), 16, entry(huge)).text, huge);
  EXPECT_EQ(memo.find(words[7].data(), 16), nullptr);
  EXPECT_NE(memo.find(words[kept - 1].data(), 16), nullptr);
}

}  // namespace
