// The field fitter of the description tools (tools/sass90/fit_fields.py) on classes with unnamed
// fields and words whose reference texts are made in fit_fields_cases.py: it must find the bits
// behind a printed flag, an operand qualifier and a compound operand, and keep every bit owned.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sm90_kit.h"

namespace {

namespace fs = std::filesystem;

TEST(Sass90FitFields, FindsTheBitsOfFlagsQualifiersAndCompounds) {
  const fs::path tools = fs::path(PV_TEST_SOURCE_DIR).parent_path() / "tools" / "sass90";
  const fs::path cases = fs::path(PV_TEST_SOURCE_DIR) / "sass90" / "fit_fields_cases.py";
  std::string output;
  EXPECT_EQ(pv_test::run({"python3", cases.string(), tools.string()}, &output), 0) << output;
}

}  // namespace
