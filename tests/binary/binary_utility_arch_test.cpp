/*
 * Checks how architecture names such as "90" and "90a" are compared and turned into JIT target
 * numbers. Comparisons can look at the digits alone or at the whole text, and a name without a
 * usable number is answered with false and a warning. The conversion answers 0 and prints an error
 * for a name it does not know. Calls expected to complain run with stderr captured, so the report
 * can be checked along with the answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "fenn/cuda_impl/binary/binary_utility_cuda.h"

namespace {

using U = PVBinaryUtility_CUDA;

struct ArchRow {
  const char* a;
  const char* b;
  bool digits_only;
  bool equal;
  bool greater_or_equal;
  bool less_or_equal;
};

TEST(BinaryUtilityArch, Comparisons) {
  // With whole texts, "90a" and "90" share the number 90 but are unordered: all three answers are
  // false. Ordering goes by number, so "100" is above "90a" although its text sorts first. With
  // digits only, "090" and "90" are not equal, as the digit strings differ, yet both are 90, so
  // greater-or-equal and less-or-equal both hold.
  const ArchRow rows[] = {
      {"90a", "90", true, true, true, true},
      {"90a", "90", false, false, false, false},
      {"090", "90", true, false, true, true},
      {"090", "90", false, false, false, false},
      {"100", "90a", false, false, true, false},
      {"90", "90a", false, false, false, false},
      {"90", "90a", true, true, true, true},
      {"89", "90", true, false, false, true},
      {"100a", "90", true, false, true, false},
  };
  for (const ArchRow& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b + (row.digits_only ? " digits" : " whole"));
    EXPECT_EQ(U::is_arch_equal(row.a, row.b, row.digits_only), row.equal);
    EXPECT_EQ(U::is_arch_greater_or_equal(row.a, row.b, row.digits_only), row.greater_or_equal);
    EXPECT_EQ(U::is_arch_less_or_equal(row.a, row.b, row.digits_only), row.less_or_equal);
  }
  EXPECT_FALSE(U::is_arch_greater("90a", "90"));
  EXPECT_TRUE(U::is_arch_greater("100", "90a"));
  EXPECT_TRUE(U::is_arch_less("89", "90"));
  EXPECT_FALSE(U::is_arch_less("90", "90a"));
  EXPECT_TRUE(U::is_arch_equal("sm_90", "sm_90", true)) << "texts without digits compare whole";
  EXPECT_FALSE(U::is_arch_equal("sm_90", "90", true));
}

TEST(BinaryUtilityArch, TextWithoutNumberIsRefusedNotFatal) {
  // The inputs are a text that does not start with a digit, an empty one, and a number too large
  // for 32 bits. They are tried on the left and on the right. One capture spans all four calls, so
  // the check shows that at least one of them warned.
  for (const char* bad : {"sm_90", "", "99999999999"}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(U::is_arch_greater_or_equal(bad, "90", true));
    EXPECT_FALSE(U::is_arch_less_or_equal("90", bad, true));
    EXPECT_FALSE(U::is_arch_greater(bad, "90"));
    EXPECT_FALSE(U::is_arch_less("90", bad));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("PIVANE Warn"), std::string::npos) << bad;
  }
}

TEST(BinaryUtilityArch, JitTargets) {
  // In these rows the "a" variant is the plain number plus 65536: "90a" gives 65536 + 90 = 65626,
  // and "120a" gives 65656.
  const std::pair<const char*, uint32_t> known[] = {{"30", 30}, {"87", 87}, {"90", 90}, {"90a", 65626},
                                                    {"100a", 65636}, {"101a", 65637}, {"120a", 65656}};
  for (const auto& [arch, expected] : known) EXPECT_EQ(U::arch_str_to_jit_target(arch), expected) << arch;
  size_t nb_targets = 0;
  // Every architecture with an "a" variant that the context may report but that has no JIT
  // target is refused, not fatal.
  for (const pv_cuda_arch_t& entry : U::list_known_archs()) {
    // An entry with a JIT target counts once, and once more if it also has an "a" variant. Entries
    // without a target add nothing.
    nb_targets += entry.jit_target ? (entry.arch_specific ? 2 : 1) : 0;
    if (entry.arch_specific && !entry.jit_target) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(U::arch_str_to_jit_target(std::to_string(entry.sm) + "a"), 0u);
      EXPECT_NE(testing::internal::GetCapturedStderr().find("no match for arch_version"), std::string::npos);
    }
  }
  // Pins the size of the table: adding or removing a target means updating this number, and is a
  // reminder to look at the rows above.
  EXPECT_EQ(nb_targets, 25u);
  for (const char* bad : {"103", "89a", "sm_90", ""}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(U::arch_str_to_jit_target(bad), 0u) << bad;
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("PIVANE Error"), std::string::npos) << bad;
    // The newline after the name makes sure the report quotes the input exactly and ends there.
    // For the empty text it shows that nothing was put in its place.
    EXPECT_NE(report.find(std::string("no match for arch_version: ") + bad + "\n"), std::string::npos) << report;
  }
}

}  // namespace
