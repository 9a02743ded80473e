#include <gtest/gtest.h>

#include <cstdint>

#include "codec_kit.h"
#include "fenn/cuda_impl/assemble/sass/sass_field_value.h"

namespace {

using namespace codec_kit;

// A compiled field reads what the general range reader reads, in either reading order and on
// words of both sizes: ranges inside one byte, across bytes, across the two halves of a long
// word, written high to low, up to the 64 bits a field may hold.
TEST(SassFieldValue, CompiledReadEqualsTheRangeReader) {
  const Ranges cases[] = {
      {{0, 0}},
      {{9, 5}},
      {{0, 63}},
      {{3, 12}, {40, 47}, {1, 1}},
      {{60, 67}},
      {{64, 127}},
      {{5, 9}, {100, 110}},
      {{127, 127}, {0, 3}},
      {{3, 62}, {120, 121}},
      {{65, 127}, {1, 1}},
  };
  for (size_t size : {size_t{8}, size_t{16}}) {
    Word word(size);
    uint64_t state = 0x9e3779b97f4a7c15u;
    for (uint8_t& byte : word) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      byte = static_cast<uint8_t>(state >> 56);
    }
    for (const Ranges& ranges : cases) {
      bool inside = true;
      for (const auto& [a, b] : ranges) inside = inside && a < size * 8 && b < size * 8;
      if (!inside) continue;
      for (bool ascending : {false, true}) {
        pv_sass_compiled_field_t field = pv_sass_compile_field(ranges, size * 8, ascending);
        ASSERT_TRUE(field.ok);
        EXPECT_EQ(pv_sass_read_compiled(word.data(), field), get(word, ranges, ascending))
            << "word of " << size << " bytes, first range " << ranges[0].first << "-" << ranges[0].second
            << (ascending ? ", ascending" : ", descending");
      }
    }
  }
}

}  // namespace
