/*
 * Checks how a PTX statement becomes an instruction: the set picks a loaded form by opcode word
 * and operands, then fills in operand values, modifiers and the rendered text. A small form table
 * feeds the tests of accepted and refused statements. The later tests build their own sets, to pin
 * down which form wins when several fit, how far a choice once made may be reused, and that the
 * hand-written operand and address checks agree with the regular expressions they stand in for.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "ptx/ptx_test_util.h"

namespace {

using nlohmann::json;
using pv_test::entry;

// A small form table whose forms show each decoding path.
json decoder_forms() {
  // Order matters, since the first form that fits is taken. ADDrr precedes ADDri and its B32
  // operand takes integers too, so "add.s32 %r3, %r1, -5;" decodes as ADDrr. Doubled braces in a
  // template stand for single ones in the statement, as in UNPACK, and CVT uses the name "mode"
  // for two slots.
  return json::array({
      entry("ADDrr", "add.s32 \t$dst, $a, $b;", {{"a", "B32"}, {"b", "B32"}}, {{"dst", "B32"}}),
      entry("ADDri", "add.s32 \t$dst, $a, $b;", {{"a", "B32"}, {"b", "i32imm"}}, {{"dst", "B32"}}),
      entry("ADDfi", "add.f32 \t$dst, $a, $b;", {{"a", "B32"}, {"b", "f32imm"}}, {{"dst", "B32"}}),
      entry("MOVi64", "mov.u64 \t$dst, $src;", {{"src", "i64imm"}}, {{"dst", "B64"}}),
      entry("MOVr", "mov.u32 \t$dst, $src;", {{"src", "B32"}}, {{"dst", "B32"}}),
      entry("MOVsreg", "mov.u32 \t$dst, $src;", {{"src", "SpecialRegs"}}, {{"dst", "B32"}}),
      entry("UNPACK", "mov.b64 \t{{$lo, $hi}}, $src;", {{"src", "B64"}}, {{"lo", "B32"}, {"hi", "B32"}}),
      entry("LD", "ld.global.u32 \t$dst, [$addr];", {{"addr", "ADDR"}}, {{"dst", "B32"}}),
      entry("BRA", "bra.uni \t$target;", {{"target", "brtarget"}}),
      entry("CBranch", "@$p bra \t$target;", {{"p", "B1"}, {"target", "brtarget"}}),
      entry("CVT", "cvt${mode:base}${mode:ftz}.f32.s32 \t$dst, $src;", {{"mode", "CvtMode"}, {"src", "B32"}},
            {{"dst", "B32"}}),
      entry("SHFL", "shfl.sync.down.b32 \t$dst|$p, $a;", {{"a", "B32"}}, {{"dst", "B32"}, {"p", "B1"}}),
      entry("RET", "ret;"),
      entry("EXIT", "exit;"),
  });
}

class DecoderTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test decodes against a table
  // that failed to load.
  void SetUp() override { ASSERT_EQ(pv_test::load_forms(set, decoder_forms()), PV_SUCCESS); }
  PVInstructionSet_PTX set{"8.5", 0};
};

// What one decoded operand must hold. The defaults describe a register or a label: value 0, not
// signed, no sub-operands. A negative literal is expected as its 64-bit two's complement pattern,
// so -5 is static_cast<uint64_t>(-5) with is_signed set. For an address, sub_operands names the
// base and value is the offset.
struct operand_expect_t {
  std::string text;
  uint64_t value = 0;
  bool is_signed = false;
  std::vector<std::string> sub_operands = {};
};

// One statement and what to check of it. Operands and modifiers left out of the maps are not
// compared, and an empty rendered text skips the rendering checks, so a case can name just the
// part it is about.
struct decode_case_t {
  std::string statement;
  std::string def_name;
  std::string opcode_text;
  std::map<std::string, operand_expect_t> operands;
  std::map<std::string, std::string> modifiers;
  std::string rendered;
};

TEST_F(DecoderTest, StatementsDecodeToTheirInstructions) {
  // Some values worth tracing: "[%rd2 - 0x10]" keeps its spaces in the operand's text, yields -16
  // and has %rd2 as its sub-operand, while "[0x100]" has a value and no sub-operand.
  // 18446744073709551615 fits only unsigned, so is_signed is false; the twenty nines exceed 64
  // bits, and the statement still decodes, with value 0. In "cvt.rzi.ftz" both slots are named
  // "mode", and the one entry under that name ends up as "ftz".
  const decode_case_t cases[] = {
      {"add.s32 %r3, %r1, %r2;", "ADDrr", "add.s32",
       {{"dst", {"%r3"}}, {"a", {"%r1"}}, {"b", {"%r2"}}}, {}, "add.s32 \t%r3, %r1, %r2;"},
      // A widened type decodes through the s32 form and is rendered as written.
      {"  add.u32\t%r3,%r1,  %r2 ;\n", "ADDrr", "add.u32",
       {{"dst", {"%r3"}}, {"a", {"%r1"}}, {"b", {"%r2"}}}, {}, "add.u32 \t%r3, %r1, %r2;"},
      {"add.s32 %r3, %r1, -5;", "ADDrr", "add.s32",
       {{"b", {"-5", static_cast<uint64_t>(-5), true}}}, {}, "add.s32 \t%r3, %r1, -5;"},
      {"add.f32 %f1, %f2, 0f3F800000;", "ADDfi", "add.f32", {{"b", {"0f3F800000"}}}, {}, ""},
      {"mov.u64 %rd1, 0x1F;", "MOVi64", "mov.u64", {{"src", {"0x1F", 31, true}}}, {}, ""},
      {"mov.u64 %rd1, -0x10;", "MOVi64", "mov.u64", {{"src", {"-0x10", static_cast<uint64_t>(-16), true}}}, {}, ""},
      {"mov.u64 %rd1, +7;", "MOVi64", "mov.u64", {{"src", {"+7", 7, true}}}, {}, ""},
      {"mov.u64 %rd1, 18446744073709551615;", "MOVi64", "mov.u64",
       {{"src", {"18446744073709551615", UINT64_MAX, false}}}, {}, ""},
      {"mov.u64 %rd1, 99999999999999999999;", "MOVi64", "mov.u64", {{"src", {"99999999999999999999", 0, false}}}, {}, ""},
      // Integer literals as PTX reads them: octal after a leading 0, binary, and U for unsigned.
      {"mov.u64 %rd1, 052;", "MOVi64", "mov.u64", {{"src", {"052", 42, true}}}, {}, ""},
      {"mov.u64 %rd1, 0b101010;", "MOVi64", "mov.u64", {{"src", {"0b101010", 42, true}}}, {}, ""},
      {"mov.u64 %rd1, -0B11;", "MOVi64", "mov.u64", {{"src", {"-0B11", static_cast<uint64_t>(-3), true}}}, {}, ""},
      {"mov.u64 %rd1, 42U;", "MOVi64", "mov.u64", {{"src", {"42U", 42, false}}}, {}, ""},
      {"mov.u64 %rd1, 0x2AU;", "MOVi64", "mov.u64", {{"src", {"0x2AU", 42, false}}}, {}, ""},
      {"mov.u64 %rd1, 0;", "MOVi64", "mov.u64", {{"src", {"0", 0, true}}}, {}, ""},
      {"mov.u32 %r1, %r2;", "MOVr", "mov.u32", {{"src", {"%r2"}}}, {}, ""},
      {"mov.u32 %r1, %ctaid.x;", "MOVsreg", "mov.u32", {{"src", {"%ctaid.x"}}}, {}, ""},
      {"mov.b64 {%r6,%r7}, %fd1;", "UNPACK", "mov.b64", {{"lo", {"%r6"}}, {"hi", {"%r7"}}, {"src", {"%fd1"}}}, {},
       "mov.b64 \t{%r6, %r7}, %fd1;"},
      {"ld.global.u32 %r1, [%rd2+8];", "LD", "ld.global.u32", {{"addr", {"%rd2+8", 8, true, {"%rd2"}}}}, {},
       "ld.global.u32 \t%r1, [%rd2+8];"},
      {"ld.global.u32 %r1, [%rd2 - 0x10];", "LD", "ld.global.u32",
       {{"addr", {"%rd2 - 0x10", static_cast<uint64_t>(-16), true, {"%rd2"}}}}, {}, ""},
      {"ld.global.u32 %r1, [%rd2+010];", "LD", "ld.global.u32", {{"addr", {"%rd2+010", 8, true, {"%rd2"}}}}, {}, ""},
      {"ld.global.u32 %r1, [%rd2+-0b11];", "LD", "ld.global.u32",
       {{"addr", {"%rd2+-0b11", static_cast<uint64_t>(-3), true, {"%rd2"}}}}, {}, ""},
      {"ld.global.u32 %r1, [%rd2];", "LD", "ld.global.u32", {{"addr", {"%rd2", 0, false, {"%rd2"}}}}, {}, ""},
      {"ld.global.u32 %r1, [sym];", "LD", "ld.global.u32", {{"addr", {"sym", 0, false, {"sym"}}}}, {}, ""},
      {"ld.global.u32 %r1, [0x100];", "LD", "ld.global.u32", {{"addr", {"0x100", 256, true}}}, {}, ""},
      {"@%p1 bra $L__BB0_2;", "CBranch", "bra", {{"predicate", {"%p1"}}, {"target", {"$L__BB0_2"}}}, {},
       "@%p1 bra \t$L__BB0_2;"},
      {"@!%p1 bra $L__BB0_2;", "CBranch", "bra", {{"predicate", {"%p1"}}, {"target", {"$L__BB0_2"}}}, {},
       "@!%p1 bra \t$L__BB0_2;"},
      // A guard on a form without one is kept as the operand "predicate".
      {"@!%p2 add.s32 %r3, %r1, %r2;", "ADDrr", "add.s32", {{"predicate", {"%p2"}}, {"dst", {"%r3"}}}, {},
       "@!%p2 add.s32 \t%r3, %r1, %r2;"},
      {"bra.uni $L__BB0_1;", "BRA", "bra.uni", {{"target", {"$L__BB0_1"}}}, {}, ""},
      {"cvt.rzi.ftz.f32.s32 %f1, %r1;", "CVT", "cvt.rzi.ftz.f32.s32", {{"dst", {"%f1"}}}, {{"mode", "ftz"}},
       "cvt.rzi.ftz.f32.s32 \t%f1, %r1;"},
      {"cvt.f32.s32 %f1, %r1;", "CVT", "cvt.f32.s32", {{"src", {"%r1"}}}, {}, ""},
      {"shfl.sync.down.b32 %r9|%p2, %r7;", "SHFL", "shfl.sync.down.b32", {{"dst", {"%r9"}}, {"p", {"%p2"}}}, {},
       "shfl.sync.down.b32 \t%r9|%p2, %r7;"},
      {"ret;", "RET", "ret", {}, {}, "ret;"},
      {"exit;", "EXIT", "exit", {}, {}, "exit;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // Starting from a failure code means that success below has to come from the decode itself.
    pv_retval_t code = PV_FAILED;
    auto instruction = pv_test::decode(set, c.statement, &code);
    ASSERT_EQ(code, PV_SUCCESS);
    ASSERT_NE(instruction, nullptr);
    EXPECT_EQ(instruction->get_def()->name, c.def_name);
    EXPECT_EQ(instruction->params()->opcode_text, c.opcode_text);
    for (const auto& [name, expect] : c.operands) {
      const PVOperand_PTX* op = pv_test::operand(*instruction, name);
      // The operand's name is its text as written in the statement, so "052" stays "052" while its
      // value is 42.
      ASSERT_NE(op, nullptr) << name;
      EXPECT_EQ(op->name, expect.text) << name;
      EXPECT_EQ(op->value.u64, expect.value) << name;
      EXPECT_EQ(static_cast<bool>(op->is_signed), expect.is_signed) << name;
      // This holds for registers and labels as well, and even for the literal too large for 64
      // bits, so has_value does not tell a number from a name.
      EXPECT_TRUE(op->has_value) << name;
      std::vector<std::string> subs;
      for (const PVOperand_PTX* sub : op->list_addr_operands) subs.push_back(sub->name);
      EXPECT_EQ(subs, expect.sub_operands) << name;
    }
    for (const auto& [name, text] : c.modifiers) {
      ASSERT_EQ(instruction->map_modifiers.count(name), 1u) << name;
      EXPECT_EQ(instruction->map_modifiers.at(name)->name, text);
    }
    // Without a guard there must be no "predicate" entry at all, not merely an empty one. A
    // guard's "!" is not part of the operand's text, which is "%p1" for "@!%p1"; the rendered text
    // is where it shows.
    if (c.statement[0] != '@') {
      EXPECT_EQ(instruction->map_operands.count("predicate"), 0u);
    }
    if (!c.rendered.empty()) {
      // Rendering normalizes spacing: a tab follows the opcode word and one space each comma,
      // whatever the statement had. The serialized form carries the same text under "asm" and
      // nothing else.
      EXPECT_EQ(instruction->str(false, false), c.rendered);
      EXPECT_EQ(instruction->serialize(), json({{"asm", c.rendered}}));
    }
  }
}

TEST_F(DecoderTest, StatementsWithoutAMatchingFormFailWithCode9) {
  // Each message is a piece of the expected report, chosen to show which mnemonic was read: the
  // part before the first dot, or nothing for a blank statement or a lone guard. The operand with
  // 1000 open parentheses must end in the same ordinary failure as the rest.
  struct {
    std::string statement;
    std::string message;
  } cases[] = {
      {"", "instr(), mnemonic()"},
      {"   \t", "instr(), mnemonic()"},
      {"add.s32 %r1, %r2;", "instr(add.s32 %r1, %r2;), mnemonic(add)"},
      {"frobnicate.u32 %r1;", "mnemonic(frobnicate)"},
      {"@%p1", "mnemonic()"},
      {"add.s32 %r1, %r2, [" + std::string(1000, '(') + ";", "mnemonic(add)"},
      // No integer literal ("08" is no octal one, "42u" has no U), and no name either: a
      // label begins with a letter, '_', '$' or '%'.
      {"mov.u64 %rd1, 08;", "mnemonic(mov)"},
      {"mov.u64 %rd1, 0b102;", "mnemonic(mov)"},
      {"mov.u64 %rd1, 42u;", "mnemonic(mov)"},
      {"bra.uni 0b101010;", "mnemonic(bra)"},
      {"bra.uni 42U;", "mnemonic(bra)"},
      {"ld.global.u32 %r1, [%rd2+09];", "mnemonic(ld)"},
      {"ld.global.u32 %r1, [1abc];", "mnemonic(ld)"},
      {"add.f32 %f1, %f2, 0f3F80;", "mnemonic(add)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    PVInstruction* instruction = nullptr;
    testing::internal::CaptureStderr();
    // The statement goes in as a bare pointer with no length, so its end is the terminating zero
    // that c_str() supplies.
    pv_retval_t code = set.disassemble(reinterpret_cast<const uint8_t*>(c.statement.c_str()), instruction);
    // Fetching the text also ends the capture, so this comes before the checks, whose own failure
    // messages then reach the terminal.
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, PV_FAILED_INVALID_INPUT);
    // A refused statement must leave the caller's pointer null, so there is nothing to release.
    EXPECT_EQ(instruction, nullptr);
    EXPECT_NE(report.find("unknown mnemonic in ptx instruction: instr("), std::string::npos) << report;
    EXPECT_NE(report.find(c.message), std::string::npos) << report;
  }
}

TEST(DecoderOrderTest, TheFirstLoadedFormThatMatchesWins) {
  PVInstructionSet_PTX set("8.5", 0);
  ASSERT_EQ(pv_test::load_forms(set, json::array({
                                        entry("FIRST", "add.u32 \t$d, $a, $b;", {{"a", "B32"}, {"b", "RI32"}}, {{"d", "B32"}}),
                                        entry("SECOND", "add.s32 \t$d, $a, $b;", {{"a", "B32"}, {"b", "B32"}}, {{"d", "B32"}}),
                                    })),
            PV_SUCCESS);
  // SECOND spells the type exactly and FIRST says u32, yet FIRST is chosen: load order outweighs
  // the closer spelling, and reordering a form table can therefore change results.
  EXPECT_EQ(pv_test::decode(set, "add.s32 %r1, %r2, %r3;")->get_def()->name, "FIRST");
  EXPECT_EQ(pv_test::decode(set, "add.s32 %r1, %r2, 4;")->get_def()->name, "FIRST");
}

}  // namespace

// What one statement's opcode word decided serves later statements of the same set, the same
// word and the same operand count only.
TEST(DecoderOrderTest, AFormChosenForAnOpcodeWordStaysWithItsSetAndOperandCount) {
  // The prefix goes into the form names, so a decoded name tells both which set answered and which
  // operand count it matched. The check inside is EXPECT because ASSERT returns without a value,
  // which a lambda returning the set does not allow.
  auto make_set = [](const std::string& prefix) {
    auto set = std::make_unique<PVInstructionSet_PTX>("8.5", 0);
    EXPECT_EQ(pv_test::load_forms(*set, json::array({
                                            entry(prefix + "2", "add.s32 \t$d, $a;", {{"a", "B32"}}, {{"d", "B32"}}),
                                            entry(prefix + "3", "add.s32 \t$d, $a, $b;", {{"a", "B32"}, {"b", "B32"}},
                                                  {{"d", "B32"}}),
                                        })),
              PV_SUCCESS);
    return set;
  };
  auto first = make_set("FIRST");
  auto second = make_set("SECOND");
  struct case_t {
    PVInstructionSet_PTX* set;
    const char* statement;
    const char* form;
  };
  // The order is the point: the same word comes with three operands, then two, then in another
  // set, then in the first set again. A choice remembered by word alone would answer FIRST3 for
  // the second statement, and one shared between sets would answer FIRST3 for the third.
  for (const case_t& c : {case_t{first.get(), "add.s32 %r1, %r2, %r3;", "FIRST3"},
                          case_t{first.get(), "add.s32 %r1, %r2;", "FIRST2"},
                          case_t{second.get(), "add.s32 %r1, %r2, %r3;", "SECOND3"},
                          case_t{first.get(), "add.s32 %r4, %r5, %r6;", "FIRST3"}}) {
    SCOPED_TRACE(c.statement);
    auto decoded = pv_test::decode(*c.set, c.statement);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->get_def()->name, c.form);
  }
  // A set made where a released one was gets no answer of the released one.
  first.reset();
  // The allocator may hand this set the address just released. A choice remembered by address
  // alone would then give FIRST3, or a pointer to a form that is gone.
  auto third = make_set("THIRD");
  EXPECT_EQ(pv_test::decode(*third, "add.s32 %r1, %r2, %r3;")->get_def()->name, "THIRD3");
  // Nor does a word keep what it found before the set took more forms.
  EXPECT_EQ(pv_test::decode(*third, "sub.s32 %r1, %r2, %r3;"), nullptr);
  // The same statement has just failed on this set, so a remembered miss would make the decode
  // below fail too. Loading adds to the forms already there and has to invalidate what was
  // remembered.
  ASSERT_EQ(pv_test::load_forms(*third, json::array({entry("SUB", "sub.s32 \t$d, $a, $b;",
                                                           {{"a", "B32"}, {"b", "B32"}}, {{"d", "B32"}})})),
            PV_SUCCESS);
  auto decoded = pv_test::decode(*third, "sub.s32 %r1, %r2, %r3;");
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->get_def()->name, "SUB");
}

// Register and integer operands are checked without the expression engine; they must take
// exactly what the expression takes.
TEST(DecoderOrderTest, RegisterOrIntegerOperandsTakeWhatTheirExpressionTakes) {
  PVInstructionSet_PTX set("8.5", 0);
  ASSERT_EQ(pv_test::load_forms(set, json::array({entry("MOVr", "mov.u32 \t$dst, $src;", {{"src", "B32"}},
                                                        {{"dst", "B32"}})})),
            PV_SUCCESS);
  PVUtilRegex expression;
  std::string error;
  // Compiling the set's own pattern text gives the reference answer, so the list below need not
  // say which texts are valid, and a change to the pattern moves the expectation with it.
  ASSERT_EQ(PVUtilRegex::compile(PVInstructionSet_PTX::pattern_imm_or_reg_text(), expression, error), PV_SUCCESS);
  for (const char* text : {"%r1", "r1", "%rd12", "_x", "$t3", "__$temp3", "%", "%1", "1a", "-5", "+0x1F", "0X0",
                           "0x", "-", "+", "--1", "-%r1", "%r1.x", "12", "0x1g", "%r 1", "a-b", "052", "08", "00",
                           "0", "0U", "42U", "42u", "U", "0xU", "0x2AU", "0b101", "0B1U", "0b", "0b2", "-0b1"}) {
    SCOPED_TRACE(text);
    const std::string statement = std::string("mov.u32 %r0, ") + text + ";";
    // Only acceptance is compared. MOVr is the one form loaded and the rest of the statement is
    // fixed, so the tested text alone decides whether decoding succeeds.
    EXPECT_EQ(pv_test::decode(set, statement) != nullptr, expression.full_match(text));
  }
}

namespace {

// An address is taken apart as the address expression takes it: the same texts, the same groups.
TEST(DecoderOrderTest, AddressesSplitAsTheirExpressionSplitsThem) {
  // No forms are loaded: the address expressions are there once the set is constructed. The
  // reference below points into the set, so the set has to outlive it.
  const PVInstructionSet_PTX set("8.5", 0);
  const PVUtilRegex& expression = set.map_addr_type_regex.at("ADDR");
  for (const char* text :
       {"%rd1", "%rd1+8", "%rd1 + 8", "%rd1+-8", "%rd1 + - 0x10", "%rd1-16", "%rd1+ 0X1f", "%rd1\t+\v8", "param_0",
        "$str+4", "0x10", "12", "g_buf+-0", "%rd1+", "%rd1+-", "%rd1--8", "%rd1+0x", "%rd1+0x1g", "%rd1 8", "%1",
        "%", "", "+8", "%rd1+8 ", "%rd1+ -+8", "a.b", "%r$1", "%rd1+08", "%rd1-0x", "%rd1+010", "%rd1+0b11",
        "%rd1+8U", "%rd1+0xFU", "%rd1+0b", "08", "010", "42U", "1abc", "0b1", "$a1+0"}) {
    SCOPED_TRACE(text);
    PVUtilRegexMatch match;
    std::string_view base;
    std::string_view offset;
    const bool matched = expression.full_match(text, &match);
    // Both must agree on refusal before any group is read. This is fatal because after a
    // disagreement the base and offset would have nothing to be compared with.
    ASSERT_EQ(PVInstructionSet_PTX::split_address(text, base, offset), matched);
    if (!matched) continue;
    EXPECT_EQ(base, match.group(1));
    // An address with no offset, such as "%rd1", leaves group 2 unmatched, and the splitter must
    // then give an empty offset.
    EXPECT_EQ(offset, match.matched(2) ? match.group(2) : std::string_view());
  }
}

}  // namespace
