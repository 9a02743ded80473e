// The differential test of the description against the reference disassembler, on the words of
// golden/differential.txt: words drawn at random among those the reference reads, for every
// opcode key it reads, with the reference's text beside each (tools/sass90/differential.py). The
// library decodes every word and writes it again bit for bit; the comparison script renders the
// library's decoding of each in the reference's syntax and compares it with the stored text.
// PV_SASS90_DIFFERENTIAL names a full draw to read instead of the committed sample. The same
// holds for golden/uniform.txt, words with every bit but the opcode key drawn at random
// (tools/sass90/uniform.py), where a word marked "?" did not decode when the sample was made and
// is only read, and for golden/memory_words.txt: compiler words of the accesses through a uniform register
// (memory descriptor or index), whose register field the reference's text does not always show.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sm90_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace sm90_kit;

fs::path words_path() {
  const char* full = std::getenv("PV_SASS90_DIFFERENTIAL");
  if (full != nullptr && *full != '\0') return full;
  return source_dir() / "golden" / "differential.txt";
}

std::vector<fs::path> word_files() {
  return {words_path(), source_dir() / "golden" / "uniform.txt", source_dir() / "golden" / "memory_words.txt"};
}

struct drawn_word_t {
  std::vector<uint8_t> bytes;
  bool known_undecoded = false;  // marked "?": no class decoded it when the sample was made
};

// "KEY PC WORD ..." lines; the word as one 128-bit hexadecimal number.
std::vector<drawn_word_t> read_words(const fs::path& path) {
  std::vector<drawn_word_t> words;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key, pc, hex_word, mark;
    fields >> key >> pc >> hex_word >> mark;
    if (hex_word.size() < 3 || hex_word.size() > 34 || hex_word.compare(0, 2, "0x") != 0) {
      ADD_FAILURE() << "bad line: " << line;
      continue;
    }
    drawn_word_t word{std::vector<uint8_t>(16, 0), mark == "?"};
    const std::string digits = hex_word.substr(2);
    for (size_t i = 0; i < digits.size(); ++i) {
      const char c = digits[digits.size() - 1 - i];
      const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
      word.bytes[i / 2] |= static_cast<uint8_t>(nibble << (4 * (i % 2)));
    }
    words.push_back(std::move(word));
  }
  return words;
}

// Every word decodes (but those marked "?") and is written again bit for bit.
void expect_decoded_and_reencoded(PVInstructionSet_SASS* set, const std::vector<drawn_word_t>& words) {
  ASSERT_FALSE(words.empty());
  roundtrip_tally_t tally;
  for (const drawn_word_t& word : words) tally.check(set, word.bytes.data(), "", word.known_undecoded);
  EXPECT_TRUE(tally.empty()) << "of " << words.size() << " words:\n" << tally.describe();
}

TEST(Sass90Differential, EveryDrawnWordDecodesAndReencodesBitForBit) {
  PVInstructionSet_SASS* set = sm90_set();
  ASSERT_NE(set, nullptr);
  for (const fs::path& path : word_files()) {
    SCOPED_TRACE(path.string());
    expect_decoded_and_reencoded(set, read_words(path));
  }
}

TEST(Sass90Differential, RenderingAgreesWithTheStoredReferenceTexts) {
  const fs::path pivane = fs::path(PV_TEST_BINARY_DIR).parent_path() / "app" / "pivane" / "pivane";
  const fs::path script = fs::path(PV_TEST_SOURCE_DIR).parent_path() / "tools" / "sass90" / "differential.py";
  const std::string nvcc = pv_test::nvcc_path();
  ASSERT_FALSE(nvcc.empty()) << "nvcc is needed to build the container kernel";
  for (const fs::path& path : word_files()) {
    std::string output;
    const int status = pv_test::run(
        {"python3", script.string(), "check", path.string(), "--pivane", pivane.string(), "--nvcc", nvcc}, &output);
    EXPECT_EQ(status, 0) << path << "\n" << output;
    RecordProperty("summary " + path.filename().string(), output.substr(0, output.find('\n')));
  }
}

}  // namespace
