// Real words of the forms whose fields are read in more than one piece (pc-relative and scaled
// branch offsets, predicates stored inverted, qualifiers of a descriptor's register, texture
// operands, half-precision immediate pairs) decode to the values the reference disassembler shows
// for them, and so do the memory descriptors of global accesses, which it does not show: those
// rows give the uniform register that the compiler loaded the descriptor into. Each word also
// re-encodes bit for bit. The rows (golden/decoded_words.json) keep the reference's reading of
// each word.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sm90_kit.h"

namespace {

using json = nlohmann::json;
using namespace sm90_kit;

json rows() { return json::parse(read_text(source_dir() / "golden" / "decoded_words.json")); }

// The value text of the node that a path names: "Op", "Op/Sub", "Op/constraint" or
// "Op/Sub/constraint", through the instruction's JSON form.
const json* find_node(const json& list, const std::string& name) {
  for (const json& node : list) {
    if (node.at("name") == name) return &node;
  }
  return nullptr;
}

std::string value_at(const json& instruction, const std::string& path) {
  const std::vector<std::string> parts = split_path(path);
  const json* node = find_node(instruction.at("list_operands"), parts.at(0));
  for (size_t i = 1; node != nullptr && i < parts.size(); ++i) {
    const json* sub = find_node(node->at("list_suboperands"), parts[i]);
    node = sub != nullptr ? sub : find_node(node->at("list_constrains"), parts[i]);
  }
  return node != nullptr ? node->at("value").get<std::string>() : "<no " + path + ">";
}

class DecodedWords : public testing::TestWithParam<size_t> {};

TEST_P(DecodedWords, FieldsReadAsTheReferenceShows) {
  PVInstructionSet_SASS* set = sm90_set();
  ASSERT_NE(set, nullptr);
  const json row = rows().at(GetParam());
  SCOPED_TRACE(row.at("word").get<std::string>() + ": " + row.at("reference").get<std::string>());
  const std::vector<uint8_t> word = word_bytes(row.at("word"));
  PVInstruction* decoded = nullptr;
  ASSERT_EQ(set->disassemble(word.data(), decoded), PV_SUCCESS);
  std::unique_ptr<PVInstruction> instruction(decoded);
  ASSERT_EQ(instruction->get_def()->name, row.at("class").get<std::string>());
  const json text = instruction->serialize();
  for (const auto& [path, value] : row.at("values").items()) EXPECT_EQ(value_at(text, path), value) << path;
  std::vector<uint8_t> encoded;
  ASSERT_EQ(instruction->encode(encoded), PV_SUCCESS);
  EXPECT_EQ(encoded, word) << "re-encoded bit for bit";
}

INSTANTIATE_TEST_SUITE_P(Golden, DecodedWords, testing::Range<size_t>(0, rows().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return rows().at(info.param).at("class").get<std::string>() + "_" +
                                  std::to_string(info.param);
                         });

}  // namespace
