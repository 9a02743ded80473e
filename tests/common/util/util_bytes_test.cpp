/*
 * Checks the bit-range helpers of PVUtilBytes and its file dump against values worked out by hand.
 * One table of packed words and their extracted values drives both directions: extraction is
 * compared with the table, then the same value is written into cleared and filled words and read
 * back. Refusals are checked as a whole, with the return code, the warning on stderr and the
 * outputs left as they were. The last test works on real files in a temporary directory, covering
 * both what is replaced and what is refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "common/util/util_bytes.h"
#include "support/test_env.h"

namespace {

using Ranges = std::vector<PVUtilBytes::bit_range_t>;
using Bytes = std::vector<uint8_t>;
constexpr auto LE = PVUtilBytes::LittleEndian;
// The two trailing spaces matter, because several tests compare the whole captured stderr for
// equality.
const std::string kWarnTag = "PIVANE Warn  ";

// The range order is a template argument, so a run-time flag has to choose between two
// instantiations; this lets the tables carry the order as data. The buffer goes in as a bare
// pointer, so bit_len must match its real size in bits.
pv_retval_t extract(bool ascending, const Bytes& buffer, const Ranges& ranges, uint64_t bit_len, Bytes& out) {
  return ascending ? PVUtilBytes::extract_multi_ranges_bits<LE, true>(buffer.data(), ranges, bit_len, out)
                   : PVUtilBytes::extract_multi_ranges_bits<LE, false>(buffer.data(), ranges, bit_len, out);
}

pv_retval_t set(bool ascending, Bytes& buffer, const Ranges& ranges, uint64_t bit_len, const Bytes& value) {
  return ascending ? PVUtilBytes::set_multi_ranges_bits<LE, true>(buffer.data(), ranges, bit_len, value)
                   : PVUtilBytes::set_multi_ranges_bits<LE, false>(buffer.data(), ranges, bit_len, value);
}

// Builds a 16-byte word that is zero except for the listed bytes. Byte 0 holds bits 0 to 7, so
// {11, 0x08} sets bit 11 * 8 + 3 = 91.
Bytes word128(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  Bytes word(16, 0);
  for (auto [index, byte] : bytes) word[index] = byte;
  return word;
}

// With ascending set, the lowest range fills the lowest bits of the value; otherwise the highest
// range does. For the bytes 0x2A, 0x05, bits 0-3 hold 0xA and bits 8-11 hold 0x5, which gives 0x5A
// ascending and 0xA5 descending.
struct CodecCase {
  const char* name;
  Bytes buffer;
  Ranges ranges;
  bool ascending;
  Bytes value;  // what extraction gives
};

// In the row with bit 91, bits 0-11 give 0x947 and bit 91 lands just above them as bit 12, so the
// value is 0x1947, stored low byte first as 0x47, 0x19. In the row with a shared low end, bit 0
// belongs to both ranges and is written twice on insertion; it reads back correctly because both
// value bits are 1.
const std::vector<CodecCase> kCodecCases = {
    {"ascending nibbles", {0x2A, 0x05}, {{0, 3}, {8, 11}}, true, {0x5A}},
    {"descending nibbles", {0x2A, 0x05}, {{0, 3}, {8, 11}}, false, {0xA5}},
    {"order does not follow the list", {0x2A, 0x05}, {{8, 11}, {0, 3}}, true, {0x5A}},
    {"reversed pairs", {0x2A, 0x05}, {{11, 8}, {3, 0}}, false, {0xA5}},
    {"single bit set", {0x10}, {{4, 4}}, true, {0x01}},
    {"single bit clear", {0xEF}, {{4, 4}}, false, {0x00}},
    {"field across a byte boundary", {0x21, 0x43}, {{4, 11}}, true, {0x32}},
    {"nine bits", {0xFF, 0x01}, {{0, 8}}, true, {0xFF, 0x01}},
    {"same low end sorts by high end", {0x0F, 0x00}, {{0, 0}, {0, 3}}, false, {0x1F}},
    {"opcode key: bits 0-11, then bit 91", word128({{0, 0x47}, {1, 0x79}, {11, 0x08}}), {{0, 11}, {91, 91}},
     true, {0x47, 0x19}},
    {"highest bit of a 128-bit word", word128({{15, 0x80}}), {{127, 127}}, true, {0x01}},
};

TEST(UtilBytesTest, ExtractionTable) {
  for (const auto& c : kCodecCases) {
    // The stale bytes show that the output is replaced and sized to the value: a one-byte result
    // must not keep the other two.
    Bytes out{0xEE, 0xEE, 0xEE};
    ASSERT_EQ(extract(c.ascending, c.buffer, c.ranges, c.buffer.size() * 8, out), PV_SUCCESS) << c.name;
    EXPECT_EQ(out, c.value) << c.name;
  }
}

// Writing the extracted value into a cleared word and into a filled one gives back exactly the
// range bits, and leaves every other bit as it was.
TEST(UtilBytesTest, InsertionIsTheInverseOfExtraction) {
  for (const auto& c : kCodecCases) {
    // Both fills are needed. An insertion that only ORs bits in would pass on the cleared word,
    // and the filled word shows that zero bits of the value are written too.
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
      Bytes word(c.buffer.size(), fill);
      ASSERT_EQ(set(c.ascending, word, c.ranges, word.size() * 8, c.value), PV_SUCCESS) << c.name;
      Bytes back;
      ASSERT_EQ(extract(c.ascending, word, c.ranges, word.size() * 8, back), PV_SUCCESS);
      EXPECT_EQ(back, c.value) << c.name;
      for (uint64_t bit = 0; bit < word.size() * 8; ++bit) {
        bool in_range = false;
        // Pairs may be given high end first, so both ends are ordered before the comparison.
        for (auto [a, b] : c.ranges) in_range |= bit >= std::min(a, b) && bit <= std::max(a, b);
        if (!in_range) {
          // The fill is all zeros or all ones, so its lowest bit stands for what every untouched
          // bit must still be.
          EXPECT_EQ((word[bit / 8] >> (bit % 8)) & 1, fill & 1) << c.name << " bit " << bit;
        }
      }
    }
  }
}

// The expected words are written out by hand, because a mistake shared by insertion and extraction
// would cancel out in the round trip above.
TEST(UtilBytesTest, InsertionPlacesValueBitsByRangeOrder) {
  struct Row {
    bool ascending;
    Ranges ranges;
    Bytes value;
    Bytes expected;
  };
  // Ascending, the low nibble 5 of 0xA5 goes to bits 0-3 and the high nibble 0xA to bits 8-11,
  // giving 0x05, 0x0A; descending swaps the two.
  const Row rows[] = {
      {true, {{0, 3}, {8, 11}}, {0xA5}, {0x05, 0x0A}},
      {false, {{0, 3}, {8, 11}}, {0xA5}, {0x0A, 0x05}},
      // The fifth bit of 0x1F has no place in a 4-bit field and is dropped silently.
      {true, {{0, 3}}, {0x1F}, {0x0F, 0x00}},
      // A longer value than needed is accepted; only its low bits count.
      {false, {{4, 7}}, {0x03, 0xFF}, {0x30, 0x00}},
  };
  for (const auto& row : rows) {
    Bytes word(2, 0);
    ASSERT_EQ(set(row.ascending, word, row.ranges, 16, row.value), PV_SUCCESS);
    EXPECT_EQ(word, row.expected);
  }
}

TEST(UtilBytesTest, RefusalsLeaveEverythingUntouched) {
  struct Row {
    Ranges ranges;
    Bytes value;
    std::string extract_message;  // empty: extraction succeeds
    std::string set_message;
  };
  // A bit index must be below bit_len, so 128 is refused where 127 is the last valid bit. For the
  // reversed pair {200, 7} the larger end is the one reported. Ranges 0-3 and 8-12 need 4 + 5 = 9
  // bits, so a one-byte value is too small for insertion although the ranges themselves are fine
  // for extraction.
  const Row rows[] = {
      {{}, {0}, "failed to extract bits, empty bit ranges list", "failed to set bits, empty bit ranges list"},
      {{{0, 3}, {120, 128}}, {0xFF, 0xFF},
       "failed to extract bits, hsb(128) exceeds bit_len(128)", "failed to set bits, hsb(128) exceeds bit_len(128)"},
      {{{200, 7}}, {0xFF},
       "failed to extract bits, hsb(200) exceeds bit_len(128)", "failed to set bits, hsb(200) exceeds bit_len(128)"},
      {{{0, 3}, {8, 12}}, {0xFF}, "", "failed to set bits, input value too small for requested bit ranges"},
      {{{0, 3}}, {}, "", "failed to set bits, input value too small for requested bit ranges"},
  };
  for (bool ascending : {true, false}) {
    for (const auto& row : rows) {
      // Bits 0-3 hold 0xA here. If the valid first range were written before the bad second one
      // was noticed, they would become 0xF and the final comparison would fail.
      const Bytes original = word128({{0, 0x5A}, {15, 0xA5}});
      Bytes word = original;
      Bytes out{0xEE};
      if (!row.extract_message.empty()) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(extract(ascending, word, row.ranges, 128, out), PV_FAILED_INVALID_INPUT);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarnTag + row.extract_message + "\n");
        EXPECT_EQ(out, Bytes{0xEE});
      }
      testing::internal::CaptureStderr();
      EXPECT_EQ(set(ascending, word, row.ranges, 128, row.value), PV_FAILED_INVALID_INPUT);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarnTag + row.set_message + "\n");
      EXPECT_EQ(word, original);
    }
  }
}

// Unlike the multi-range calls, this one takes the buffer length in bytes.
TEST(UtilBytesTest, ExtractBitsReadsOneRangeWithinTheBuffer) {
  const Bytes word{0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F};
  struct Row {
    uint64_t lsb, hsb;
    Bytes expected;
  };
  // For the last row, 0x21 is 00100001 in binary; bits 3, 4 and 5 are 0, 0 and 1, which read as 4.
  const Row rows[] = {
      {4, 11, {0x32}},
      {0, 31, {0x21, 0x43, 0x65, 0x87}},
      {32, 47, {0xA9, 0xCB}},
      {48, 63, {0xED, 0x0F}},
      {63, 63, {0x00}},
      {3, 5, {0x04}},
  };
  for (const auto& row : rows) {
    Bytes out;
    ASSERT_EQ(PVUtilBytes::extract_bits<LE>(word.data(), word.size(), row.lsb, row.hsb, out), PV_SUCCESS);
    EXPECT_EQ(out, row.expected) << row.lsb << ".." << row.hsb;
  }

  Bytes out{0xEE};
  testing::internal::CaptureStderr();
  // The three refusals are a reversed range, a range ending one bit past the 64 available, and an
  // empty buffer where even bit 0 is out of reach.
  EXPECT_EQ(PVUtilBytes::extract_bits<LE>(word.data(), word.size(), 9, 8, out), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(PVUtilBytes::extract_bits<LE>(word.data(), word.size(), 60, 64, out), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(PVUtilBytes::extract_bits<LE>(word.data(), 0, 0, 0, out), PV_FAILED_INVALID_INPUT);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, Bytes{0xEE});
  EXPECT_NE(err.find(kWarnTag + "failed to extract bits, lsb_id > hsb_id: lsb_id(9), hsb_id(8)\n"), std::string::npos);
}

TEST(UtilBytesTest, DumpBytesToFile) {
  pv_test::TempDir dir;
  const Bytes bytes{0x7f, 'E', 'L', 'F', 0, 1, 2};
  std::string path = dir / "out.bin";
  // The old content is longer than the seven new bytes, so any of it left behind would show when
  // the file is read back.
  pv_test::write_file(path, std::string(100, 'x'));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(PVUtilBytes::dump_bytes_to_file(bytes, path), PV_SUCCESS);
  EXPECT_EQ(pv_test::read_file(path), bytes);  // replaced, not overlaid
  // A new file, not the old one with its mode kept.
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilBytes::dump_bytes_to_file(bytes, dir / "missing" / "out.bin"), PV_FAILED_NOT_EXIST);
  // A planted link is not followed, a FIFO neither blocks nor is written, nor is a device
  // or a directory.
  std::filesystem::create_symlink(path, dir / "link.bin");
  // Nobody has this FIFO open for reading, so a plain blocking open for writing would hang the
  // test.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& refused : {(dir / "link.bin").string(), (dir / "fifo").string(), std::string("/dev/full"),
                                     dir.path().string()}) {
    EXPECT_EQ(PVUtilBytes::dump_bytes_to_file({1}, refused), PV_FAILED_NOT_EXIST) << refused;
  }
  std::string err = testing::internal::GetCapturedStderr();
  // The refused link points at this file, so writing through it would have left the single byte 1
  // here.
  EXPECT_EQ(pv_test::read_file(path), bytes);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
  EXPECT_NE(err.find(kWarnTag + "failed to open file: " + (dir / "missing" / "out.bin").string() + "\n"),
            std::string::npos);
  EXPECT_NE(err.find(kWarnTag + "failed to open file: /dev/full\n"), std::string::npos);
  // No temporary is left beside the files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 3);
}

}  // namespace
