/*
 * Holds the 64-bit integer forms of the multi-range helpers to the vector forms, which serve as
 * the reference. Random words and ranges go through both, in both orders, and results, return
 * codes and written words must agree. Refusals are then checked directly, with their warnings and
 * untouched arguments.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/util/util_bytes.h"

namespace {

using Ranges = std::vector<PVUtilBytes::bit_range_t>;
using Bytes = std::vector<uint8_t>;
constexpr auto LE = PVUtilBytes::LittleEndian;

// Joins the first eight bytes, lowest first, so {0x47, 0x19} becomes 0x1947. Missing bytes count
// as zero and those past the eighth are dropped.
uint64_t low_u64(const Bytes& packed) {
  uint64_t value = 0;
  for (size_t k = 0; k < packed.size() && k < 8; ++k) value |= uint64_t{packed[k]} << (8 * k);
  return value;
}

template <bool ascending>
void compare_with_vector_forms(std::mt19937_64& rng, const Ranges& ranges) {
  Bytes word(16);
  for (auto& b : word) b = static_cast<uint8_t>(rng());
  Bytes packed;
  ASSERT_EQ((PVUtilBytes::extract_multi_ranges_bits<LE, ascending>(word.data(), ranges, 128, packed)), PV_SUCCESS);
  uint64_t value = 0, width = 0;
  ASSERT_EQ((PVUtilBytes::extract_multi_ranges_u64<LE, ascending>(word.data(), ranges, 128, value, width)), PV_SUCCESS);
  // Ranges of more than 64 bits in all are still extracted with success, and the integer then
  // holds the low 64 bits.
  EXPECT_EQ(value, low_u64(packed));

  uint64_t v = rng();
  Bytes eight(8);
  // Splits v lowest byte first, so both setters receive the same 64 bits.
  for (size_t k = 0; k < 8; ++k) eight[k] = static_cast<uint8_t>(v >> (8 * k));
  Bytes by_vector = word, by_u64 = word;
  // Success is not assumed: ranges needing more than 64 bits do not fit in eight bytes, and then
  // the integer form must refuse with the same code and leave the same word.
  pv_retval_t expected = PVUtilBytes::set_multi_ranges_bits<LE, ascending>(by_vector.data(), ranges, 128, eight);
  testing::internal::CaptureStderr();
  EXPECT_EQ((PVUtilBytes::set_multi_ranges_u64<LE, ascending>(by_u64.data(), ranges, 128, v)), expected);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(by_u64, by_vector);
}

TEST(UtilBytesU64, AgreesWithTheVectorForms) {
  // The fixed seed makes every run use the same sequence, so a failing round can be repeated.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 3000; ++round) {
    Ranges ranges;
    // Up to ten ranges (past the inline limit), overlapping and reversed at times, up to
    // ~80 bits in all (past 64).
    size_t nb = 1 + rng() % (round % 10 == 0 ? 10 : 3);
    for (size_t i = 0; i < nb; ++i) {
      uint64_t low = rng() % 128;
      // A range covers 1 to 24 bits and is cut at bit 127, so the totals fall on both sides of 64.
      uint64_t high = std::min<uint64_t>(127, low + rng() % 24);
      ranges.emplace_back(rng() % 2 ? std::make_pair(low, high) : std::make_pair(high, low));
    }
    compare_with_vector_forms<true>(rng, ranges);
    compare_with_vector_forms<false>(rng, ranges);
  }
}

TEST(UtilBytesU64, RefusalsMatchTheVectorForms) {
  Bytes word(16, 0xAA);
  uint64_t value = 7, width = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ((PVUtilBytes::extract_multi_ranges_u64<LE, true>(word.data(), {}, 128, value, width)),
            PV_FAILED_INVALID_INPUT);
  EXPECT_EQ((PVUtilBytes::extract_multi_ranges_u64<LE, false>(word.data(), {{120, 128}}, 128, value, width)),
            PV_FAILED_INVALID_INPUT);
  // Bits 0 to 70 are 71 bits, more than a 64-bit value can supply, hence the warning about a value
  // that is too small.
  EXPECT_EQ((PVUtilBytes::set_multi_ranges_u64<LE, true>(word.data(), {{0, 70}}, 128, 1)), PV_FAILED_INVALID_INPUT);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(word, Bytes(16, 0xAA));
  EXPECT_NE(err.find("failed to extract bits, empty bit ranges list"), std::string::npos);
  EXPECT_NE(err.find("failed to extract bits, hsb(128) exceeds bit_len(128)"), std::string::npos);
  EXPECT_NE(err.find("failed to set bits, input value too small for requested bit ranges"), std::string::npos);
}

}  // namespace
