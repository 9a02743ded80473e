// The fitting tools of the description (tools/sass90/fit_fields.py, fit_syntax.py) on classes and
// words whose reference texts are made in fit_cases.py: the bits behind a printed flag, an operand
// qualifier (also one printed after a constant operand's brackets), a compound operand and a
// joined modifier field, with every bit still owned; an operand's own default, the order of many
// modifier fields, the operand order that explains most words where none explains all, and a
// class split into the forms that one modifier bit picks, and a form split again by a second bit
// (tools/sass90/split_forms.py).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sm90_kit.h"

namespace {

namespace fs = std::filesystem;

TEST(Sass90FitTools, FindTheBitsAndTheSyntaxThatTheTextsShow) {
  const fs::path tools = fs::path(PV_TEST_SOURCE_DIR).parent_path() / "tools" / "sass90";
  const fs::path cases = fs::path(PV_TEST_SOURCE_DIR) / "sass90" / "fit_cases.py";
  std::string output;
  EXPECT_EQ(pv_test::run({"python3", cases.string(), tools.string()}, &output), 0) << output;
}

}  // namespace
