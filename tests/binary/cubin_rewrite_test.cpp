// The section rewrite writes new contents only where a section holds bytes in the file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/binary/elf_fixtures.h"
#include "fenn/cuda_impl/binary/cubin_rewrite.h"
#include "pivane/pivane_kit.h"

namespace {

// A relocatable cubin keeps its global data and shared memory in sections of CUDA's types that
// take no file space: new bytes there would be written nowhere, and the section would no longer
// read back as what it was.
TEST(CubinRewrite, NewContentsForASectionWithoutFileSpaceAreRefused) {
  const std::vector<uint8_t> cubin = pv_elf_test::relocatable_cubin();
  struct row_t {
    const char* section;
    pv_retval_t expected;
  };
  const row_t rows[] = {
      {".nv.global", PV_FAILED_INVALID_INPUT},
      {".nv.shared._Z4tilePf", PV_FAILED_INVALID_INPUT},
      {".nv.constant0._Z4tilePf", PV_SUCCESS},
  };
  const std::vector<uint8_t> contents(64, 0x5a);
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.section);
    std::vector<uint8_t> out = {1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pv_rewrite_cubin_sections(cubin, {{row.section, contents}}, out), row.expected);
    const std::string err = testing::internal::GetCapturedStderr();
    if (row.expected != PV_SUCCESS) {
      EXPECT_EQ(out, std::vector<uint8_t>{1});
      EXPECT_NE(err.find(std::string("section ") + row.section + " of cubin takes no file space"), std::string::npos)
          << err;
      continue;
    }
    const pivane_kit::section_t written = pivane_kit::section(out, row.section);
    EXPECT_EQ(written.type, pivane_kit::section(cubin, row.section).type);
    ASSERT_EQ(written.size, contents.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + written.offset, out.begin() + written.offset + written.size), contents);
  }
}

}  // namespace
