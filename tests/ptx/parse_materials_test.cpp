/*
 * Checks the regular expressions and type tables that a PTX instruction set holds right after
 * construction, with no instruction rows loaded. Each expression is run on a short piece of PTX
 * and its captured groups are compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"

namespace {

// Returns the captures without group 0, the whole match. An empty result means no match, or a
// pattern without groups, so it proves a mismatch only for a pattern known to capture something.
std::vector<std::string> groups(const PVUtilRegex& regex, const std::string& text, bool full) {
  PVUtilRegexMatch match;
  std::vector<std::string> out;
  if (!(full ? regex.full_match(text, &match) : regex.search(text, &match))) return out;
  for (size_t k = 1; k < match.size(); ++k) out.emplace_back(match.group(k));
  return out;
}

TEST(ParseMaterialsTest, SharedExpressionsCaptureTheirParts) {
  PVInstructionSet_PTX set("8.5", 3);
  EXPECT_EQ(set.version, "8.5");
  EXPECT_EQ(set.instruction_size, 3u);
  EXPECT_EQ(set.set_skip_instructions.size(), 20u);
  EXPECT_EQ(set.map_ptx_type_to_llvm_reg_type.size(), 21u);
  EXPECT_EQ(set.map_imm_type_pattern.size(), 18u);

  EXPECT_EQ(groups(set.regex_reg_usage, "%rd12", true), (std::vector<std::string>{"%rd", "12"}));
  EXPECT_EQ(groups(set.regex_reg_token, "%r<100>", true), (std::vector<std::string>{"%r", "100"}));
  EXPECT_EQ(groups(set.regex_reg_declaration, "\t.reg .v2 .b32 %a, %b;", false),
            (std::vector<std::string>{".v2", ".b32", "%a, %b"}));
  // Without a vector part the first group is an empty string and is not dropped, so the type stays
  // at index 1 and the names at index 2.
  EXPECT_EQ(groups(set.regex_reg_declaration, ".reg .pred %p<6>;", false),
            (std::vector<std::string>{"", ".pred", "%p<6>"}));
  EXPECT_EQ(groups(set.regex_predicate, "@!%p1", false), (std::vector<std::string>{"%p1"}));
  // The offset keeps its sign and inner spaces; the reader of this group has to deal with " + 16".
  EXPECT_EQ(groups(set.map_addr_type_regex.at("ADDR"), "%rd1 + 16", true), (std::vector<std::string>{"%rd1", " + 16"}));

  const auto& atomic = set.map_modifier_type_regex.at("AtomicCode");
  EXPECT_EQ(groups(set.map_modifier_type_regex.at("CvtMode").at("sat"), ".sat", true), (std::vector<std::string>{"sat"}));
  EXPECT_EQ(groups(atomic.at("sign"), "atom.s32", false), (std::vector<std::string>{"s"}));
  // The line above shows that this pattern has a group, so empty means no match here.
  EXPECT_TRUE(groups(atomic.at("sign"), "ld.shared", false).empty());
  EXPECT_TRUE(set.map_modifier_type_regex.at("CallOperand").at("RetList").full_match(" (retval0),"));
  EXPECT_TRUE(set.map_imm_type_regex.at("f64imm").full_match("0d3FE0000000000000"));
  EXPECT_TRUE(set.map_imm_type_regex.at("f32imm").full_match("-1.5e-3"));
  EXPECT_TRUE(set.map_reg_type_regex.at("SpecialRegs").full_match("%ctaid.x"));
  EXPECT_FALSE(set.map_reg_type_regex.at("B32").full_match("%ctaid.x"));
}

}  // namespace
