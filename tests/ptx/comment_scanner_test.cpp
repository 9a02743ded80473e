/*
 * Checks the PTX comment scanner, which overwrites comments with spaces and leaves line breaks
 * alone, so every offset into the text still holds. The plain form is compared both with expected
 * texts and with a search loop over the set's own comment expression, so the two must change
 * together. A second form also blanks strings, and a third reports the same stretches as offset
 * pairs.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"

namespace {

// What a regex search loop with the set's comment expression would blank.
std::string blank_with_regex(const PVInstructionSet_PTX& set, std::string text) {
  PVUtilRegexMatch match;
  size_t offset = 0;
  // The bound includes text.size(), so an empty text still gets one search, at offset 0.
  while (offset <= text.size() && set.regex_comment_overall.search(text, &match, offset)) {
    size_t begin = match.position(0);
    size_t end = begin + match.length(0);
    for (size_t i = begin; i < end; ++i) {
      if (text[i] != '\n') text[i] = ' ';
    }
    // A match of length zero would leave the offset where it was and the loop would never end, so
    // it steps on by one.
    offset = end > begin ? end : begin + 1;
  }
  return text;
}

TEST(CommentScannerTest, BlanksWhatTheCommentExpressionMatches) {
  PVInstructionSet_PTX set("8.5", 0);
  struct {
    const char* text;
    const char* blanked;
  } cases[] = {
      {"add.s32 %r1, %r2, %r3; // sum ; { }\nret;", "add.s32 %r1, %r2, %r3;             \nret;"},
      {"a /* one\ntwo */ b", "a       \n       b"},
      {"a /* x */ b /* y */", "a         b        "},
      {"/*/ still open */x", "                 x"},
      {"// __PV_SCOPE_START__ 7;\n", "// __PV_SCOPE_START__ 7;\n"},
      {"//__PV_SCOPE_END__ 7;", "//__PV_SCOPE_END__ 7;"},
      {"/// __PV_SCOPE_START__", "                      "},
      {"a /* never closed // tail\nb", "a /* never closed        \nb"},
      {"x // cr\r\ny", "x      \r\ny"},
      {"p / q * r", "p / q * r"},
      {"", ""},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    PVInstructionSet_PTX::blank_comments(text);
    EXPECT_EQ(text, c.blanked) << c.text;
    EXPECT_EQ(text, blank_with_regex(set, c.text)) << c.text;
  }
}

TEST(CommentScannerTest, StringsAreBlankedWholeAndOpenNoComment) {
  struct {
    const char* text;
    const char* blanked;
  } cases[] = {
      {".file 1 \"/a; b {c/*d}/k.cu\"\n.entry k", ".file 1                    \n.entry k"},
      {".file 1 \"x//y\" // z\nret;", ".file 1            \nret;"},
      {"/* \"a */ .entry k", "         .entry k"},
      {"// \"a\n.entry k", "     \n.entry k"},
      {".pragma \"a\\\"b\";", ".pragma       ;"},
      {"\"open\n{", "     \n{"},
      // To code a scope-marker comment is a line comment: what it holds opens nothing.
      {"// __PV_SCOPE_START__ a /* b\nc */ d", "                            \nc */ d"},
      {"//__PV_SCOPE_END__ \"x\nret;", "                     \nret;"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    PVInstructionSet_PTX::blank_comments_and_strings(text);
    EXPECT_EQ(text, c.blanked) << c.text;
  }
}

TEST(CommentScannerTest, SpansAreWhatCodeBlanks) {
  using spans_t = std::vector<std::pair<size_t, size_t>>;
  // Spans are half-open: the string's quotes stand at 8 and 10, giving {8, 11}. The block
  // comment's span runs across its line break, though blanking keeps that character.
  EXPECT_EQ(PVInstructionSet_PTX::comment_and_string_spans(".pragma \"a\"; /* b\nc */ // d"),
            (spans_t{{8, 11}, {13, 22}, {23, 27}}));
  EXPECT_TRUE(PVInstructionSet_PTX::comment_and_string_spans("ret; / * x").empty());
}

TEST(CommentScannerTest, LongCommentsAndManyUnclosedOpeningsStayLinear) {
  std::string text = "mov.u32 %r1, 1;\n/*" + std::string(1 << 20, 'x') + "*/\nret;";
  PVInstructionSet_PTX::blank_comments(text);
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 5), "\nret;");

  // No opening here is ever closed. Searching to the end anew for each of the 200000 would cost
  // about 6e10 steps over 600000 characters.
  std::string openings;
  for (int i = 0; i < 200000; ++i) openings += "/*a";
  std::string copy = openings;
  PVInstructionSet_PTX::blank_comments(copy);
  EXPECT_EQ(copy, openings);
}

}  // namespace
