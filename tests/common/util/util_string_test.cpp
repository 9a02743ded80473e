#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The JSON dependency's own handling of what is not UTF-8, for comparison: a string value dumped
// with its "replace" handler, quotes taken off (the texts below hold nothing that it escapes).
std::string replaced_by_json(const std::string& text) {
  const std::string dumped = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return dumped.substr(1, dumped.size() - 2);
}

TEST(UtilStringTest, InvalidUtf8IsReplacedPartByPart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct row_t {
    std::string text;
    std::string replaced;
    size_t valid_length;
  };
  const row_t rows[] = {
      {"plain", "plain", 5},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80", 10},  // two- and four-byte forms
      {"sc\xffle", "sc" + r + "le", 2},                                   // a byte that starts nothing
      {"\x80\xbf", r + r, 0},                                           // continuation bytes alone
      {"a\xc3", "a" + r, 1},                                             // cut by the end of the text
      {"\xf0\x9f\x98!", r + "!", 0},                                     // cut by a byte that cannot go on
      {"\xc0\xaf", r + r, 0},                                           // overlong: C0 starts nothing
      {"\xe0\x80\xaf", r + r + r, 0},                                   // overlong three-byte form
      {"\xed\xa0\x80", r + r + r, 0},                                   // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r, 0},                           // past U+10FFFF
      {"\xf5\x80", r + r, 0},
      {"ok\xe2\x82\xac\xe2\x82", "ok\xe2\x82\xac" + r, 5},             // one part for the cut sequence
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    EXPECT_EQ(PVUtilString::replace_invalid_utf8(row.text), row.replaced);
    EXPECT_EQ(PVUtilString::valid_utf8_length(row.text), row.valid_length);
    EXPECT_EQ(replaced_by_json(row.text), row.replaced);
  }
  // Any bytes: the JSON texts the library writes itself and those its dependency writes agree.
  const char alphabet[] = {'a', '\x80', '\x9f', '\xa0', '\xbf', '\xc2', '\xdf', '\xe0', '\xed',
                           '\xef', '\xf0', '\xf4', '\x8f', '\x90', '\xf5', '\xff', '\xc0'};
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 7, ' ');
    for (char& c : text) c = alphabet[random() % sizeof(alphabet)];
    ASSERT_EQ(PVUtilString::replace_invalid_utf8(text), replaced_by_json(text)) << testing::PrintToString(text);
  }
}

// The escaped form is UTF-8, leaves plain names alone, and gives the bytes back: random byte
// strings over an alphabet of backslashes, "x" and broken sequences never share a form.
TEST(UtilStringTest, EscapedNamesAreUtf8AndKeepEveryByteStringApart) {
  struct row_t {
    std::string text;
    std::string escaped;
  };
  const row_t rows[] = {
      {"/src/caf\xc3\xa9.cu", "/src/caf\xc3\xa9.cu"},  // well-formed: as it is
      {"C:\\src\\a.cu", "C:\\src\\a.cu"},               // backslashes alone: as they are
      {"caf\xe9.cu", "caf\\xE9.cu"},
      {"caf\xe8.cu", "caf\\xE8.cu"},
      {"caf\\xE9.cu", "caf\\\\xE9.cu"},  // looks escaped: escaped itself
      {"a\\b\xff", "a\\\\b\\xFF"},
      {"\xe2\x82", "\\xE2\\x82"},  // each byte of a cut sequence
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    EXPECT_EQ(PVUtilString::escape_invalid_utf8(row.text), row.escaped);
    EXPECT_EQ(PVUtilString::needs_utf8_escape(row.text), row.text != row.escaped);
  }
  const char alphabet[] = {'a', 'x', '\\', 'E', '9', '\xe9', '\xc3', '\xa9'};
  std::mt19937 random(11);
  std::map<std::string, std::string> seen;
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 6, ' ');
    for (char& c : text) c = alphabet[random() % sizeof(alphabet)];
    const std::string escaped = PVUtilString::escape_invalid_utf8(text);
    ASSERT_EQ(PVUtilString::valid_utf8_length(escaped), escaped.size()) << testing::PrintToString(text);
    const auto [at, inserted] = seen.emplace(escaped, text);
    ASSERT_TRUE(inserted || at->second == text)
        << testing::PrintToString(text) << " and " << testing::PrintToString(at->second);
  }
}

}  // namespace
