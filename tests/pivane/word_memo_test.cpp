// The memo of what pivane's listing printed per instruction word: keyed by the word's bytes, its
// size and the instruction set, and bounded in bytes by dropping its older generation.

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

// The text kept for the word, or "(none)".
std::string text_of(const word_memo_t& memo, const std::vector<uint8_t>& bytes, size_t size = 16) {
  word_memo_t::entry_t found;
  return memo.find(bytes.data(), size, found) ? std::string(found.text) : "(none)";
}

TEST(PivaneWordMemo, KeysOnBytesSizeAndInstructionSet) {
  word_memo_t memo(16 << 20);
  memo.set_arch("90");
  const std::vector<uint8_t> a = word(1, 2);
  EXPECT_EQ(text_of(memo, a), "(none)");
  EXPECT_EQ(memo.add(a.data(), 16, entry("first")).text, "first");
  EXPECT_EQ(text_of(memo, a), "first");
  word_memo_t::entry_t found;
  ASSERT_TRUE(memo.find(a.data(), 16, found));
  EXPECT_EQ(found.pc_at, 2u);
  // Any byte tells words apart, and so do the size and the instruction set.
  EXPECT_EQ(text_of(memo, word(1, 3)), "(none)");
  EXPECT_EQ(text_of(memo, word(0, 2)), "(none)");
  EXPECT_EQ(text_of(memo, a, 8), "(none)");
  memo.set_arch("90a");
  EXPECT_EQ(text_of(memo, a), "(none)");
  memo.add(a.data(), 16, entry("other set"));
  memo.set_arch("90");
  EXPECT_EQ(text_of(memo, a), "first");
  // A word longer than any key is printed from its entry but never kept.
  const std::vector<uint8_t> long_word(32, 7);
  EXPECT_EQ(memo.add(long_word.data(), 32, entry("long")).text, "long");
  EXPECT_EQ(text_of(memo, long_word, 32), "(none)");
  // Many words: the table grows and keeps every one.
  for (unsigned i = 0; i < 5000; ++i) {
    const std::vector<uint8_t> many = word(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8));
    memo.add(many.data(), 16, entry(std::to_string(i)));
  }
  for (unsigned i = 0; i < 5000; i += 7) {
    EXPECT_EQ(text_of(memo, word(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8))), std::to_string(i));
  }
}

TEST(PivaneWordMemo, TurnsItsGenerationsRatherThanGrowPastItsBound) {
  const std::string text(100000, 'x');
  word_memo_t memo(2 << 20);
  memo.set_arch("90");
  std::vector<std::vector<uint8_t>> words;
  for (uint8_t i = 0; i < 64; ++i) words.push_back(word(i, 0));
  // Its user hears of a turn while the texts about to go are still there.
  size_t nb_turns = 0;
  memo.set_before_turn([&] {
    ++nb_turns;
    EXPECT_EQ(text_of(memo, words[0]), text);
  });
  size_t added = 0;
  do {
    ASSERT_LT(added, words.size());
    EXPECT_EQ(memo.add(words[added].data(), 16, entry(text)).text, text);
    ++added;
  } while (text_of(memo, words[0]) != "(none)");
  EXPECT_EQ(nb_turns, 2u);
  // The words of the older generation went together when a third began; those of the one
  // before it, as many, stay with the word that began the third.
  size_t first_kept = 0;
  while (first_kept < added && text_of(memo, words[first_kept]) == "(none)") ++first_kept;
  ASSERT_GT(first_kept, 1u);
  EXPECT_EQ(added - first_kept, first_kept + 1);
  for (size_t i = first_kept; i < added; ++i) EXPECT_EQ(text_of(memo, words[i]), text) << i;
  // An entry larger than a generation is handed back whole, not kept, and nothing goes for it.
  const std::string huge(1 << 20, 'y');
  EXPECT_EQ(memo.add(words[63].data(), 16, entry(huge)).text, huge);
  EXPECT_EQ(text_of(memo, words[63]), "(none)");
  for (size_t i = first_kept; i < added; ++i) EXPECT_EQ(text_of(memo, words[i]), text) << i;
}

// Small entries fill the table before the texts fill the bound: once the table is as large as
// the bound lets it grow, the memo turns its generations and keeps taking the newest words.
TEST(PivaneWordMemo, KeepsTakingWordsOnceItsTableCannotGrow) {
  word_memo_t memo(2 << 20);
  memo.set_arch("90");
  auto many = [](unsigned i) { return word(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)); };
  for (unsigned i = 0; i < 60000; ++i) {
    const std::vector<uint8_t> bytes = many(i);
    memo.add(bytes.data(), 16, entry(std::to_string(i)));
    if (i % 997 == 0) {
      ASSERT_EQ(text_of(memo, bytes), std::to_string(i)) << i;
    }
  }
  for (unsigned i = 59000; i < 60000; ++i) EXPECT_EQ(text_of(memo, many(i)), std::to_string(i)) << i;
}

}  // namespace
