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

}  // namespace
