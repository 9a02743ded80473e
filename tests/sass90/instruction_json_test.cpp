// An instruction's JSON form is described once and written two ways: the tree of serialize(),
// and the text that pivane's listings stream without making the tree. Over every word of the
// corpus, compiled now by nvcc, the text equals the tree's own dump.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/util/json_writer.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "sm90_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace sm90_kit;

TEST(InstructionJson, StreamedTextEqualsTheTreesDumpForEveryCorpusWord) {
  PVInstructionSet_SASS* set = sm90_set();
  ASSERT_NE(set, nullptr);
  size_t words = 0;
  for (const auto& entry : fs::directory_iterator(source_dir() / "corpus")) {
    if (entry.path().extension() != ".cu") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const fs::path cubin = pv_test::compile_cuda(read_text(entry.path()), {"-cubin", "-arch=sm_90a"}, ".cubin");
    for (const text_section_t& section : text_sections(pv_test::read_file(cubin))) {
      for (uint64_t pc = 0; pc + 16 <= section.bytes.size(); pc += 16) {
        PVInstruction* decoded = nullptr;
        if (set->disassemble(section.bytes.data() + pc, decoded) != PV_SUCCESS) continue;
        std::unique_ptr<PVInstruction> instruction(decoded);
        auto* sass = static_cast<PVInstruction_SASS*>(instruction.get());
        // As decoded (what pivane's listing writes, from its class's fixed text), and with live
        // registers as liveness leaves them, so that those members are not empty.
        for (int round = 0; round < 2; ++round) {
          if (round == 1) {
            instruction->map_register_set_IN = {{"general", {1, pc % 255}}, {"predicate", {}}};
            instruction->map_register_set_OUT = {{"uniform_general", {pc % 63}}};
          }
          nlohmann::json tree = sass->serialize();
          tree["pc"] = pc;
          std::string text;
          pv_json_text_writer_t writer(text, 4);
          sass->write_json(writer, &pc);
          ASSERT_EQ(text, tree.dump(4)) << section.name << " pc " << pc;
          // As pivane's listing places it, one step per level and three blanks in.
          std::string listed;
          pv_json_text_writer_t listing(listed, 1, 3);
          sass->write_json(listing, &pc);
          std::string expected;
          pv_json_text_writer_t(expected, 1, 3).value_tree(tree);
          ASSERT_EQ(listed, expected) << section.name << " pc " << pc;
        }
        ++words;
      }
    }
  }
  EXPECT_GT(words, 1000u);
}

}  // namespace
