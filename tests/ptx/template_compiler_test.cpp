/*
 * Loads tables of a single entry and checks what the template compiler makes of the "asm" text:
 * the mnemonic, the opcode and operand matchers, the guard matcher and the operand maps, or else
 * the refusal. Expected patterns are compared as text, so a change in how the compiler groups,
 * orders or escapes its output shows up here even if the patterns still match the same statements.
 * The tests go from plain templates to opcode variables, then to guards, and end with templates
 * that must fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptx/ptx_test_util.h"

namespace {

using pv_test::entry;
using operands_t = std::vector<std::pair<std::string, std::string>>;

std::string repeat(const std::string& text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += text;
  return out;
}

// ins lists destinations as well as sources, since the patterns checked here depend on an
// operand's type and not on its direction.
struct compile_case_t {
  std::string asm_text;
  operands_t ins;
  std::string mnemonic;
  std::vector<std::string> opcode_patterns;
  std::vector<std::string> operand_patterns;
  std::vector<std::string> sub_var_names;  // of every operand matcher, in order
};

// Gives null for an empty set. With more than one definition it records a failure and still
// returns the first.
const PVInstructionDef_PTX* only_def(const PVInstructionSet_PTX& set) {
  EXPECT_EQ(set.list_instruction_defs.size(), 1u);
  return set.list_instruction_defs.empty() ? nullptr
                                           : dynamic_cast<const PVInstructionDef_PTX*>(set.list_instruction_defs[0]);
}

TEST(TemplateCompilerTest, TemplatesCompileToTheirPatterns) {
  // The suffixes accepted for an operand of type B32. A template written with ".s32" therefore
  // also accepts ".u32" or ".f32" once it has a B32 operand; without operands, as in
  // "ld.global.ca", the suffixes stay literal.
  const std::string b32 = R"((\.b32|\.bf16x2|\.f16x2|\.f32|\.s32|\.u32))";
  // Fixed suffixes become one repeated alternation whose count is the number of suffixes in the
  // template: "ld.global.ca" gives {2}, and "cp.async.bulk.shared::cta.tile.pred.s" gives {6}. The
  // alternation does not fix their order. A variable such as ${mode:base} cuts the opcode in
  // pieces, so "cvt${mode:base}.f32" yields three matchers, while ${usedBytes} only cuts and adds
  // no matcher of its own.
  const compile_case_t cases[] = {
      {"add.s32 \t$dst, $a, $b;", {{"dst", "B32"}, {"a", "B32"}, {"b", "B32"}}, "add",
       {"add(?:" + b32 + "){1}"}, {"(.+?)", "(.+?)", "(.+?)"}, {"dst", "a", "b"}},
      {"ld.global.ca", {}, "ld", {R"(ld(?:\.global|\.ca){2})"}, {}, {}},
      {"exit;", {}, "exit", {"exit"}, {}, {}},
      {"cvt${mode:base}.f32 \t$d;", {{"mode", "CvtMode"}, {"d", "B32"}}, "cvt",
       {"cvt", R"(\.(rni|rzi|rmi|rpi|rna|rn|rz|rm|rp|rs))", "(?:" + b32 + "){1}"}, {"(.+?)"}, {"d"}},
      // A modifier's alternatives are tried longest first: ".shared::cluster" is not "shared",
      // ".rna" above is not "rn".
      {"st${space:addsp}.u32 \t$d;", {{"space", "AtomicCode"}, {"d", "B32"}}, "st",
       {"st", R"(\.(shared::cluster|global|shared|const|param|local))", "(?:" + b32 + "){1}"}, {"(.+?)"}, {"d"}},
      {"setp.${cmp:ICmp}.u64 \t$p;", {{"cmp", "CmpMode"}, {"p", "B1"}}, "setp",
       {R"(setp\.)", "(eq|ne|lt|le|gt|ge)", R"((?:(\.b64|\.f32x2|\.f64|\.s64|\.u64)){1})"}, {"(.+?)"}, {"p"}},
      {"mma.x4${usedBytes}.b16 \t$a;", {{"a", "B16"}}, "mma",
       {R"(mma\.x4)", R"((?:(\.b16|\.bf16|\.f16|\.s16|\.u16)){1})"}, {"(.+?)"}, {"a"}},
      {"ld.shared.s128 \t$d;", {{"d", "B128"}}, "ld",
       {R"(ld(?:(\.shared|\.shared::cluster|\.shared::cta)|(\.b128|\.f128|\.s128|\.u128)){2})"}, {"(.+?)"}, {"d"}},
      {"cp.async.bulk.shared::cta.tile.pred.s \t$d;", {{"d", "B32"}}, "cp",
       {R"(cp(?:\.async|\.bulk|\.shared::cta|(?:\.tile)?|(\.pred)|(\.b|\.f|\.s|\.u)){6})"}, {"(.+?)"}, {"d"}},
      {"ld.global.f32 \t$d, [$addr];", {{"d", "B32"}, {"addr", "ADDR"}}, "ld",
       {"ld(?:\\.global|" + b32 + "){2}"}, {"(.+?)", R"(\[\s*(.+?)\s*\])"}, {"d", "addr"}},
      {"mov.b64 \t{{$a, $b}}, $c;", {{"a", "B32"}, {"b", "B32"}, {"c", "B64"}}, "mov",
       {R"(mov(?:(\.b64|\.f32x2|\.f64|\.s64|\.u64)){1})"}, {R"(\{\s*(.+?)\s*,\s*(.+?)\s*\})", "(.+?)"}, {"a", "b", "c"}},
      {"tex \t\\{$a, $b\\}, [$t, ($c)];", {{"a", "B32"}, {"b", "B32"}, {"t", "i64imm"}, {"c", "B32"}}, "tex",
       {"tex"}, {R"(\{\s*(.+?)\s*,\s*(.+?)\s*\})", R"(\[\s*(.+?)\s*,\s*\(\s*(.+?)\s*\)\s*\])"}, {"a", "b", "t", "c"}},
      {"shfl.b32 \t$p|$q, -$a;", {{"p", "B32"}, {"q", "B1"}, {"a", "B32"}}, "shfl",
       {R"(shfl(?:(\.b32|\.bf16x2|\.f16x2|\.f32|\.s32|\.u32)){1})"}, {R"((.+?)\s*\|\s*(.+?))", R"(\-(.+?))"},
       {"p", "q", "a"}},
      {"call${rets:RetList} \t$f;", {{"rets", "CallOperand"}, {"f", "ProtoIdent"}}, "call",
       {"call", R"((?: \(retval0\),)?)"}, {"(.+?)"}, {"f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asm_text);
    PVInstructionSet_PTX set("8.5", 0);
    // The entry is always named X, as none of the expected values depend on the name.
    ASSERT_EQ(pv_test::load_forms(set, nlohmann::json::array({entry("X", c.asm_text, c.ins)})), PV_SUCCESS);
    const PVInstructionDef_PTX* def = only_def(set);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->mnemonic, c.mnemonic);
    std::vector<std::string> opcode_patterns;
    for (const auto& m : def->list_opcode_matchers) opcode_patterns.push_back(m.pattern);
    EXPECT_EQ(opcode_patterns, c.opcode_patterns);
    std::vector<std::string> operand_patterns;
    std::vector<std::string> names;
    for (const auto& m : def->list_operand_matchers) {
      operand_patterns.push_back(m.pattern);
      // The whole pattern must have exactly one capture group per sub-expression, so that groups
      // and variables can be paired by position. A group added inside an operand pattern would
      // shift the ones after it.
      EXPECT_EQ(m.regex.capture_count(), m.list_sub_regexes.size());
      // Names are joined over all matchers: "{$a, $b}" is one matcher with two names and "$c"
      // another with one, which gives a, b, c.
      names.insert(names.end(), m.list_sub_var_names.begin(), m.list_sub_var_names.end());
    }
    EXPECT_EQ(operand_patterns, c.operand_patterns);
    EXPECT_EQ(names, c.sub_var_names);
    // A template without a guard of its own still gets a "predicate" operand of type B1, since any
    // such statement may be written with a guard. has_predicate tells only whether the template
    // itself spells one out.
    EXPECT_FALSE(def->has_predicate);
    ASSERT_TRUE(def->map_var_to_operand_def.count("predicate"));
    EXPECT_EQ(def->map_var_to_operand_def.at("predicate")->type, "B1");
    EXPECT_EQ(def->map_var_to_operand_def.at("predicate")->optype, "r");
    // Both maps must refer to the same definition object, not to equal copies.
    EXPECT_EQ(def->list_operands.at("predicate"), def->map_var_to_operand_def.at("predicate"));
    ASSERT_EQ(set.map_mnemonic_to_defs.count(c.mnemonic), 1u);
  }
}

TEST(TemplateCompilerTest, OpcodeVariablesAndOperandsLandInTheBaseMaps) {
  PVInstructionSet_PTX set("8.5", 0);
  // The variable mode appears twice with different modifiers but is declared once, so it has a
  // single entry in list_modifiers. It is kept apart from d and s, which land in list_operands.
  ASSERT_EQ(pv_test::load_forms(set, nlohmann::json::array({entry(
                                        "CVT", "cvt${mode:base}${mode:ftz}.f32 \t$d, $s;",
                                        {{"mode", "CvtMode"}, {"s", "B32"}}, {{"d", "B32"}})})),
            PV_SUCCESS);
  const PVInstructionDef_PTX* def = only_def(set);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->list_modifiers.count("mode"), 1u);
  EXPECT_EQ(def->list_operands.count("d"), 1u);
  EXPECT_EQ(def->list_operands.count("s"), 1u);
  EXPECT_EQ(def->list_operands.at("d")->optype, "w");
  // Matcher 0 is the fixed text "cvt", so matcher 1 is ${mode:base}.
  const auto& variable = def->list_opcode_matchers[1];
  EXPECT_FALSE(variable.is_static);
  EXPECT_TRUE(variable.is_optional);
  EXPECT_EQ(variable.var_name, "mode");
  // The first operand matcher belongs to $d, whose B32 type uses the pattern for immediates and
  // registers that the set provides.
  EXPECT_EQ(def->list_operand_matchers[0].list_sub_patterns[0], set.pattern_imm_or_reg);
}

// A guard written in the template takes over the name "predicate" from its own variable, so later
// code finds the guard under one key whatever the template called it.
TEST(TemplateCompilerTest, GuardedTemplatesRenameTheirGuardOperand) {
  struct {
    std::string asm_text;
    std::vector<std::pair<std::string, std::string>> ins;
    std::string renamed;  // operand variable now known as "predicate"; empty: none
    size_t sub_patterns;
  } cases[] = {
      {"@$p bra \t$target;", {{"p", "B1"}, {"target", "brtarget"}}, "p", 1},
      // The guard's own variable is taken even when another predicate sorts before it.
      {"@$q selp.b32 \t$d, $a;", {{"a", "B1"}, {"q", "B1"}, {"d", "B32"}}, "q", 1},
      // No operand for the guard: a fallback sub-expression without a pattern text.
      {"@$g bra \t$target;", {{"target", "brtarget"}}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asm_text);
    PVInstructionSet_PTX set("8.5", 0);
    testing::internal::CaptureStderr();
    pv_retval_t retval = pv_test::load_forms(set, nlohmann::json::array({entry("G", c.asm_text, c.ins)}));
    // Ends the capture and drops the text; only the code matters here.
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(retval, PV_SUCCESS);
    const PVInstructionDef_PTX* def = only_def(set);
    EXPECT_TRUE(def->has_predicate);
    // The pattern text stays empty for guards although the regex is compiled, so the check has to
    // go through a real match.
    EXPECT_EQ(def->predicate_matcher.pattern, "");
    EXPECT_TRUE(def->predicate_matcher.regex.full_match("@!%p1"));
    // With an undeclared guard there is one sub-regex but no sub-pattern, so these two lists
    // cannot be assumed to have the same length.
    EXPECT_EQ(def->predicate_matcher.list_sub_patterns.size(), c.sub_patterns);
    ASSERT_EQ(def->predicate_matcher.list_sub_regexes.size(), 1u);
    // An undeclared guard leaves no "predicate" operand at all, unlike a template without a guard.
    // The checks below would fail for it, hence the continue.
    if (c.renamed.empty()) {
      EXPECT_EQ(def->map_var_to_operand_def.count("predicate"), 0u);
      continue;
    }
    ASSERT_EQ(def->map_var_to_operand_def.count("predicate"), 1u);
    // The rename moves the entry: the old key has to disappear, and the definition's own name has
    // to change along with the key.
    EXPECT_EQ(def->map_var_to_operand_def.count(c.renamed), 0u);
    EXPECT_EQ(def->map_var_to_operand_def.at("predicate")->name, "predicate");
    EXPECT_EQ(def->list_operands.at("predicate"), def->map_var_to_operand_def.at("predicate"));
  }
}

TEST(TemplateCompilerTest, BadTemplatesAreRefusedWithCode9) {
  // Each message names the stage that refuses the template: the mnemonic, an opcode variable, an
  // operand variable, its type, a nested group or the final regex.
  struct {
    std::string asm_text;
    std::vector<std::pair<std::string, std::string>> ins;
    std::string message;
  } cases[] = {
      {" add.s32 \t$d;", {{"d", "B32"}}, "failed to extract mnemonic from asm:  add.s32"},
      {"$op.s32 \t$d;", {{"op", "CvtMode"}, {"d", "B32"}}, "failed to extract mnemonic for instruction"},
      {"add${x}.s32;", {}, "unknown variable in asm"},
      {"add${x:nope}.s32;", {{"x", "CvtMode"}}, "unknown modifier"},
      {"add${x}.s32;", {{"x", "B32"}}, "unknown opcode var type"},
      {"add.s32 \t$d, $a;", {{"d", "B32"}}, "unknown operand variable: instr(BAD), var(a)"},
      {"add.s32 \t[$d];", {{"d", "Nonsense"}}, "no regex found for operand: instr(BAD), var(d), type(Nonsense)"},
      {"add.s32 \t{{$d, [$e]}};", {{"d", "B32"}}, "failed to call __recursive_parse(sub_tokens[k], matcher, child_regex)"},
      {"add.s32 \t$d, x\\;", {{"d", "B32"}}, "failed to compile operand regex: x\\"},
      // Outside input must not end the process nor overflow the stack.
      {"add" + repeat(".s32", 3000) + ";", {}, "failed to compile opcode regex: instr(BAD)"},
      {"add.s32 \t" + repeat("[", 20000) + "$d" + repeat("]", 20000) + ";", {{"d", "B32"}},
       "operand groups nest deeper than 32 levels: instr(BAD)"},
  };
  // In the case "x\;" the text before the semicolon ends in a lone backslash, which no regular
  // expression may end with, so the failure comes from compiling the operand regex and not from
  // parsing the template.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asm_text);
    PVInstructionSet_PTX set("8.5", 0);
    testing::internal::CaptureStderr();
    pv_retval_t retval = pv_test::load_forms(set, nlohmann::json::array({entry("BAD", c.asm_text, c.ins)}));
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(retval, PV_FAILED_INVALID_INPUT);
    EXPECT_NE(report.find(c.message), std::string::npos) << report;
    // The loader adds this line after the specific message, so a report names both the cause and
    // the instruction.
    EXPECT_NE(report.find("failed to compile asm template for instruction: BAD"), std::string::npos) << report;
    EXPECT_TRUE(set.map_mnemonic_to_defs.empty());
    // The refused definition stays in the list but has no mnemonic entry, so code that walks
    // list_instruction_defs after a failed load can meet one that was not fully compiled.
    EXPECT_EQ(set.list_instruction_defs.size(), 1u);
  }
}

}  // namespace
