// A text built piece by piece, in place or by copies, reads the same after it outgrows the
// buffer on the stack as a string built the same way.

#include <gtest/gtest.h>

#include <string>

#include "common/memory/text_buffer.h"

namespace {

TEST(TextBuffer, ReadsAsTheStringOfItsPiecesAcrossGrowth) {
  pv_text_buffer_t text;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string piece = "piece" + std::to_string(i);
    text.put(piece);
    text.put(i % 2 == 0 ? ' ' : ',');
    // A place asked for larger than what is written: only what end_at keeps counts.
    char* at = text.room(64);
    at[0] = '#';
    at[1] = static_cast<char>('a' + i % 26);
    text.end_at(at + 2);
    text.put(std::string_view());
    expected += piece + (i % 2 == 0 ? ' ' : ',') + '#' + static_cast<char>('a' + i % 26);
    ASSERT_EQ(text.view(), expected) << i;
  }
  EXPECT_EQ(text.str(), expected);
}

}  // namespace
