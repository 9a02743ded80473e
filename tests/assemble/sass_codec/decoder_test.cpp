/*
 * Checks how instruction words are turned into operand and modifier objects, using small
 * instruction classes made up for each case. A SassDescBuilder collects classes, tables and
 * enumerations, an Arch loads them, and a word begun with key_word and filled in with put goes
 * through decode. The assertions then look at the resulting objects, the return code or the text
 * sent to stderr. Many cases also encode the instruction again and expect the same word; they
 * clear the cached bytes first, because an instruction that still holds its bytes returns them
 * without its objects being read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "codec_kit.h"

namespace {

using namespace codec_kit;
using pv_test::SassDescBuilder;
using pv_test::SassOperand;

// The two keys differ in bit 12 alone: 0x1A5F and 0x0A5F share the low twelve bits 0xA5F, and bit
// 12 is stored at bit 91 of the word. A decoder that looked at bits 0 to 11 only would find the
// same candidates for both words, and one of the two names would come out wrong.
TEST(SassDecoder, OpcodeKeyReadsBits0To11AndBit91) {
  SassDescBuilder desc;
  desc.add_class("hi_", 0x1A5F).field("Rd", {{16, 23}}).operand("Rd", SassOperand("Register", "Rd"));
  desc.add_class("lo_", 0x0A5F).field("Rd", {{16, 23}}).operand("Rd", SassOperand("Register", "Rd"));
  Arch arch(desc);

  auto hi = arch.decode(key_word(0x1A5F));
  auto lo = arch.decode(key_word(0x0A5F));
  ASSERT_TRUE(hi && lo);
  EXPECT_EQ(hi->get_def()->name, "hi_");
  EXPECT_EQ(lo->get_def()->name, "lo_");
  EXPECT_EQ(hi->bytes, key_word(0x1A5F)) << "the decoded word is cached";

  // No class has the key 0x123, so decode returns null, hands the reason back through retval and
  // reports the key in decimal, 291.
  pv_retval_t retval = PV_SUCCESS;
  std::string err = capture_stderr([&] { EXPECT_FALSE(arch.decode(key_word(0x123), &retval)); });
  EXPECT_EQ(retval, PV_FAILED_NOT_EXIST);
  EXPECT_NE(err.find("failed to find instruction definition: opcode(291)"), std::string::npos) << err;
}

// Three classes share key 0x10 and are loaded as b_, a_, c_. Because b_ is marked alternative,
// they are tried as a_, c_, b_, and the first whose constant matches wins. Each constant has bits
// of its own, so one word can satisfy several classes at once and show which is preferred.
TEST(SassDecoder, CandidatesNonAlternativeFirstThenLoadOrder) {
  SassDescBuilder desc;
  desc.add_class("b_", 0x10).alternative().constant("kb", {{16, 17}}, 1);
  desc.add_class("a_", 0x10).constant("ka", {{12, 13}}, 1);
  desc.add_class("c_", 0x10).constant("kc", {{14, 15}}, 1);
  desc.add_class("x_", 0x20).alternative().constant("kx", {{12, 13}}, 1);
  desc.add_class("y_", 0x20).alternative();
  Arch arch(desc);

  struct Row {
    bool a, c, b;
    const char* chosen;
  };
  // The first row satisfies all three classes and gets a_, the second spoils a_ and falls to c_,
  // and the third leaves just b_. A class is spoiled by putting 2 where its constant asks for 1.
  for (const Row& row : {Row{true, true, true, "a_"}, Row{false, true, true, "c_"}, Row{false, false, true, "b_"}}) {
    Word word = key_word(0x10);
    put(word, {{12, 13}}, row.a ? 1 : 2);
    put(word, {{14, 15}}, row.c ? 1 : 2);
    put(word, {{16, 17}}, row.b ? 1 : 2);
    auto instruction = arch.decode(word);
    ASSERT_TRUE(instruction);
    EXPECT_EQ(instruction->get_def()->name, row.chosen);
  }

  // Every candidate rejects: one report naming the class loaded last, and the code of the last
  // one tried (the alternative b_, whose constant differs).
  pv_retval_t retval = PV_SUCCESS;
  std::string err = capture_stderr([&] { EXPECT_FALSE(arch.decode(key_word(0x10), &retval)); });
  EXPECT_EQ(retval, PV_FAILED_MISMATCH);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("]  failed to disassemble instruction: class_name(c_)\n"), std::string::npos) << err;

  // All candidates alternative: tried in load order.
  Word word = key_word(0x20);
  // With 1 in bits 12 to 13 both x_ and y_ accept the word, as y_ has no constant, and x_ wins by
  // being loaded first. With these bits zero x_ rejects and y_ takes the word.
  put(word, {{12, 13}}, 1);
  EXPECT_EQ(arch.decode(word)->get_def()->name, "x_");
  EXPECT_EQ(arch.decode(key_word(0x20))->get_def()->name, "y_");
}

// One field layout, the bits put into it and the operand value expected out of it. imm_bitlen is
// the width from which a signed immediate is extended, counted after scaling; it is applied only
// where imm_signed is set, so the unsigned rows leave it 0.
struct ScaledRow {
  const char* arch;
  const char* field_type;
  Ranges ranges;
  uint32_t scale;
  bool imm_signed;
  uint32_t imm_bitlen;
  uint64_t field_bits;  // written in descending range order
  uint64_t value;
  bool is_signed;
  bool round_trip = true;  // false where the sign extension drops field bits
};

// A normal_with_scale field is read, rotated if it has two ranges and the architecture is 90 or
// later, multiplied by the scale and then sign-extended from imm_bitlen. The 26-bit row shows the
// order: 0xABCDEF rotates to 0xCDEFAB, times 4 is 0x337BEAC, and since bit 25 is set 0x4000000 is
// subtracted, which leaves -0xC84154.
TEST(SassDecoder, ScaledAndPlainFieldsRoundTrip) {
  // The width decides the sign: 0x3F times 4 is 0xFC, which is -4 in 8 bits but stays positive in
  // 10. A scale of 0 leaves the value alone. The row for architecture 100 needs a numeric
  // comparison, because as text "100" sorts before "90" and the rotation would be missed.
  const ScaledRow rows[] = {
      {"90", "normal_with_scale", {{16, 23}}, 4, false, 0, 0x10, 0x40, false},
      {"90", "normal_with_scale", {{16, 23}}, 4, true, 8, 0x3F, static_cast<uint64_t>(-4), true, false},
      {"90", "normal_with_scale", {{16, 23}}, 4, true, 10, 0x3F, 0xFC, true},
      {"90", "normal_with_scale", {{16, 23}}, 0, false, 0, 0x10, 0x10, false},
      // Two ranges: the packed bytes 0x12, 0x34 are rotated from architecture 90 on.
      {"90a", "normal_with_scale", {{16, 23}, {32, 39}}, 1, false, 0, 0x3412, 0x1234, false},
      {"100", "normal_with_scale", {{16, 23}, {32, 39}}, 1, false, 0, 0x3412, 0x1234, false},
      {"89", "normal_with_scale", {{16, 23}, {32, 39}}, 1, false, 0, 0x3412, 0x3412, false},
      {"90a", "normal_with_scale", {{16, 31}}, 1, false, 0, 0x3412, 0x3412, false},
      {"90a", "normal_with_scale", {{16, 23}, {32, 47}}, 4, true, 26, 0xABCDEF, static_cast<uint64_t>(-0xC84154), true},
      // A plain field of a signed immediate holds the raw bits.
      {"90", "normal", {{16, 23}}, 1, true, 8, 0xFF, 0xFF, false},
  };
  for (const ScaledRow& row : rows) {
    SCOPED_TRACE(std::string(row.arch) + " " + row.field_type + " scale " + std::to_string(row.scale));
    SassDescBuilder desc;
    InstructionField field;
    field.set_type(row.field_type);
    // The field is tied to its operand by this name, so it must equal the name of the operand
    // added below.
    field.set_value("imm");
    field.set_scale_value(row.scale);
    for (auto [low, high] : row.ranges) {
      IntPair* pair = field.add_ranges();
      pair->set_first(static_cast<int32_t>(low));
      pair->set_second(static_cast<int32_t>(high));
    }
    SassOperand imm("Immediate", "imm");
    if (row.imm_signed) imm.imm(row.imm_bitlen, true);
    desc.add_class("mov_", 0x33).raw_field(field).operand("imm", imm);
    Arch arch(desc, row.arch);

    Word word = key_word(0x33);
    put(word, row.ranges, row.field_bits);
    auto instruction = arch.decode(word);
    ASSERT_TRUE(instruction);
    PVOperand_SASS* op = operand(*instruction, "imm");
    EXPECT_EQ(op->value.u64, row.value);
    EXPECT_EQ(op->is_signed != 0, row.is_signed);
    EXPECT_TRUE(op->has_value);

    // The 8-bit signed row cannot come back. Its field holds 0x3F, but -4 divided by 4 is -1,
    // whose low eight bits are 0xFF.
    if (!row.round_trip) continue;
    // The decode left its word in bytes. Without this clear, encode would return that word and the
    // comparison would hold whatever the objects contain.
    instruction->bytes.clear();
    EXPECT_EQ(encode(*instruction), word) << "the encoder mirrors the decoder";
  }
}

// The same bad scale has two outcomes. For a plain operand the decoder reports it, leaves
// has_value unset and carries on. For a modifier the error ends the decode, and retval carries
// PV_FAILED_INVALID_INPUT.
TEST(SassDecoder, ScaleNotPowerOfTwo) {
  SassDescBuilder desc;
  desc.add_class("leaf_", 0x40).scaled_field("imm", {{16, 23}}, 4).operand("imm", SassOperand("Immediate", "imm"));
  desc.add_class("mod_", 0x41).scaled_field("m", {{16, 23}}, 4).modifier("m", SassOperand("M", "m"));
  Arch arch(desc);
  // The loader refuses such a scale; a definition changed afterwards meets the decoder's check.
  arch.field("leaf_", "imm")->scale_value = 3;
  arch.field("mod_", "m")->scale_value = 3;

  std::unique_ptr<PVInstruction_SASS> leaf;
  std::string err = capture_stderr([&] { leaf = arch.decode(key_word(0x40)); });
  ASSERT_TRUE(leaf) << "a leaf operand without value does not fail the decode";
  EXPECT_FALSE(operand(*leaf, "imm")->has_value);
  EXPECT_NE(err.find("scale value is not power of 2: scale_value: 3, operand(imm), type(Immediate), field_name(imm)"),
            std::string::npos);

  pv_retval_t retval = PV_SUCCESS;
  capture_stderr([&] { EXPECT_FALSE(arch.decode(key_word(0x41), &retval)); });
  EXPECT_EQ(retval, PV_FAILED_INVALID_INPUT);
}

// Constraint bits are not sign-extended: neg holds 0xF in four bits and stays 0xF instead of
// becoming -1, while its type Offset_sIMM merely sets is_signed. The constraint nofield has no
// field, yet it still gets an object without value, so the list keeps the three entries of the
// definition.
TEST(SassDecoder, ConstraintsAreRawBitsAndSimmIsSigned) {
  SassDescBuilder desc;
  desc.add_class("c_", 0x50)
      .field("Ra", {{16, 23}})
      .field("neg", {{24, 27}})
      .field("off", {{28, 31}})
      .operand("Ra", SassOperand("Register", "Ra").constrain("Offset_sIMM", "neg").constrain("UImm", "off").constrain(
                         "X", "nofield"));
  Arch arch(desc);
  Word word = key_word(0x50);
  put(word, {{24, 27}}, 0xF);
  put(word, {{28, 31}}, 0x3);
  auto instruction = arch.decode(word);
  ASSERT_TRUE(instruction);
  PVOperand_SASS* ra = operand(*instruction, "Ra");
  ASSERT_EQ(ra->list_constrains.size(), 3u);
  EXPECT_EQ(ra->map_constrains.at("neg")->value.u64, 0xFu);
  EXPECT_TRUE(ra->map_constrains.at("neg")->is_signed);
  EXPECT_FALSE(ra->map_constrains.at("off")->is_signed);
  EXPECT_FALSE(ra->map_constrains.at("nofield")->has_value);
}

// A constant operand that carries a qualifier of its own (a half swizzle printed after the
// brackets): the qualifier is read with the operand and written back with it.
TEST(SassDecoder, CompoundOperandConstraintsRoundTrip) {
  SassDescBuilder desc;
  // Sb has no field of its own name. Its content lies in the sub-operands bank and addr, while the
  // qualifier swz hangs on the enclosing operand and not on either of them.
  desc.add_class("h_", 0x51)
      .field("bank", {{54, 58}})
      .field("addr", {{40, 53}})
      .field("swz", {{60, 61}})
      .operand("Sb", SassOperand("C", "Sb")
                         .sub("c_first", SassOperand("Immediate", "bank"))
                         .sub("c_second", SassOperand("Immediate", "addr"))
                         .constrain("HSWZ", "swz"));
  Arch arch(desc);
  Word word = key_word(0x51);
  put(word, {{54, 58}}, 0x5);
  put(word, {{40, 53}}, 0x123);
  put(word, {{60, 61}}, 0x3);
  auto instruction = arch.decode(word);
  ASSERT_TRUE(instruction);
  PVOperand_SASS* sb = operand(*instruction, "Sb");
  ASSERT_EQ(sb->list_constrains.size(), 1u);
  EXPECT_EQ(sb->map_constrains.at("swz")->value.u64, 0x3u);
  instruction->bytes.clear();
  EXPECT_EQ(encode(*instruction), word) << "the qualifier's bits are written again";
  // Changing the constraint object and clearing the cache once more shows where the encoder takes
  // these bits from: 0x3 was read from the word, and 0x2 must come out.
  sb->map_constrains.at("swz")->value.u64 = 0x2;
  instruction->bytes.clear();
  EXPECT_EQ(get(encode(*instruction), {{60, 61}}), 0x2u);
}

// A class whose "Rd" grows by the size held in the opcode's "sz" constraint.
SassDescBuilder size_controlled(const std::string& constrain_type, const std::string& control) {
  // control names the field in bits 12 to 14, the constraint on Opcode that reads it and the size
  // that Rd refers to. The three must agree, or the size of Rd is not found.
  SassDescBuilder desc;
  desc.add_class("ld_", 0x60)
      .field("Opcode", {{0, 11}})
      .field(control, {{12, 14}})
      .field("Rd", {{16, 23}})
      .operand("Opcode", SassOperand("opcode", "Opcode").constrain(constrain_type, control))
      .operand("Rd", SassOperand("Register", "Rd").optype("w").size_control(control));
  return desc;
}

// The size code picks the number of extra registers: 4 gives none, 5 gives one and 6 gives three,
// so with Rd at 10 code 6 adds 11, 12 and 13. They join Opcode and Rd in map_operands, hence the
// count of 2 plus extra. Code 7 is unknown; it is reported, but the decode succeeds without
// extras.
TEST(SassDecoder, SizeControlAddsConsecutiveRegisters) {
  Arch arch(size_controlled("SZ_U8_S8_U16_S16_32_64", "sz"));
  struct Row {
    uint64_t sz;
    size_t extra;
  };
  for (Row row : {Row{4, 0}, Row{5, 1}, Row{6, 3}, Row{7, 0}}) {
    Word word = key_word(0x60);
    put(word, {{12, 14}}, row.sz);
    put(word, {{16, 23}}, 10);
    // The instruction is declared outside the lambda because capture_stderr returns the captured
    // text, and both are needed afterwards.
    std::unique_ptr<PVInstruction_SASS> instruction;
    std::string err = capture_stderr([&] { instruction = arch.decode(word); });
    ASSERT_TRUE(instruction);
    EXPECT_EQ(instruction->map_operands.size(), 2 + row.extra) << "sz " << row.sz;
    for (size_t i = 1; i <= row.extra; ++i) {
      EXPECT_EQ(operand(*instruction, "Rd_extend_" + std::to_string(i))->value.u64, 10 + i);
    }
    EXPECT_EQ(err.find("unknown sz value in SASS: sz(7)") != std::string::npos, row.sz == 7);
    // The extra registers follow from Rd and the size, so the encoder has to pass over them and
    // rebuild the word from Opcode, its constraint and Rd.
    instruction->bytes.clear();
    EXPECT_EQ(encode(*instruction), word) << "extra operands are not encoded";
  }

  // A control named ws is accepted too. Its bits are zero here and add no register, which leaves
  // Opcode and Rd.
  Arch ws(size_controlled("X", "ws"), "91");
  EXPECT_EQ(ws.decode(key_word(0x60))->map_operands.size(), 2u);

  // There is no rule for a control named qq. This is reported, yet the instruction still comes
  // out, as with the unknown size code 7.
  Arch other(size_controlled("X", "qq"), "92");
  std::string err = capture_stderr([&] { EXPECT_TRUE(other.decode(key_word(0x60))); });
  EXPECT_NE(err.find("unknown modifier rule for extending operands: modifier(qq)"), std::string::npos);

  // Rd asks for a size from sz, but no operand carries a constraint of that name. Unlike an
  // unknown rule or size code, this ends the decode.
  SassDescBuilder missing;
  missing.add_class("ld_", 0x60).field("Rd", {{16, 23}}).operand("Rd", SassOperand("Register", "Rd").size_control("sz"));
  Arch no_sz(missing, "93");
  pv_retval_t retval = PV_SUCCESS;
  err = capture_stderr([&] { EXPECT_FALSE(no_sz.decode(key_word(0x60), &retval)); });
  EXPECT_EQ(retval, PV_FAILED_NOT_EXIST);
  EXPECT_NE(err.find("failed to extend operand due to missed modifiers: instruction(ld_), operand(Rd), modifier(sz)"),
            std::string::npos);
}

// Two separate rules add a register. WIDEONLY on the opcode operand widens operands of optype w,
// so Rd at 4 gains 5 while Ra, of optype r, gains nothing. ONLY64 on an operand widens that
// operand even if it is read, so Rb at 8 gains 9.
TEST(SassDecoder, WideAndOnly64Extensions) {
  SassDescBuilder desc;
  auto add = [&](const char* name, uint32_t key, bool wide) {
    SassOperand opcode("opcode", "Opcode");
    // There is no field called wide, so this constraint never gets a value. The presence of the
    // WIDEONLY type is what switches the rule on.
    if (wide) opcode.constrain("WIDEONLY", "wide");
    desc.add_class(name, key)
        .field("Opcode", {{0, 11}})
        .field("Rd", {{16, 23}})
        .field("Ra", {{24, 31}})
        .field("Rb", {{32, 39}})
        .operand("Opcode", opcode)
        .operand("Rd", SassOperand("Register", "Rd").optype("w"))
        .operand("Ra", SassOperand("Register", "Ra").optype("r"))
        .operand("Rb", SassOperand("Register", "Rb").optype("r").constrain("ONLY64", "e64").constrain("ONLY64", "f64"));
  };
  add("wide_", 0x70, true);
  add("narrow_", 0x71, false);
  // Inside a mem operand the extra register is inserted in mem_operands directly after the
  // register it belongs to. With Ra at 6 the list reads 6, 7, 0x123.
  desc.add_class("ldg_", 0x72)
      .field("Ra", {{24, 31}})
      .field("imm", {{40, 63}})
      .operand("Ra", SassOperand("mem", "Ra")
                         .sub("mem", SassOperand("Register", "Ra").constrain("ONLY64", "e64"))
                         .sub("mem", SassOperand("Immediate", "imm")));
  Arch arch(desc);

  Word word = key_word(0x70);
  put(word, {{16, 23}}, 4);
  put(word, {{32, 39}}, 8);
  auto wide = arch.decode(word);
  ASSERT_TRUE(wide);
  EXPECT_EQ(operand(*wide, "Rd_extend_1")->value.u64, 5u);
  EXPECT_EQ(operand(*wide, "Rb_extend_1")->value.u64, 9u) << "one extra for the first ONLY64 constraint only";
  EXPECT_EQ(operand(*wide, "Rb_extend_2"), nullptr);
  EXPECT_EQ(operand(*wide, "Ra_extend_1"), nullptr) << "a read register is not widened";

  auto narrow = arch.decode(key_word(0x71));
  EXPECT_EQ(operand(*narrow, "Rd_extend_1"), nullptr);

  Word mem_word = key_word(0x72);
  put(mem_word, {{24, 31}}, 6);
  put(mem_word, {{40, 63}}, 0x123);
  auto ldg = arch.decode(mem_word);
  ASSERT_TRUE(ldg);
  const auto& list = operand(*ldg, "Ra")->mem_operands;
  ASSERT_EQ(list.size(), 3u) << "Ra, its 64-bit partner, imm";
  EXPECT_EQ(list[1]->value.u64, 7u);
  // The partner has no definition of its own and points at that of Ra. Once a partner is present,
  // an index into the list no longer equals the index into the defined sub-operands.
  EXPECT_EQ(list[1]->get_def(), list[0]->get_def());
  EXPECT_EQ(list[2]->value.u64, 0x123u);
  ldg->bytes.clear();
  EXPECT_EQ(encode(*ldg), mem_word);
}

// Operands without a usable field are treated by kind, and none of them fails this decode. UPR
// stays without value silently. Rx stays without value and is reported twice, once for the missing
// position and once for the failed read. Pr, of type PR, gets no object at all. U finds its
// register through the sub-operand d and keeps it in umma_operands.
TEST(SassDecoder, MissingFieldsPrAndUmma) {
  SassDescBuilder desc;
  desc.add_class("x_", 0x80)
      .field("d", {{16, 23}})
      .operand("UPR", SassOperand("Register", "UPR"))
      .operand("Rx", SassOperand("Register", "Rx"))
      .operand("Pr", SassOperand("PR", "Pr"))
      .operand("U", SassOperand("UMMA_A", "U").sub("umma", SassOperand("Register", "d")));
  Arch arch(desc);
  std::unique_ptr<PVInstruction_SASS> instruction;
  std::string err = capture_stderr([&] { instruction = arch.decode(key_word(0x80)); });
  ASSERT_TRUE(instruction);
  EXPECT_FALSE(operand(*instruction, "UPR")->has_value);
  EXPECT_FALSE(operand(*instruction, "Rx")->has_value);
  EXPECT_EQ(operand(*instruction, "Pr"), nullptr);
  EXPECT_EQ(operand(*instruction, "U")->umma_operands.size(), 1u);
  EXPECT_EQ(err.find("UPR"), std::string::npos);
  EXPECT_NE(err.find("failed to find operand field position: instr(x_), operand(Rx), type(Register)"),
            std::string::npos);
  EXPECT_NE(err.find("failed to call __get_operand_value_from_field(operand_def_sass, operand_sass): retval(5)"),
            std::string::npos);
}

// The members of a combined group share one stored number, which a table maps to a tuple. In
// TABLES_opex_0 the number 0x45 means (1, 2, 1), and each field takes the element at its own
// parameter index. The number lies in the range of the field with index 0; the other members give
// {0, 0}.
TEST(SassDecoder, CombinedFields) {
  SassDescBuilder desc;
  desc.add_table("TABLES_opex_0", {{{1, 2, 1}, 0x45}});
  desc.add_table("TABLES_op_1", {{{3}, 9}});
  desc.add_table("TABLES_three", {{{1, 2, 3}, 7}});
  desc.add_class("opex_", 0x90)
      .combined_field("batch_t", {{104, 111}}, "TABLES_opex_0", 0)
      .combined_field("usched_info", {{0, 0}}, "TABLES_opex_0", 1)
      .combined_field("reuse_src_b", {{0, 0}}, "TABLES_opex_0", 2)
      .modifier("batch_t", SassOperand("BATCH", "batch_t"))
      .modifier("usched_info", SassOperand("USCHED", "usched_info"))
      .modifier("reuse_src_b", SassOperand("REUSE", "reuse_src_b"));
  desc.add_class("op_", 0x91)
      .combined_field("m", {{104, 111}}, "TABLES_op_1", 0)
      .modifier("m", SassOperand("M", "m"));
  desc.add_class("gap_", 0x92)
      .combined_field("p", {{104, 111}}, "TABLES_three", 0)
      .combined_field("r", {{0, 0}}, "TABLES_three", 2)
      .modifier("p", SassOperand("M", "p"))
      .modifier("r", SassOperand("M", "r"));
  Arch arch(desc);

  Word word = key_word(0x90);
  // The table has no entry 0xE5. Clearing bits 7 and 5 turns 1110 0101 into 0100 0101, which is
  // the entry 0x45.
  put(word, {{104, 111}}, 0xE5, true);
  auto opex = arch.decode(word);
  ASSERT_TRUE(opex) << "the reuse flags the group lacks are masked off: 0xE5 is looked up as 0x45";
  EXPECT_EQ(modifier(*opex, "batch_t")->value.u64, 1u);
  EXPECT_EQ(modifier(*opex, "usched_info")->value.u64, 2u);
  EXPECT_EQ(modifier(*opex, "reuse_src_b")->value.u64, 1u);

  // TABLES_op_1 has no entry for 0, but this miss just leaves m without value. The same miss in
  // TABLES_opex_0 below ends the decode.
  auto op = arch.decode(key_word(0x91));
  ASSERT_TRUE(op);
  EXPECT_FALSE(modifier(*op, "m")->has_value);

  pv_retval_t retval = PV_SUCCESS;
  std::string err = capture_stderr([&] { EXPECT_FALSE(arch.decode(key_word(0x90), &retval)); });
  EXPECT_EQ(retval, PV_FAILED_NOT_EXIST);
  EXPECT_NE(err.find("failed to find combined value in table: instruction(opex_), arch(90), table_name(TABLES_opex_0), "
                     "bitmap(), combined_value(0)"),
            std::string::npos);

  // gap_ has fields for parameters 0 and 2 of a three-part table and none for 1. The stored 0 is
  // not in the table either, so PV_FAILED_INVALID_INPUT instead of PV_FAILED_NOT_EXIST shows that
  // the gap is noticed before the lookup.
  err = capture_stderr([&] { EXPECT_FALSE(arch.decode(key_word(0x92), &retval)); });
  EXPECT_EQ(retval, PV_FAILED_INVALID_INPUT);
  EXPECT_NE(err.find("missed operand: table_name(TABLES_three), table_param_id(1)"), std::string::npos);
}

// Objects are filed as the walk makes them: an opcode operand after the first that reads is
// never made, an extra register takes the name of an operand so named (which then reads into
// it), two constraints of one name leave the later in the map, and a walk that stops leaves
// exactly the entries it made.
TEST(SassDecoder, ObjectsAreFiledAsTheWalkMakesThem) {
  // In f_, OpA has no field and fails to read, so OpB is tried and reads, and OpC is left out. The
  // WIDEONLY rule then gives Rd an extra register named Rd_extend_1, which is also the name of an
  // operand declared after Rd.
  SassDescBuilder desc;
  desc.add_class("f_", 0x90)
      .field("OpB", {{0, 11}})
      .field("OpC", {{0, 11}})
      .field("Rd", {{16, 23}})
      .field("Rd_extend_1", {{24, 31}})
      .field("k", {{32, 35}})
      .field("c1", {{36, 39}})
      .field("c2", {{44, 47}})
      .field("c3", {{40, 43}})
      .operand("OpA", SassOperand("opcode", "OpA").constrain("WIDEONLY", "wide"))
      .operand("OpB", SassOperand("opcode", "OpB").constrain("WIDEONLY", "wide"))
      .operand("OpC", SassOperand("opcode", "OpC"))
      .operand("Rd", SassOperand("Register", "Rd").optype("w").constrain("A", "k").constrain("B", "k"))
      .operand("Rd_extend_1", SassOperand("Register", "Rd_extend_1").optype("r"))
      .operand("R", SassOperand("Register", "R").constrain("X", "c1").constrain("X", "c2").constrain("X", "c3"));
  // g_ stops inside M, whose sub-operand has no field. By then A and M are filed, while Z and the
  // modifiers have not been reached.
  desc.add_class("g_", 0x91)
      .field("A", {{16, 23}})
      .field("Z", {{32, 39}})
      .field("m", {{40, 41}})
      .operand("A", SassOperand("Register", "A"))
      .operand("M", SassOperand("mem", "M").sub("mem", SassOperand("Register", "nofield")))
      .operand("Z", SassOperand("Register", "Z"))
      .modifier("m", SassOperand("X", "m"));
  // h_ stops one stage later, at the modifier m2, which has no field. m2 is filed before its bits
  // are looked for, so it is present and m3 is not.
  desc.add_class("h_", 0x92)
      .field("A", {{16, 23}})
      .field("m1", {{40, 41}})
      .field("m3", {{42, 43}})
      .operand("A", SassOperand("Register", "A"))
      .modifier("m1", SassOperand("X", "m1"))
      .modifier("m2", SassOperand("X", "m2"))
      .modifier("m3", SassOperand("X", "m3"));
  Arch arch(desc);
  // A host's edit the loader would refuse: a field that the word cannot hold.
  arch.field("f_", "c2")->ranges = {{200, 203}};
  // A std::map is walked in sorted order, so the expected names must be sorted too and not given
  // in order of definition: R comes before Rd.
  auto keys = [](const std::map<std::string, PVOperand*>& map) {
    std::vector<std::string> names;
    for (const auto& [name, object] : map) names.push_back(name);
    return names;
  };
  using Names = std::vector<std::string>;

  Word word = key_word(0x90);
  // With Rd at 4 the extra register is first 5. The operand declared as Rd_extend_1 then reads
  // 0x33 from bits 24 to 31 into the same object.
  put(word, {{16, 23}}, 4);
  put(word, {{24, 31}}, 0x33);
  put(word, {{32, 35}}, 0x5);
  std::unique_ptr<PVInstruction_SASS> f;
  capture_stderr([&] { f = arch.decode(word); });
  ASSERT_TRUE(f);
  EXPECT_EQ(keys(f->map_operands), (Names{"OpA", "OpB", "R", "Rd", "Rd_extend_1"}));
  EXPECT_FALSE(operand(*f, "OpA")->has_value) << "tried, failed, kept";
  PVOperand_SASS* rd = operand(*f, "Rd");
  PVOperand_SASS* extend = operand(*f, "Rd_extend_1");
  EXPECT_EQ(extend->get_def(), rd->get_def()) << "the extra register of Rd holds the name";
  EXPECT_EQ(extend->value.u64, 0x33u) << "and the operand of that name read into it";
  ASSERT_EQ(rd->list_constrains.size(), 2u);
  EXPECT_EQ(rd->map_constrains.size(), 1u);
  EXPECT_EQ(rd->map_constrains.at("k"), rd->list_constrains[1]);
  PVOperand_SASS* r = operand(*f, "R");
  // c2 is filed before its read fails, so it counts in both the list and the map, whereas c3 after
  // it is not made. The failure ends the work on R but not the decode.
  EXPECT_EQ(r->list_constrains.size(), 2u) << "the constraint whose field lies outside the word stops the operand";
  EXPECT_EQ(r->map_constrains.size(), 2u);
  EXPECT_EQ(r->map_constrains.count("c3"), 0u);

  for (const auto& [opcode, operands, modifiers] :
       {std::tuple{0x91u, Names{"A", "M"}, Names{}}, std::tuple{0x92u, Names{"A"}, Names{"m1", "m2"}}}) {
    Word stop_word = key_word(static_cast<uint16_t>(opcode));
    PVInstruction* out = nullptr;
    pv_retval_t retval = PV_SUCCESS;
    // Arch::decode gives null on failure, so the definition is called directly here to get at the
    // partly filled instruction.
    capture_stderr([&] { retval = arch.def(opcode == 0x91 ? "g_" : "h_")->disassemble(stop_word.data(), out); });
    // The instruction is handed over through out even when the call fails, and the caller then has
    // to delete it.
    std::unique_ptr<PVInstruction> stopped(out);
    EXPECT_EQ(retval, PV_FAILED_NOT_EXIST);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(keys(stopped->map_operands), operands) << opcode;
    EXPECT_EQ(keys(stopped->map_modifiers), modifiers) << opcode;
    for (const auto& [name, object] : stopped->map_operands) EXPECT_NE(object, nullptr) << name;
  }
}

// The enumeration is found by the type name of the constraint or modifier, with a part in brackets
// cut off, so FMT(x) finds FMT and the value 2 gives F32. Values are compared as signed numbers,
// which is why 0xFFFFFFFF in mode matches the member -1.
TEST(SassDecoder, EnumerationLabelsOnConstraintsAndModifiers) {
  SassDescBuilder desc;
  desc.add_enum("FMT", {{"F16", 1}, {"F32", 2}, {"NEG", -1}});
  desc.add_class("e_", 0xA0)
      .field("fmt", {{16, 17}})
      .field("Ra", {{24, 31}})
      .field("mode", {{32, 63}})
      .field("plain", {{18, 19}})
      .field("s", {{64, 65}})
      .field("sub", {{66, 69}})
      .operand("Ra", SassOperand("FMT", "Ra").constrain("FMT(x)", "fmt").constrain("/FMT", "plain"))
      .operand("M", SassOperand("mem", "M").sub("mem", SassOperand("Register", "sub").constrain("FMT", "s")))
      .modifier("mode", SassOperand("FMT", "mode"));
  Arch arch(desc);
  Word word = key_word(0xA0);
  put(word, {{16, 17}}, 2);
  put(word, {{32, 63}}, 0xFFFFFFFF);
  put(word, {{64, 65}}, 1);
  auto instruction = arch.decode(word);
  ASSERT_TRUE(instruction);
  PVOperand_SASS* ra = operand(*instruction, "Ra");
  EXPECT_EQ(ra->map_constrains.at("fmt")->enum_type, "FMT");
  EXPECT_EQ(ra->map_constrains.at("fmt")->enum_label, "F32");
  EXPECT_EQ(ra->map_constrains.at("plain")->enum_type, "") << "a type beginning with / names no enumeration";
  EXPECT_EQ(ra->enum_type, "") << "operands themselves get no label";
  EXPECT_EQ(modifier(*instruction, "mode")->enum_label, "NEG") << "the low 32 bits as a signed number";
  EXPECT_EQ(operand(*instruction, "M")->mem_operands[0]->list_constrains[0]->enum_type, "")
      << "constraints of sub-operands get no label";

  // The value 3 fits into two bits but is no member of FMT. The type is kept and the label stays
  // empty, so an empty label does not mean that there is no enumeration.
  put(word, {{16, 17}}, 3);
  auto unlabelled = arch.decode(word);
  EXPECT_EQ(operand(*unlabelled, "Ra")->map_constrains.at("fmt")->enum_type, "FMT");
  EXPECT_EQ(operand(*unlabelled, "Ra")->map_constrains.at("fmt")->enum_label, "");
}

// A shell is the result of decoding a word that holds just the constants of its class, with the
// bytes left empty. Opcode shares bits 12 to 15 with the constant op and therefore reads 5. Rd
// reads 0, so its extra register is 1.
TEST(SassDecoder, ShellHoldsTheConstantsOnlyDecode) {
  SassDescBuilder desc;
  desc.add_class("sh_", 0xB0)
      .constant("op", {{12, 15}}, 5)
      .field("Opcode", {{12, 15}})
      .field("Rd", {{16, 23}})
      .operand("Opcode", SassOperand("opcode", "Opcode").constrain("WIDEONLY", "w"))
      .operand("Rd", SassOperand("Register", "Rd").optype("w"));
  desc.add_table("TABLES_t", {{{1}, 1}});
  desc.add_class("bad_", 0xB1).combined_field("m", {{16, 23}}, "TABLES_t", 0).modifier("m", SassOperand("M", "m"));
  Arch arch(desc);

  auto shell = arch.shell("sh_");
  EXPECT_TRUE(shell->bytes.empty());
  EXPECT_EQ(operand(*shell, "Opcode")->value.u64, 5u) << "the decode saw the constant";
  EXPECT_EQ(operand(*shell, "Rd_extend_1")->value.u64, 1u) << "the wide rule's extra register";
  // The shell has no cached word, so this encode really goes through its objects.
  Word word = encode(*shell);
  EXPECT_EQ(get(word, {{12, 15}}), 5u);
  EXPECT_EQ(get(word, {{0, 11}, {91, 91}}, true), 0xB0u) << "the encoder writes the key itself";

  PVInstruction* out = nullptr;
  pv_retval_t retval = PV_SUCCESS;
  // In the constants-only word of bad_ the combined field is 0, and TABLES_t has an entry for 1
  // alone. The decode behind the shell therefore fails.
  capture_stderr([&] { retval = arch.def("bad_")->create_instruction_shell(out); });
  EXPECT_EQ(retval, PV_FAILED_NOT_EXIST);
  ASSERT_NE(out, nullptr) << "a failed shell is handed back to its owner";
  delete out;
}

}  // namespace
