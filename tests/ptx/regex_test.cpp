/*
 * Checks how PVUtilRegex compiles patterns, searches, matches whole texts and reports groups
 * through PVUtilRegexMatch. The first tests fix the meaning of the syntax and the group accessors;
 * the later ones cover refused patterns and inputs that force heavy backtracking. A false result
 * can mean either no match or a match that was given up, and only the report on stderr tells them
 * apart.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/util/regex.h"

namespace {

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed compile the caller therefore still gets a regex, the default constructed one.
PVUtilRegex compiled(const std::string& pattern) {
  PVUtilRegex regex;
  std::string error;
  EXPECT_EQ(PVUtilRegex::compile(pattern, regex, error), PV_SUCCESS) << pattern << ": " << error;
  return regex;
}

struct match_case_t {
  const char* pattern;
  const char* text;
  bool search;
  bool full;
};

// ECMAScript meanings the PTX patterns rely on.
TEST(RegexTest, SearchAndFullMatchKeepTheirEcmaScriptMeaning) {
  const match_case_t cases[] = {
      {"abc", "xxabcxx", true, false},
      {"abc", "abc", true, true},
      {"a|ab", "ab", true, true},             // full match backtracks into the second alternative
      {"^a$", "a\n", false, false},           // '$' only at the very end, not before a final line feed
      {"a.c", "a\rc", false, false},          // '.' stops at carriage returns too
      {"a.c", "a\tc", true, true},
      {"[\\s\\S]*?x", "\n\r x", true, true},
      {"\\/\\/(?!\\s*__PV_)", "// __PV_X", false, false},
      {"\\.([subf])(?=[0-9])", ".shared", false, false},
      {"\\.([subf])(?=[0-9])", ".s32", true, false},
      {"", "", true, true},
      {"", "x", true, false},
  };
  // For "\.([subf])(?=[0-9])", ".s32" is found by search because a digit follows the s, but the
  // lookahead consumes nothing, so the match is only ".s" and full_match fails. In ".shared" an h
  // follows, so both fail.
  for (const auto& c : cases) {
    PVUtilRegex regex = compiled(c.pattern);
    EXPECT_EQ(regex.search(c.text), c.search) << c.pattern << " / " << c.text;
    EXPECT_EQ(regex.full_match(c.text), c.full) << c.pattern << " / " << c.text;
  }
}

TEST(RegexTest, GroupsThatTookNoPartAreEmptyAndSearchStartsAtOffset) {
  // The first group is lazy: it grows from "%r" to "%rd", where the digits group can take "12" and
  // reach the end. A greedy group would swallow "%rd12" and leave the second one empty.
  PVUtilRegex regex = compiled("(%?[a-zA-Z_][a-zA-Z0-9_]*?)(\\d*)(x)?");
  PVUtilRegexMatch match;
  ASSERT_TRUE(regex.full_match("%rd12", &match));
  EXPECT_EQ(match.group(1), "%rd");
  EXPECT_EQ(match.group(2), "12");
  // An unused group reads as "" just like one that matched nothing; matched() tells them apart.
  EXPECT_FALSE(match.matched(3));
  EXPECT_EQ(match.group(3), "");
  EXPECT_EQ(regex.capture_count(), 3u);

  PVUtilRegex word = compiled("[a-z]+");
  // The search starts at the blank, offset 2, but the position is counted from the start of the
  // text, giving 3.
  ASSERT_TRUE(word.search("ab cd", &match, 2));
  EXPECT_EQ(match.position(0), 3u);
  EXPECT_EQ(match.group(0), "cd");
  // Offset 3 lies beyond the end of "ab" and must give plain false.
  EXPECT_FALSE(word.search("ab", nullptr, 3));
}

TEST(RegexTest, BadPatternIsRefusedWithTheLibrarysMessage) {
  PVUtilRegex regex = compiled("keep");
  std::string error;
  EXPECT_EQ(PVUtilRegex::compile("(unbalanced", regex, error), PV_FAILED_INVALID_INPUT);
  EXPECT_NE(error.find("offset"), std::string::npos) << error;
  // A failed compile leaves the regex passed in as it was.
  EXPECT_EQ(regex.pattern(), "keep");
}

// Inputs that made the standard library's engine overflow the stack or run for minutes.
TEST(RegexTest, HostileInputsEndQuicklyAndLimitHitsAreReportedFailures) {
  std::string comment = "/*" + std::string(40000, 'x') + "\n*/";
  PVUtilRegex block = compiled("\\/\\*[\\s\\S]*?\\*\\/|\\/\\/(?!\\s*__PV_SCOPE_(?:START|END)__).*");
  PVUtilRegexMatch match;
  ASSERT_TRUE(block.search(comment, &match));
  EXPECT_EQ(match.length(0), comment.size());

  PVUtilRegex braces = compiled("\\{\\s*(.+?)\\s*,\\s*(.+?)\\s*,\\s*(.+?)\\s*,\\s*(.+?)\\s*\\}");
  EXPECT_FALSE(braces.full_match("{" + std::string(1000, ',')));

  // A run of a's can be split into "a" and "aa" in exponentially many ways, and the final "d"
  // makes each of them fail, so the matcher has to hit its limit.
  PVUtilRegex runaway = compiled("(a|aa)+(b|c)+$");
  std::string subject(100000, 'a');
  testing::internal::CaptureStderr();
  EXPECT_FALSE(runaway.full_match(subject + "d"));
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("regular expression match abandoned"), std::string::npos) << report;
}

}  // namespace
