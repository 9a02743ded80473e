// Every word of every kernel of the corpus, compiled now by nvcc, decodes through the shipped
// sm_90 description and re-encodes bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sm90_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace sm90_kit;

// Each corpus source becomes one or two pairs of file name and architecture, and each pair one
// test. The test compiles its source with nvcc, splits the cubin into kernel text sections and
// hands them to a tally in 16-byte steps; the tally gathers the mismatches and decides the result
// at the end. The pairs are built when the tests are registered, so the corpus directory must be
// readable before any test runs.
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
  // Directory order is unspecified; sorting keeps the order of the tests stable.
  std::sort(sources.begin(), sources.end());
  std::vector<corpus_case_t> cases;
  for (const std::string& source : sources) {
    // The suffix is 9 characters long, and the size test keeps size() - 9 from wrapping on shorter
    // names. "x_sm90a.cu" gives one case, "x.cu" two.
    bool only_90a = source.size() > 9 && source.compare(source.size() - 9, 9, "_sm90a.cu") == 0;
    if (!only_90a) cases.push_back({source, "sm_90"});
    cases.push_back({source, "sm_90a"});
  }
  return cases;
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

  roundtrip_tally_t tally;
  for (const text_section_t& section : sections) {
    // A partial word at the end would make the last step of the loop below start on fewer than 16
    // bytes.
    ASSERT_EQ(section.bytes.size() % 16, 0u) << section.name;
    for (size_t pc = 0; pc < section.bytes.size(); pc += 16) {
      tally.check(set, section.bytes.data() + pc, section.name + " pc " + hex(pc) + " ");
    }
  }
  // Without this, sections that hold no bytes could pass with nothing checked.
  EXPECT_GT(tally.nb_words, 0u);
  EXPECT_TRUE(tally.empty()) << c.source << " (" << c.arch << "):\n" << tally.describe();
  RecordProperty("words", static_cast<int>(tally.nb_words));
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusRoundTrip, testing::ValuesIn(corpus_cases()),
                         [](const testing::TestParamInfo<corpus_case_t>& info) {
                           std::string name = info.param.source.substr(0, info.param.source.size() - 3) + "_" +
                                              info.param.arch;
                           // googletest accepts only letters, digits and underscores here, and
                           // names must be unique: "a-b.cu" for sm_90 becomes "a_b_sm_90".
                           std::replace_if(name.begin(), name.end(), [](char ch) { return !isalnum(ch); }, '_');
                           return name;
                         });

}  // namespace
