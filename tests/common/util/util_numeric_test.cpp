/*
 * Checks number parsing in its two forms and the layout of aligned offsets. One table of bad
 * inputs serves both parsers: stoul ends the process with an error, while parse_unsigned returns a
 * code and warns with the same message. The offset tests cover the rounding rule and the inputs
 * that yield an empty list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/util/util_numeric.h"

namespace {

const std::string kWarnTag = "PIVANE Warn  ";

TEST(UtilNumericTest, StoulParsesLikeStrtoul) {
  struct Row {
    const char* text;
    int base;
    uint32_t value;
  };
  // Parsing skips leading blanks and stops at the first character that is no digit of the base, so
  // "  90a" gives 90 in base 10.
  const Row rows[] = {
      {"ff", 16, 255},         {"0xFF", 16, 255}, {"  90a", 10, 90},     {"+7", 10, 7},
      {"4294967295", 10, 4294967295u}, {"0", 10, 0}, {"100a", 10, 100}, {"-0", 10, 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(PVUtilNumeric::stoul<uint32_t>(row.text, row.base), row.value) << row.text;
    // No row expects 1, so a parse that reports success without storing its result would show.
    uint32_t value = 1;
    EXPECT_EQ(PVUtilNumeric::parse_unsigned<uint32_t>(row.text, row.base, value), PV_SUCCESS) << row.text;
    EXPECT_EQ(value, row.value) << row.text;
  }
}

struct BadNumber {
  const char* text;
  const char* message;  // regex for the death test, literal for the checked parse
};
// 4294967296 is one past the 32-bit maximum. "-1" wraps to the largest 64-bit value first and is
// then too large for 32 bits, while the last number does not even fit in 64 bits and so gets
// another message.
const BadNumber kBadNumbers[] = {
    {"x", "invalid argument: x"},
    {"", "invalid argument: "},
    {"4294967296", "overflow error: given(4294967296), max(4294967295)"},
    {"-1", "overflow error: given(18446744073709551615), max(4294967295)"},
    {"99999999999999999999", "out of range: 99999999999999999999"},
};

TEST(UtilNumericDeathTest, StoulEndsTheProcessOnBadConstants) {
  for (const auto& bad : kBadNumbers) {
    std::string pattern = std::string("PIVANE Error .*") + bad.message +
                          "\n.*file:.*util_numeric.cpp;\n.*function:.*stoul.*;\n.*line:.*;\n";
    // Parentheses of the messages are literal.
    std::string escaped;
    // Unescaped parentheses would form a group, and the pattern would then look for
    // "given4294967296" without them.
    for (char ch : pattern) {
      if (ch == '(' || ch == ')') escaped += '\\';
      escaped += ch;
    }
    // The call runs in a child process, so its exit does not end the test program.
    EXPECT_EXIT(PVUtilNumeric::stoul<uint32_t>(bad.text, 10), testing::ExitedWithCode(1), escaped) << bad.text;
  }
}

TEST(UtilNumericTest, CheckedParseRefusesWithTheSameMessage) {
  for (const auto& bad : kBadNumbers) {
    uint32_t value = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(PVUtilNumeric::parse_unsigned<uint32_t>(bad.text, 10, value), PV_FAILED_INVALID_INPUT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarnTag + bad.message + "\n");
    EXPECT_EQ(value, 77u);
  }
  uint64_t wide = 0;
  EXPECT_EQ(PVUtilNumeric::parse_unsigned<uint64_t>("18446744073709551615", 10, wide), PV_SUCCESS);
  EXPECT_EQ(wide, UINT64_MAX);
  // strtoul would turn "-1" into the largest value; a 64-bit result must not wrap silently.
  testing::internal::CaptureStderr();
  // The sign follows a blank, so looking at the first character alone would miss it. The message
  // repeats the input unchanged, hence its two spaces.
  EXPECT_EQ(PVUtilNumeric::parse_unsigned<uint64_t>(" -1", 10, wide), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarnTag + "out of range:  -1\n");
}

TEST(UtilNumericTest, AlignedOffsets) {
  struct Row {
    std::vector<uint64_t> sizes;
    uint64_t max_alignment, start;
    std::vector<uint64_t> offsets;
  };
  // Each offset is rounded up to the smaller of the item's size and the maximum alignment. In the
  // first row, 4 ends at 4, 8 moves to 8 and ends at 16, 2 ends at 18, and 16 moves to 32.
  const Row rows[] = {
      {{4, 8, 2, 16}, 16, 0, {0, 8, 16, 32}},
      {{8, 4}, 16, 6, {8, 16}},
      {{12, 12}, 16, 4, {12, 24}},  // aligned to the size itself, not a power of two
      {{32, 1}, 16, 1, {16, 48}},
      {{}, 16, 5, {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(PVUtilNumeric::get_list_aligned_offsets(row.sizes, row.max_alignment, row.start), row.offsets);
  }
}

TEST(UtilNumericTest, AlignedOffsetsRefuseZeroSizesAndWrapping) {
  testing::internal::CaptureStderr();
  // One bad item refuses the whole list. An empty result is also the answer for an empty list, so
  // the warning tells the two apart.
  EXPECT_TRUE(PVUtilNumeric::get_list_aligned_offsets({4, 0, 8}, 16, 0).empty());
  EXPECT_TRUE(PVUtilNumeric::get_list_aligned_offsets({4}, 0, 0).empty());
  // The start rounds up to 2^64 - 16, which still fits, but adding the 16 bytes of the item wraps
  // to 0.
  EXPECT_TRUE(PVUtilNumeric::get_list_aligned_offsets({16}, 16, UINT64_MAX - 20).empty());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(kWarnTag + "failed to get aligned offsets, item(1) has size 0\n"), std::string::npos);
  EXPECT_NE(err.find(kWarnTag + "failed to get aligned offsets, max alignment is 0\n"), std::string::npos);
  EXPECT_NE(err.find(kWarnTag + "failed to get aligned offsets, offset of item(0) overflows\n"), std::string::npos);
}

}  // namespace
