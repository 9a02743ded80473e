// Re-targeting over real kernels: every corpus kernel, compiled now for sm_90 and sm_90a, gets
// a one-instruction snippet before each of its instructions; read back from the new words,
// every pc-relative operand (as the description source marks them) lands where it landed:
// on the snippet before its old target, or, for a reconvergence point, on the target itself.
// Kernels with jump tables are refused; calls through registers and relocations keep landing.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "instr_kit.h"

namespace {

using namespace instr_kit;
namespace fs = std::filesystem;

// (class, operand) pairs that the description source marks "pcrel".
std::set<std::pair<std::string, std::string>> marked_operands() {
  std::set<std::pair<std::string, std::string>> marked;
  const fs::path classes = fs::path(PV_TEST_SOURCE_DIR) / ".." / "isa" / "sass" / "sm_90" / "classes";
  for (const auto& entry : fs::directory_iterator(classes)) {
    std::ifstream in(entry.path());
    for (const auto& cls : nlohmann::json::parse(in)) {
      for (const auto& operand : cls.at("operands")) {
        if (operand.value("pcrel", false)) {
          marked.emplace(cls.at("class").get<std::string>(), operand.at("name").get<std::string>());
        }
      }
    }
  }
  return marked;
}

bool untranslatable(const std::string& cls) {
  for (const char* prefix : {"brx", "jmx", "jmp", "ret_abs"}) {
    if (cls.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> corpus_sources() {
  std::vector<std::string> sources;
  for (const auto& entry : fs::directory_iterator(fs::path(PV_TEST_SOURCE_DIR) / "sass90" / "corpus")) {
    if (entry.path().extension() == ".cu") sources.push_back(entry.path().filename().string());
  }
  std::sort(sources.begin(), sources.end());
  return sources;
}

class Retarget : public testing::TestWithParam<std::string> {};

TEST_P(Retarget, EveryTargetLandsOnItsSnippetOrIsRefused) {
  ASSERT_NE(set_with_limits(), nullptr);
  const auto marked = marked_operands();
  ASSERT_FALSE(marked.empty());
  const std::string source = sm90_kit::read_text(fs::path(PV_TEST_SOURCE_DIR) / "sass90" / "corpus" / GetParam());
  const bool only_90a = GetParam().find("_sm90a") != std::string::npos;
  size_t targets = 0;
  size_t refused = 0;
  for (const std::string arch : {"sm_90", "sm_90a"}) {
    if (only_90a && arch == "sm_90") continue;
    for (auto& kernel : compile_kernels(source, arch)) {
      SCOPED_TRACE(arch + " " + kernel.name);
      auto def = kernel_from_text(kernel);
      ASSERT_NE(def, nullptr);
      const size_t n = def->list_instructions.size();
      bool refuse = false;
      // Jump tables keep their targets out of reach; calls through registers and relocations
      // return to addresses set by LEPC or a MOV, which move.
      for (PVInstruction* instruction : def->list_instructions) refuse |= untranslatable(instruction->get_def()->name);
      Rig rig(std::move(def));
      uint64_t nb = 0;
      ASSERT_EQ(rig.cxt.__instrument_begin(nb), PV_SUCCESS);
      for (size_t k = 1; k < n; ++k) {
        ASSERT_EQ(rig.cxt.__helper_emit("nop_", {{{"Pg", "", ""}, 7}}, {}, {}, nb), PV_SUCCESS);
        ASSERT_EQ(rig.cxt.__instrument_copy_origin(nb), PV_SUCCESS);
      }
      const pv_retval_t retval = rig.cxt.__instrument_end();
      if (refuse) {
        EXPECT_EQ(retval, PV_FAILED_INVALID_INPUT);
        ++refused;
        continue;
      }
      ASSERT_EQ(retval, PV_SUCCESS);
      ASSERT_EQ(rig.cxt.output_instructions.size(), 2 * n - 1);
      // Origin k sits at output 2k, its snippet (k >= 1) at 2k - 1.
      std::vector<std::unique_ptr<PVInstruction>> keep;
      std::vector<PVInstruction*> words = redecode(rig.cxt.output_instructions, keep);
      ASSERT_EQ(words.size(), 2 * n - 1);
      for (size_t k = 0; k < n; ++k) {
        PVInstruction* before = rig.def->list_instructions[k];
        PVInstruction* after = words[2 * k];
        const std::string cls = before->get_def()->name;
        // Every origin instruction stands next to an insertion here: its reuse flags are gone.
        EXPECT_TRUE(pv_test::reuse_flags_set(after).empty()) << cls << " at origin " << k;
        for (const auto& [name, operand] : before->map_operands) {
          if (marked.count({cls, name}) == 0 || !operand->has_value) continue;
          ++targets;
          const int64_t old_target = static_cast<int64_t>(16 * (k + 1)) + operand->value.s64;
          ASSERT_EQ(old_target % 16, 0);
          const int64_t t = old_target / 16;
          int64_t expected = t == 0 ? 0 : 2 * t - 1;  // the snippet before origin t
          if (cls.rfind("bssy", 0) == 0) expected = 2 * t;
          if (t == static_cast<int64_t>(n)) expected = static_cast<int64_t>(2 * n - 1);
          const size_t j = 2 * k;
          auto moved = after->map_operands.find(name);
          ASSERT_NE(moved, after->map_operands.end()) << cls << " reads back as " << after->get_def()->name;
          const int64_t new_target = static_cast<int64_t>(16 * (j + 1)) + moved->second->value.s64;
          EXPECT_EQ(new_target, 16 * expected) << cls << " " << name << " at origin " << k << " to origin " << t;
        }
      }
    }
  }
  EXPECT_GT(targets + refused, 0u);  // every corpus source branches somewhere
}

INSTANTIATE_TEST_SUITE_P(Corpus, Retarget, testing::ValuesIn(corpus_sources()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.size() - 3);
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace
