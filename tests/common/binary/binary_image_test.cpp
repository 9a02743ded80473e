#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/binary/binary_image.h"
#include "elf_fixtures.h"
#include "support/elf_numbering.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace pv_elf_test;
const std::string kWarnTag = "PIVANE Warn  ";

// Exposes the protected state to the tests.
struct TestImage : PVBinaryImage {
  Bytes& bytes() { return _binary; }
  bool& parsed() { return _is_parsed; }
};

TEST(BinaryImageTest, FillFromMemoryAndFile) {
  TestImage image;
  EXPECT_TRUE(image.bytes().empty());
  EXPECT_FALSE(image.parsed());
  EXPECT_EQ(image.parse(), PV_FAILED_NOT_IMPLEMENTED);

  const Bytes data{1, 2, 3, 4};
  ASSERT_EQ(image.fill(data.data(), data.size()), PV_SUCCESS);
  EXPECT_EQ(image.bytes(), data);
  image.parsed() = true;
  ASSERT_EQ(image.fill(nullptr, 0), PV_SUCCESS);
  EXPECT_TRUE(image.bytes().empty());
  EXPECT_TRUE(image.parsed());  // filling leaves the flag to the subclass

  pv_test::TempDir dir;
  const Bytes file_bytes = cubin();
  pv_test::write_file(dir / "k.cubin", file_bytes);
  ASSERT_EQ(image.fill((dir / "k.cubin").string()), PV_SUCCESS);
  EXPECT_EQ(image.bytes(), file_bytes);
}

// An unreadable file used to give 0 and an empty or zero-padded image.
TEST(BinaryImageTest, FillFromAnUnreadableFileReportsAndKeepsTheImage) {
  TestImage image;
  const Bytes data{9, 8, 7};
  image.fill(data.data(), data.size());
  pv_test::TempDir dir;
  for (const std::string& path : {(dir / "missing.cubin").string(), dir.path().string()}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(image.fill(path), PV_FAILED_NOT_EXIST);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to open file to read: path(" + path + ")"), std::string::npos);
    EXPECT_NE(err.find("[(anonymous namespace)::TestImage @ "), std::string::npos);
    EXPECT_NE(err.find("failed to fill binary image from file: path(" + path + ")"), std::string::npos);
    EXPECT_EQ(image.bytes(), data);
  }
}

TEST(BinaryImageTest, DumpWritesTheImageAndReportsFailure) {
  TestImage image;
  const Bytes data = cubin();
  image.fill(data.data(), data.size());
  pv_test::TempDir dir;
  image.dump(dir / "copy.cubin");
  EXPECT_EQ(pv_test::read_file(dir / "copy.cubin"), data);

  testing::internal::CaptureStderr();
  image.dump("/dev/full");
  image.dump(dir / "no" / "such" / "dir");
  std::string err = testing::internal::GetCapturedStderr();
  // A device is no file to replace.
  EXPECT_NE(err.find("failed to open file: /dev/full"), std::string::npos);
  EXPECT_NE(err.find("failed to dump binary image: path(/dev/full)"), std::string::npos);
  EXPECT_NE(err.find("failed to dump binary image: path(" + (dir / "no" / "such" / "dir").string() + ")"),
            std::string::npos);
}

// The estimate is read from a heap copy of exactly the available bytes, so any read past them
// is caught by the address sanitizer.
pv_retval_t estimate(const Bytes& bytes, size_t available, size_t& size) {
  std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + static_cast<long>(available));
  return PVBinaryImage::__estimate_elf_size(exact.data(), exact.size(), size);
}

struct RealElf {
  const char* name;
  Bytes (*make)();
};
const RealElf kRealElves[] = {
    {"sm_90 cubin", cubin},
    {"sm_90 cubin in extended section numbering",
     [] {
       Bytes bytes = cubin();
       pv_test::use_extended_section_numbering(bytes);
       return bytes;
     }},
    {"relocatable sm_90 cubin with data larger than itself", relocatable_cubin},
    {"host object", host_object},
    {"32-bit object", [] { return elf32(false); }},
    {"32-bit executable", [] { return elf32(true); }},
};

TEST(ElfSizeTest, RealFilesEstimateToTheirSize) {
  for (const auto& elf : kRealElves) {
    Bytes bytes = elf.make();
    ASSERT_GT(bytes.size(), 64u) << elf.name;
    size_t size = 0;
    ASSERT_EQ(estimate(bytes, bytes.size(), size), PV_SUCCESS) << elf.name;
    EXPECT_EQ(size, bytes.size()) << elf.name;
    // Trailing bytes (as in a padded fat-binary entry) are not part of the image.
    Bytes padded = bytes;
    padded.resize(bytes.size() + 64, 0);
    ASSERT_EQ(estimate(padded, padded.size(), size), PV_SUCCESS) << elf.name;
    EXPECT_EQ(size, bytes.size()) << elf.name;
  }
}

TEST(ElfSizeTest, EveryTruncationIsRefused) {
  for (const auto& elf : kRealElves) {
    Bytes bytes = elf.make();
    testing::internal::CaptureStderr();
    for (size_t available = 0; available < bytes.size(); ++available) {
      size_t size = 12345;
      ASSERT_EQ(estimate(bytes, available, size), PV_FAILED_INVALID_INPUT) << elf.name << " " << available;
      ASSERT_EQ(size, 12345u);
    }
    testing::internal::GetCapturedStderr();
  }
}

// A synthetic 64-bit image: no program headers, ten section headers at 0x1000, one section
// ending at 0x1000 and a NOBITS section reaching far beyond.
Bytes synthetic_elf64() {
  Bytes image(0x1280, 0);
  write_le<uint32_t>(image, 0, 0x464c457f);
  image[4] = 2;
  write_le<uint64_t>(image, 40, 0x1000);  // e_shoff
  write_le<uint16_t>(image, 58, 64);      // e_shentsize
  write_le<uint16_t>(image, 60, 10);      // e_shnum
  write_le<uint32_t>(image, 0x1040 + 4, 1);            // PROGBITS
  write_le<uint64_t>(image, 0x1040 + 24, 0x800);
  write_le<uint64_t>(image, 0x1040 + 32, 0x800);
  write_le<uint32_t>(image, 0x1080 + 4, 8);            // NOBITS
  write_le<uint64_t>(image, 0x1080 + 24, 0x1000);
  write_le<uint64_t>(image, 0x1080 + 32, 0x100000);
  return image;
}

TEST(ElfSizeTest, SyntheticImageAndCorruptions) {
  size_t size = 0;
  ASSERT_EQ(estimate(synthetic_elf64(), 0x1280, size), PV_SUCCESS);
  EXPECT_EQ(size, 0x1280u);

  struct Corruption {
    const char* name;
    void (*apply)(Bytes&);
    const char* message;  // nullptr: refused silently
  };
  const Corruption corruptions[] = {
      {"no magic", [](Bytes& b) { b[1] = 'e'; }, nullptr},
      {"section table offset wraps", [](Bytes& b) { write_le<uint64_t>(b, 40, ~uint64_t{0} - 0x100); },
       "failed to estimate ELF size, section header table wraps: offset(18446744073709551359)"},
      {"section table beyond the image", [](Bytes& b) { write_le<uint64_t>(b, 40, 0x2000); },
       "failed to estimate ELF size, section header table entry(0) lies beyond the available bytes"},
      {"entry size larger than the walk",
       [](Bytes& b) { write_le<uint16_t>(b, 58, 0x100); },
       "failed to estimate ELF size, image ends beyond the available bytes: size(6656), available(4736)"},
      {"section extent wraps",
       [](Bytes& b) { write_le<uint64_t>(b, 0x1040 + 32, ~uint64_t{0}); },
       "failed to estimate ELF size, section header table entry(1) wraps: offset(2048), size(18446744073709551615)"},
      {"program headers beyond the image",
       [](Bytes& b) {
         write_le<uint64_t>(b, 32, 0x1270);
         write_le<uint16_t>(b, 54, 56);
         write_le<uint16_t>(b, 56, 1);
       },
       "failed to estimate ELF size, program header table entry(0) lies beyond the available bytes"},
      {"segment beyond the image",
       [](Bytes& b) {
         write_le<uint64_t>(b, 32, 0x100);
         write_le<uint16_t>(b, 54, 56);
         write_le<uint16_t>(b, 56, 1);
         write_le<uint64_t>(b, 0x100 + 8, 0x1000);
         write_le<uint64_t>(b, 0x100 + 32, 0x1000);
       },
       "failed to estimate ELF size, image ends beyond the available bytes: size(8192), available(4736)"},
  };
  for (const auto& c : corruptions) {
    Bytes image = synthetic_elf64();
    c.apply(image);
    size = 777;
    testing::internal::CaptureStderr();
    EXPECT_EQ(estimate(image, image.size(), size), PV_FAILED_INVALID_INPUT) << c.name;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.message ? kWarnTag + c.message + "\n" : "") << c.name;
    EXPECT_EQ(size, 777u) << c.name;
  }
}

// CUDA's processor-specific no-bits types (global data, shared memory) take no file space in a
// CUDA image; for another machine the same numbers are other types, whose bytes must be there.
TEST(ElfSizeTest, CudaNoBitsTypesTakeNoFileSpaceInCudaImagesOnly) {
  struct row_t {
    uint16_t machine;
    uint32_t type;
    bool fits;
  };
  const row_t rows[] = {
      {190, 0x70000007, true}, {190, 0x7000000a, true}, {190, 0x70000008, false},
      {62, 0x70000007, false}, {8, 0x7000000a, false},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(std::to_string(row.machine) + " " + std::to_string(row.type));
    Bytes image = synthetic_elf64();
    write_le<uint16_t>(image, 18, row.machine);
    write_le<uint32_t>(image, 0x1080 + 4, row.type);  // the section reaching far beyond the file
    size_t size = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(estimate(image, image.size(), size), row.fits ? PV_SUCCESS : PV_FAILED_INVALID_INPUT);
    testing::internal::GetCapturedStderr();
    if (row.fits) {
      EXPECT_EQ(size, image.size());
    }
  }
}

// In the 32-bit layout a section extent used to be summed in 32 bits, so an offset near 4 GiB
// plus a size wrapped to a small end.
TEST(ElfSizeTest, Elf32ExtentsDoNotWrap) {
  Bytes bytes = elf32(false);
  uint32_t shoff = read_le<uint32_t>(bytes, 32);
  write_le<uint32_t>(bytes, shoff + 40 + 16, 0xFFFFFFF0u);  // section 1: sh_offset
  write_le<uint32_t>(bytes, shoff + 40 + 20, 0x20u);        // sh_size
  size_t size = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(estimate(bytes, bytes.size(), size), PV_FAILED_INVALID_INPUT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("size(4294967312)"), std::string::npos);
}

}  // namespace
