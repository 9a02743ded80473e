#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/binary/binary_image.h"
#include "common/binary/lz4_block.h"
#include "elf_fixtures.h"
#include "support/fatbin_entries.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Input and output live in heap blocks of exactly their sizes, so the address sanitizer sees
// any access past either.
uint64_t decode(const Bytes& src, size_t capacity, Bytes* out = nullptr) {
  Bytes exact_src(src);
  Bytes dst(capacity);
  uint64_t written = PVBinaryImage::__decompress_lz4(exact_src.data(), exact_src.size(), dst.data(), dst.size());
  if (out) out->assign(dst.begin(), dst.begin() + static_cast<long>(std::min<uint64_t>(written, capacity)));
  return written;
}

// Each row also gives the input of the sequences written in full; the prefix decoder gives the
// first 3 bytes of the whole output.
TEST(Lz4Test, Sequences) {
  struct Row {
    const char* name;
    Bytes block;
    size_t capacity;
    std::string output;
    size_t consumed;
  };
  const Row rows[] = {
      {"empty input", {}, 8, "", 0},
      {"one literal", {0x10, 'A'}, 8, "A", 2},
      {"literal then a match of 19 with offset 1", {0x1F, 'A', 0x01, 0x00, 0x00}, 32, std::string(20, 'A'), 5},
      {"overlapping match repeats its offset bytes", {0x22, 'a', 'b', 0x02, 0x00}, 16, "abababab", 5},
      {"extended literal run", [] {
         Bytes b{0xF0, 0xFF, 0x05};
         for (int i = 0; i < 275; ++i) b.push_back(static_cast<uint8_t>('a' + i % 26));
         return b;
       }(), 300, [] {
         std::string s;
         for (int i = 0; i < 275; ++i) s.push_back(static_cast<char>('a' + i % 26));
         return s;
       }(), 278},
      {"non-overlapping match", {0x40, '0', '1', '2', '3', 0x04, 0x00, 0x10, 'x'}, 16, "01230123x", 9},
      // More than the output holds: its input is not all decoded.
      {"output full after literals", {0x20, 'a', 'b', 0x01, 0x00}, 2, "ab", 3},
      {"ends after a literal run", {0x30, 'a', 'b', 'c'}, 16, "abc", 4},
  };
  for (const auto& row : rows) {
    Bytes out;
    EXPECT_EQ(decode(row.block, row.capacity, &out), row.output.size()) << row.name;
    EXPECT_EQ(std::string(out.begin(), out.end()), row.output) << row.name;
    Bytes src(row.block);
    Bytes dst(row.capacity);
    size_t consumed = 0;
    pv_lz4_decode_block(src.data(), src.size(), dst.data(), dst.size(), consumed);
    EXPECT_EQ(consumed, row.consumed) << row.name;
    Bytes whole;
    decode(row.block, 1024, &whole);
    Bytes first(3);
    first.resize(pv_lz4_decode_prefix(src.data(), src.size(), first.data(), first.size()));
    EXPECT_EQ(first, Bytes(whole.begin(), whole.begin() + static_cast<long>(std::min<size_t>(whole.size(), 3))))
        << row.name;
  }
}

// Each malformed sequence stops the decoder before it reads or writes out of bounds; the
// count written so far tells the caller that the block is bad.
TEST(Lz4Test, MalformedBlocksStopEarly) {
  struct Row {
    const char* name;
    Bytes block;
    size_t capacity;
    uint64_t written;
  };
  const Row rows[] = {
      {"literal run past the input", {0x50, 'a', 'b'}, 16, 0},
      {"literal run past the capacity", {0x30, 'a', 'b', 'c'}, 2, 0},
      {"literal length extension past the input", {0xF0, 0xFF, 0xFF}, 1024, 0},
      {"offset cut short", {0x10, 'a', 0x01}, 16, 1},
      {"offset 0", {0x11, 'a', 0x00, 0x00}, 16, 1},
      {"offset before the output start", {0x11, 'a', 0x02, 0x00}, 16, 1},
      {"offset far before the output start", {0x11, 'a', 0xFF, 0xFF}, 16, 1},
      {"match length extension past the input", {0x1F, 'a', 0x01, 0x00, 0xFF}, 1024, 1},
      {"match past the capacity", {0x1F, 'a', 0x01, 0x00, 0x00}, 10, 1},
      {"second match past the capacity", {0x14, 'a', 0x01, 0x00, 0x04, 0x01, 0x00}, 16, 9},
  };
  for (const auto& row : rows) EXPECT_EQ(decode(row.block, row.capacity), row.written) << row.name;
  EXPECT_EQ(PVBinaryImage::__decompress_lz4(nullptr, 4, nullptr, 4), 0u);
}

const char* kFatbinOptions[] = {"-gencode", "arch=compute_90,code=sm_90", "-gencode", "arch=compute_80,code=sm_80",
                                "-gencode", "arch=compute_90,code=compute_90"};

Bytes fatbin(bool compressed) {
  std::vector<std::string> options{"-fatbin"};
  options.insert(options.end(), std::begin(kFatbinOptions), std::end(kFatbinOptions));
  if (compressed) options.insert(options.end(), {"--compress-mode=speed", "-Xfatbin=-compress-all"});
  return pv_test::read_file(pv_test::compile_cuda(pv_elf_test::kKernelSource, options, ".fatbin"));
}

Bytes payload(const Bytes& container, const pv_test::fatbin_entry_t& entry, uint64_t size) {
  return Bytes(container.begin() + static_cast<long>(entry.payload_offset),
               container.begin() + static_cast<long>(entry.payload_offset + size));
}

// nvcc writes LZ4 blocks into compressed fat binaries; each decodes to exactly its declared
// size, and the cubins equal those of an uncompressed build.
TEST(Lz4Test, RealFatBinaryEntriesDecodeToTheirDeclaredSize) {
  const Bytes packed = fatbin(true), plain = fatbin(false);
  const auto packed_entries = pv_test::list_fatbin_entries(packed);
  const auto plain_entries = pv_test::list_fatbin_entries(plain);
  int cubins = 0, ptx = 0;
  for (const auto& entry : packed_entries) {
    ASSERT_TRUE(entry.is_lz4()) << "entry of kind " << entry.kind << " for sm_" << entry.arch;
    Bytes out;
    ASSERT_EQ(decode(payload(packed, entry, entry.compressed_size), entry.uncompressed_size, &out),
              entry.uncompressed_size);
    if (entry.kind == 2) {
      ++cubins;
      size_t size = 0;
      ASSERT_EQ(PVBinaryImage::__estimate_elf_size(out.data(), out.size(), size), PV_SUCCESS);
      EXPECT_EQ(size, out.size());
      bool matched = false;
      for (const auto& p : plain_entries) {
        if (p.kind == 2 && p.arch == entry.arch && !p.is_lz4()) {
          matched = true;
          EXPECT_EQ(out, payload(plain, p, out.size())) << "sm_" << entry.arch;
        }
      }
      EXPECT_TRUE(matched) << "sm_" << entry.arch;
    } else {
      ++ptx;
      EXPECT_NE(std::string(out.begin(), out.end()).find(".target sm_90"), std::string::npos);
    }
  }
  EXPECT_EQ(cubins, 2);
  EXPECT_EQ(ptx, 1);
}

TEST(Lz4Test, DamagedRealBlocksNeverOverrun) {
  const Bytes packed = fatbin(true);
  const auto entries = pv_test::list_fatbin_entries(packed);
  ASSERT_FALSE(entries.empty());
  const auto& entry = entries.back();
  const Bytes block = payload(packed, entry, entry.compressed_size);
  const uint64_t expected = entry.uncompressed_size;

  // Too small an output, or a cut input, cannot reach the declared size.
  EXPECT_LT(decode(block, expected - 1), expected);
  for (size_t cut = 1; cut < 64 && cut < block.size(); ++cut) {
    EXPECT_LT(decode(Bytes(block.begin(), block.end() - static_cast<long>(cut)), expected), expected) << cut;
  }
  // Any single damaged byte: the decoder stays within both buffers (checked by the sanitizer).
  for (size_t at = 0; at < block.size(); ++at) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      Bytes damaged = block;
      damaged[at] ^= flip;
      EXPECT_LE(decode(damaged, expected), expected);
    }
  }
}

}  // namespace
