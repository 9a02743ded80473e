// Every word of every kernel of the corpus, compiled now by nvcc, decodes through the shipped
// sm_90 description and re-encodes bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_opcode_key.h"
#include "sm90_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace sm90_kit;

struct corpus_case_t {
  std::string source;  // file name in corpus/
  std::string arch;    // "sm_90" or "sm_90a"
};

// Sources whose name ends in "_sm90a.cu" use sm_90a-only features; the others build for both.
std::vector<corpus_case_t> corpus_cases() {
  std::vector<std::string> sources;
  for (const auto& entry : fs::directory_iterator(source_dir() / "corpus")) {
    if (entry.path().extension() == ".cu") sources.push_back(entry.path().filename().string());
  }
  std::sort(sources.begin(), sources.end());
  std::vector<corpus_case_t> cases;
  for (const std::string& source : sources) {
    bool only_90a = source.size() > 9 && source.compare(source.size() - 9, 9, "_sm90a.cu") == 0;
    if (!only_90a) cases.push_back({source, "sm_90"});
    cases.push_back({source, "sm_90a"});
  }
  return cases;
}

// At most this many words are listed per failing class or key; the counts cover all of them.
constexpr size_t max_listed = 8;

struct failures_t {
  size_t count = 0;
  std::vector<std::string> examples;
  void add(const std::string& text) {
    ++count;
    if (examples.size() < max_listed) examples.push_back(text);
  }
};

std::string describe(const std::map<std::string, failures_t>& failures) {
  std::string text;
  for (const auto& [group, found] : failures) {
    text += "  " + group + ": " + std::to_string(found.count) + " word(s)\n";
    for (const std::string& example : found.examples) text += "    " + example + "\n";
  }
  return text;
}

class CorpusRoundTrip : public testing::TestWithParam<corpus_case_t> {};

TEST_P(CorpusRoundTrip, EveryWordDecodesAndReencodesBitForBit) {
  const corpus_case_t& c = GetParam();
  PVInstructionSet_SASS* set = sm90_set();
  ASSERT_NE(set, nullptr);
  std::string source = read_text(source_dir() / "corpus" / c.source);
  fs::path cubin = pv_test::compile_cuda(source, {"-cubin", "-arch=" + c.arch}, ".cubin");
  ASSERT_TRUE(fs::exists(cubin));
  std::vector<text_section_t> sections = text_sections(pv_test::read_file(cubin));
  ASSERT_FALSE(sections.empty()) << "no kernel text in " << c.source;

  // Undecodable words by opcode key; words that decode but re-encode differently by class.
  std::map<std::string, failures_t> undecodable, mismatched;
  size_t words = 0;
  for (const text_section_t& section : sections) {
    ASSERT_EQ(section.bytes.size() % 16, 0u) << section.name;
    for (size_t pc = 0; pc < section.bytes.size(); pc += 16) {
      const uint8_t* word = section.bytes.data() + pc;
      const std::string where = section.name + " pc " + hex(pc) + " " + word_hex(word);
      ++words;
      PVInstruction* decoded = nullptr;
      pv_retval_t retval = set->disassemble(word, decoded);
      if (retval != PV_SUCCESS) {
        uint16_t key = 0;
        pv_sass_read_opcode_key(word, 16, &key);
        undecodable["key " + hex(key)].add(where + " (" + std::to_string(retval) + ")");
        continue;
      }
      std::unique_ptr<PVInstruction> instruction(decoded);
      const std::string class_name = instruction->get_def()->name;
      instruction->bytes.clear();
      std::vector<uint8_t> encoded;
      retval = instruction->encode(encoded);
      if (retval != PV_SUCCESS) {
        mismatched[class_name].add(where + " does not encode (" + std::to_string(retval) + ")");
      } else if (!std::equal(encoded.begin(), encoded.end(), word, word + 16) || encoded.size() != 16) {
        mismatched[class_name].add(where + " re-encodes as " + word_hex(encoded.data(), encoded.size()));
      }
    }
  }
  EXPECT_GT(words, 0u);
  EXPECT_TRUE(undecodable.empty()) << c.source << " (" << c.arch << "): words no class takes, by key:\n"
                                   << describe(undecodable);
  EXPECT_TRUE(mismatched.empty()) << c.source << " (" << c.arch << "): words that do not re-encode, by class:\n"
                                  << describe(mismatched);
  RecordProperty("words", static_cast<int>(words));
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusRoundTrip, testing::ValuesIn(corpus_cases()),
                         [](const testing::TestParamInfo<corpus_case_t>& info) {
                           std::string name = info.param.source.substr(0, info.param.source.size() - 3) + "_" +
                                              info.param.arch;
                           std::replace_if(name.begin(), name.end(), [](char ch) { return !isalnum(ch); }, '_');
                           return name;
                         });

}  // namespace
