// The classes the instrumentation builds by name, given their recipes' values, encode to the
// golden words (checked once against the reference disassembler, whose reading each row keeps).
// The store rows patch their stored template word instead, as the store snippets do.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sm90_kit.h"

namespace {

using namespace sm90_kit;
using json = nlohmann::json;

// "86 79 00 ..." in storage order.
std::vector<uint8_t> parse_bytes(const std::string& text) {
  // Tokens are split on whitespace and each is read as hex, so "86 79" gives 0x86, 0x79. A token
  // that is no number makes stoul throw, and an empty text gives no bytes, which the caller's size
  // check refuses.
  std::istringstream in(text);
  std::vector<uint8_t> bytes;
  for (std::string byte; in >> byte;) bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return bytes;
}

// The file is parsed anew on each call: for the range of the suite, for each test name and in each
// test body. A row is known only by its index, so all of these must see the same order.
json golden_rows() {
  return json::parse(read_text(source_dir() / "golden" / "instrumentation_words.json"));
}

class InstrumentationWords : public testing::TestWithParam<size_t> {};

TEST_P(InstrumentationWords, RecipeValuesEncodeToTheGoldenWord) {
  PVInstructionSet_SASS* set = sm90_set();
  ASSERT_NE(set, nullptr);
  const json row = golden_rows().at(GetParam());
  const std::string class_name = row.at("class");
  SCOPED_TRACE(class_name + ": " + row.at("text").get<std::string>());

  // Which names are modifiers: the class's own definition says.
  auto def_it = set->map_instruction_defs.find(class_name);
  ASSERT_NE(def_it, set->map_instruction_defs.end()) << "no class " << class_name;
  const PVInstructionDef* def = def_it->second;

  PVInstructionSet::map_subop_unsigned_t operands;
  PVInstructionSet::map_constrain_unsigned_t constraints;
  PVInstructionSet::map_modifier_t modifiers;
  for (const auto& [path, value_json] : row.at("values").items()) {
    // The template is a string of bytes, not a number, so get<uint64_t>() would throw on it; the
    // branch below reads it instead.
    if (path == "template") continue;
    const uint64_t value = value_json.get<uint64_t>();
    std::vector<std::string> parts = split_path(path);
    // A name of one part can be a modifier or an operand, and only the class's definition tells
    // them apart. Two parts are an operand and its constraint, three an operand's full key.
    if (parts.size() == 1 && def->list_modifiers.count(path) != 0) {
      modifiers[path] = value;
    } else if (parts.size() == 1) {
      operands[{parts[0], "", ""}] = value;
    } else if (parts.size() == 2) {
      constraints[{parts[0], "", "", parts[1]}] = value;
    } else {
      ASSERT_EQ(parts.size(), 3u) << path;
      operands[{parts[0], parts[1], parts[2]}] = value;
    }
  }

  PVInstruction* built = nullptr;
  std::unique_ptr<PVInstruction> instruction;
  if (row.at("values").contains("template")) {
    std::vector<uint8_t> stored = parse_bytes(row.at("values").at("template"));
    ASSERT_EQ(stored.size(), 16u);
    ASSERT_EQ(set->disassemble(stored.data(), built), PV_SUCCESS);
    instruction.reset(built);
    // The fields set below are looked up by this class's names, so the template must have decoded
    // to the row's class first.
    ASSERT_EQ(instruction->get_def()->name, class_name);
    for (const auto& [key, value] : operands) {
      ASSERT_EQ(instruction->set_operand_unsigned(std::get<0>(key), std::get<1>(key), std::get<2>(key), value),
                PV_SUCCESS)
          << std::get<0>(key) << "/" << std::get<1>(key) << "/" << std::get<2>(key);
    }
    for (const auto& [key, value] : constraints) {
      ASSERT_EQ(instruction->set_constrain_unsigned(std::get<0>(key), "", "", std::get<3>(key), value), PV_SUCCESS)
          << std::get<0>(key) << "/" << std::get<3>(key);
    }
    for (const auto& [name, value] : modifiers) ASSERT_EQ(instruction->set_modifier(name, value), PV_SUCCESS) << name;
    // With the decoded bytes dropped, the template's own word is no longer there to be handed
    // back, and encode() has to work from the fields set above.
    instruction->bytes.clear();
  } else {
    pv_retval_t retval = set->create_instruction(class_name, operands, {}, constraints, {}, modifiers, built);
    // Ownership is taken before the result is checked, because a failing ASSERT returns at once
    // and would leak whatever was built.
    instruction.reset(built);
    ASSERT_EQ(retval, PV_SUCCESS);
  }

  std::vector<uint8_t> encoded;
  ASSERT_EQ(instruction->encode(encoded), PV_SUCCESS);
  EXPECT_EQ(word_hex(encoded.data(), encoded.size()), word_hex(word_bytes(row.at("word")).data()));
}

// Range leaves out its end, so the indices run from 0 to the number of rows less one.
INSTANTIATE_TEST_SUITE_P(Golden, InstrumentationWords, testing::Range<size_t>(0, golden_rows().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           // Several rows may name the same class; the index keeps the test names
                           // unique, as GoogleTest requires.
                           std::string name = golden_rows().at(info.param).at("class");
                           return name + "_" + std::to_string(info.param);
                         });

}  // namespace
