/*
 * Checks how an instruction set is picked from a map keyed by PTX version text when the requested
 * version may be absent or unreadable. The table test builds a map for each row, makes one choice
 * and compares both the chosen set and what was written to stderr. Another test repeats a choice
 * under a comma-decimal locale, and the last one checks that two calls of the registry accessor
 * return the same map.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <memory>
#include <string>

#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"

namespace {

struct selection_case_t {
  std::vector<std::string> keys;
  std::string request;
  std::string chosen;  // empty: null
  std::vector<std::string> warnings;
};

TEST(VersionSelectionTest, ChoosesTheSmallestVersionNotBelowTheRequestElseTheHighest) {
  // Versions compare as numbers: as text, "10.0" would sort below "8.5" and pick it instead of
  // "9.0". Leading blanks and trailing letters are passed over, so " 8.6abc" reads as 8.6 and gets
  // "8.7".
  const selection_case_t cases[] = {
      {{"8.5", "8.7"}, "8.5", "8.5", {}},
      {{"8.5", "8.7"}, "8.6", "8.7", {}},
      {{"8.5", "8.7"}, "9.0", "8.7", {}},
      {{"8.5", "8.7"}, "7.0", "8.5", {}},
      {{"8.5", "8.7"}, "8.50", "8.5", {}},
      {{"8.5", "8.7"}, " 8.6abc", "8.7", {}},
      {{"8.5", "8.50"}, "8.0", "8.5", {}},
      {{"8.5", "9.0"}, "10.0", "9.0", {}},
      {{}, "8.5", "", {}},
      {{"8.5"}, "abc", "", {"invalid PTX version string: abc"}},
      {{"8.5"}, "", "", {"invalid PTX version string: "}},
      {{"x", "8.0"}, "7.0", "8.0", {"invalid PTX version string detected: x"}},
      {{"x", "y"}, "7.0", "", {"invalid PTX version string detected: x", "invalid PTX version string detected: y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The map holds bare pointers, so this vector keeps the sets alive until chosen->version has
    // been read.
    std::vector<std::unique_ptr<PVInstructionSet_PTX>> owned;
    std::map<std::string, PVInstructionSet_PTX*> sets;
    for (const auto& key : c.keys) {
      owned.push_back(std::make_unique<PVInstructionSet_PTX>(key, 0));
      sets[key] = owned.back().get();
    }
    testing::internal::CaptureStderr();
    PVInstructionSet_PTX* chosen = PVInstructionSet_PTX::get_instruction_set_for_arch(c.request, sets);
    std::string report = testing::internal::GetCapturedStderr();
    if (c.chosen.empty()) {
      EXPECT_EQ(chosen, nullptr);
    } else {
      ASSERT_NE(chosen, nullptr);
      EXPECT_EQ(chosen->version, c.chosen);
    }
    for (const auto& warning : c.warnings) EXPECT_NE(report.find(warning), std::string::npos) << report;
    if (c.warnings.empty()) {
      EXPECT_EQ(report, "");
    }
  }
}

// A locale whose decimal separator is a comma must not change how versions read.
TEST(VersionSelectionTest, VersionsReadTheSameUnderAnyLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string it returned.
  std::string saved = previous != nullptr ? previous : "C";
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
      << "the de_DE.UTF-8 locale (decimal comma) is missing: scripts/setup.sh generates it";
  const bool comma = *std::localeconv()->decimal_point == ',';
  PVInstructionSet_PTX low("8.5", 0);
  PVInstructionSet_PTX high("8.7", 0);
  std::map<std::string, PVInstructionSet_PTX*> sets{{"8.5", &low}, {"8.7", &high}};
  // A reader that stopped at the dot would see 8 in all three versions and could settle for the
  // lower set.
  EXPECT_EQ(PVInstructionSet_PTX::get_instruction_set_for_arch("8.6", sets), &high);
  // The locale is process-wide, so it is put back before the last check; comma was read while it
  // was still active.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_TRUE(comma) << "de_DE.UTF-8 does not write a decimal comma";
}

TEST(VersionSelectionTest, TheRegistryIsOneProcessWideMap) {
  auto& map = PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map();
  EXPECT_EQ(&map, &PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map());
}

}  // namespace
