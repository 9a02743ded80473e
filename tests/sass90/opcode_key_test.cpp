// The opcode key: the library's reader and writer, and the description tools' Python copy,
// which must read the same key from the same words.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_opcode_key.h"
#include "sm90_kit.h"

namespace {

namespace fs = std::filesystem;
using word_t = std::vector<uint8_t>;

// Bit n lies in byte n / 8 at position n % 8, counted from the least significant: bit 91 sets 0x08
// in byte 11.
word_t word_with_bits(std::initializer_list<int> bits) {
  word_t word(16, 0);
  for (int bit : bits) word[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  return word;
}

uint16_t key_of(const word_t& word) {
  // No 13-bit key equals 0xffff, so a read that leaves the key unwritten cannot pass for a match.
  uint16_t key = 0xffff;
  EXPECT_EQ(pv_sass_read_opcode_key(word.data(), word.size(), &key), PV_SUCCESS);
  return key;
}

TEST(OpcodeKey, KeyBitsAreWordBits0To11And91) {
  // Word bits 0 to 11 keep their places in the key and bit 91 becomes key bit 12, so bits 0, 11
  // and 91 give 0x1 + 0x800 + 0x1000 = 0x1801.
  struct {
    std::initializer_list<int> bits;
    uint16_t key;
  } cases[] = {
      {{}, 0},          {{0}, 0x1},       {{11}, 0x800},   {{91}, 0x1000}, {{0, 11, 91}, 0x1801},
      {{12, 90, 92, 127}, 0},  // neighbours of the key bits are not key bits
  };
  for (const auto& c : cases) EXPECT_EQ(key_of(word_with_bits(c.bits)), c.key);
}

TEST(OpcodeKey, WritingSetsOnlyTheKeyBits) {
  // Starting from all ones shows both the key bits that get cleared and any other bit that is
  // wrongly touched.
  word_t word(16, 0xff);
  ASSERT_EQ(pv_sass_write_opcode_key(word.data(), word.size(), 0x0a5c), PV_SUCCESS);
  EXPECT_EQ(key_of(word), 0x0a5c);
  word_t expected(16, 0xff);
  // Byte 0 takes the key's low eight bits. Byte 1 takes 0xa in its low half and keeps its high
  // half, giving 0xfa. Key bit 12 is 0, so byte 11 loses only 0x08.
  expected[0] = 0x5c;
  expected[1] = 0xfa;
  expected[11] = 0xf7;
  EXPECT_EQ(word, expected);
}

TEST(OpcodeKey, ShortWordsAndWideKeysAreRefused) {
  word_t word(16, 0x11);
  const word_t before = word;
  uint16_t key = 7;
  // Bit 91 is in byte 11, so a word needs at least 12 bytes and 11 is the longest length refused.
  EXPECT_EQ(pv_sass_read_opcode_key(word.data(), 11, &key), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(pv_sass_read_opcode_key(nullptr, 16, &key), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(key, 7);
  EXPECT_EQ(pv_sass_write_opcode_key(word.data(), 11, 1), PV_FAILED_INVALID_INPUT);
  // 0x2000 is bit 13, the first one past the key's 13 bits.
  EXPECT_EQ(pv_sass_write_opcode_key(word.data(), 16, 0x2000), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(word, before);
}

// Every single-bit word, which pins down which bits the key reads, and the words of a kernel.
TEST(OpcodeKey, TheDescriptionToolsReadTheSameKeys) {
  std::vector<word_t> words;
  for (int bit = 0; bit < 128; ++bit) words.push_back(word_with_bits({bit}));
  const char* kernel = "extern \"C\" __global__ void add(int* a, int b) { a[threadIdx.x] += b; }";
  fs::path cubin = pv_test::compile_cuda(kernel, {"-cubin", "-arch=sm_90"}, ".cubin");
  for (const sm90_kit::text_section_t& section : sm90_kit::text_sections(pv_test::read_file(cubin))) {
    for (size_t pc = 0; pc + 16 <= section.bytes.size(); pc += 16) {
      words.emplace_back(section.bytes.begin() + pc, section.bytes.begin() + pc + 16);
    }
  }
  // The single-bit words alone make 128, so more than that proves the kernel added some.
  ASSERT_GT(words.size(), 128u);

  const std::string script =
      "import sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import sass90lib as L\n"
      "print(' '.join(str(L.opcode_key(int(w, 16))) for w in sys.argv[2:]))\n";
  // After -c, Python's sys.argv[1] is the tools folder and the words start at sys.argv[2]. One
  // process reads them all, and its keys come back in the order of the words.
  std::vector<std::string> argv{"python3", "-c", script, (fs::path(PV_TEST_SOURCE_DIR) / ".." / "tools" / "sass90").string()};
  std::string expected;
  for (const word_t& word : words) {
    argv.push_back(sm90_kit::word_hex(word.data()));
    expected += (expected.empty() ? "" : " ") + std::to_string(key_of(word));
  }
  std::string output;
  ASSERT_EQ(pv_test::run(argv, &output), 0) << output;
  EXPECT_EQ(output, expected + "\n");
}

}  // namespace
