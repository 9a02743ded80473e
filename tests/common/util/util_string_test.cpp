#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/util/util_string.h"

namespace {

using Lines = std::vector<std::string>;

TEST(UtilStringTest, HashVectors) {
  EXPECT_EQ(PVUtilString::hash<16>("abc"), "lrDWlP1uDF4CEQ9K");
  EXPECT_EQ(PVUtilString::hash<16>(""), "bumSjrRp6SYiOyTy");
  // Bytes above 0x7f count as unsigned values.
  std::string high = PVUtilString::hash<16>("\xff\x80");
  EXPECT_EQ(high.size(), 16u);
  EXPECT_EQ(high.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  EXPECT_NE(high, PVUtilString::hash<16>("\x7f\x80"));
}

TEST(UtilStringTest, NormalizeTrim) {
  const std::pair<std::string, std::string> rows[] = {
      {" \tx y \n", "x y"}, {"\n\n", ""}, {"", ""}, {"\f\vab\r", "ab"}, {"a\t\tb", "a\t\tb"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(PVUtilString::normalize_trim(in), out) << in;
}

TEST(UtilStringTest, SplitAndJoinLines) {
  struct Row {
    std::string text;
    Lines without_flag;
    Lines with_flag;
  };
  const Row rows[] = {
      {"", {}, {}},
      {"a\nb", {"a", "b"}, {"a", "b"}},
      {"a\n", {"a"}, {"a", ""}},
      {"\n", {""}, {"", ""}},
      {"a\n\nb", {"a", "", "b"}, {"a", "", "b"}},
      {"a\r\nb\r", {"a\r", "b\r"}, {"a\r", "b\r"}},
  };
  for (const auto& row : rows) {
    Lines lines{"stale"};
    PVUtilString::split_lines(row.text, lines, false);
    EXPECT_EQ(lines, row.without_flag) << row.text;
    PVUtilString::split_lines(row.text, lines, true);
    EXPECT_EQ(lines, row.with_flag) << row.text;
    // Joining the kept lines restores the text.
    EXPECT_EQ(PVUtilString::join_lines(row.with_flag, false), row.text);
  }
  EXPECT_EQ(PVUtilString::join_lines({"a", "b"}, true), "a\nb\n");
  EXPECT_EQ(PVUtilString::join_lines({}, true), "");
  EXPECT_EQ(PVUtilString::join_lines({""}, true), "\n");
}

TEST(UtilStringTest, Shorten) {
  EXPECT_EQ(PVUtilString::shorten(std::string(20, 'k'), 20), std::string(20, 'k') + "...");
  EXPECT_EQ(PVUtilString::shorten(std::string(19, 'k'), 20), std::string(19, 'k'));
  EXPECT_EQ(PVUtilString::shorten("_Z6kernelPfS_i_long_name", 5), "_Z6ke...");
}

TEST(UtilStringTest, VectorToStringWritesBytesAsNumbers) {
  EXPECT_EQ(PVUtilString::vector_to_string<uint8_t>({10, 255, 3}, true, ","), "a, ff, 3");
  EXPECT_EQ(PVUtilString::vector_to_string<uint8_t>({10, 255, 0}, false, ","), "10, 255, 0");
  EXPECT_EQ(PVUtilString::vector_to_string<uint8_t>({0x41}, true, ";"), "41");
  EXPECT_EQ(PVUtilString::vector_to_string<uint8_t>({}, true, ","), "");
}

}  // namespace
