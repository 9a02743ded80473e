/*
 * Checks the way back, from operand and modifier objects to an instruction word. Instructions come
 * from a decoded word, from an Arch shell or are put together by hand; their values are then
 * changed or removed, and encode is held against an expected word or an expected error code and
 * message. A successful encode stores its word in the instruction and later calls return it, so
 * the tests clear bytes where edited objects are to be read again. Fields follow the decoder's
 * rules in the opposite direction: values are unscaled, rotated and combined through tables.
 */
#include <gtest/gtest.h>

#include "codec_kit.h"

namespace {

using namespace codec_kit;
using pv_test::SassDescBuilder;
using pv_test::SassOperand;

TEST(SassEncoder, OpcodeKeyAndShortWords) {
  // Made by hand: the loaders refuse keys above 13 bits.
  PVInstructionDef_SASS def("90", 16);
  def.name = "k_";
  // Bits 12 and 13 are both set in 0x3A5F. Dropping bit 13 leaves 0x1A5F, whose word is the one
  // expected below.
  def.opcode = 0x3A5F;
  PVInstruction_SASS instruction(&def);
  Word word = encode(instruction);
  EXPECT_EQ(get(word, {{0, 11}}), 0xA5Fu);
  EXPECT_EQ(get(word, {{91, 91}}), 1u) << "key bit 12 lands on bit 91; bit 13 nowhere";
  EXPECT_EQ(word, key_word(0x1A5F));
  EXPECT_EQ(instruction.bytes, word) << "a successful encode fills the cache";

  // A word of 11 bytes ends at bit 87 and has no bit 91, so the opcode cannot be written. After
  // the failure the cache stays empty, and a later encode would not return a half-built word.
  PVInstructionDef_SASS short_def("90", 11);
  short_def.name = "s_";
  PVInstruction_SASS short_instruction(&short_def);
  std::string err = capture_stderr([&] { encode(short_instruction, PV_FAILED_INVALID_INPUT); });
  EXPECT_NE(err.find("failed to set opcode: instr(s_)"), std::string::npos);
  EXPECT_TRUE(short_instruction.bytes.empty());
}

// The word is built from the objects once and then kept. The setter changes Rd from 7 to 9, but
// encode returns the word with 7 until bytes is cleared; the later direct change to 1 goes unseen
// in the same way. Code that edits an instruction must clear bytes before encoding it.
TEST(SassEncoder, CacheDecidesWhetherFieldsAreRead) {
  SassDescBuilder desc;
  desc.add_class("mov_", 0x10).field("Rd", {{16, 23}}).operand("Rd", SassOperand("Register", "Rd"));
  Arch arch(desc);
  Word word = key_word(0x10);
  put(word, {{16, 23}}, 7);
  auto instruction = arch.decode(word);
  ASSERT_EQ(instruction->set_operand_unsigned("Rd", "", "", 9), PV_SUCCESS);
  EXPECT_EQ(encode(*instruction), word) << "setters leave the cached word in place";
  instruction->bytes.clear();
  Word changed = encode(*instruction);
  EXPECT_EQ(get(changed, {{16, 23}}), 9u);
  operand(*instruction, "Rd")->value.u64 = 1;
  EXPECT_EQ(encode(*instruction), changed) << "the second encode returns the first one's word";
}

// Scaling is undone by a right shift: with scale 4, 0x40 becomes 0x10 and -8 becomes -2, whose low
// eight bits are 0xFE. It makes no difference whether -8 was set as signed or unsigned, since the
// bits above the field are cut off.
TEST(SassEncoder, ValuesAbsentAndScaled) {
  SassDescBuilder desc;
  desc.add_class("s_", 0x20)
      .scaled_field("imm", {{16, 23}}, 4)
      .field("Rd", {{24, 31}})
      .field("c", {{32, 35}})
      .scaled_field("z", {{40, 47}}, 0)
      .operand("imm", SassOperand("Immediate", "imm").imm(10, true))
      .operand("Rd", SassOperand("Register", "Rd").constrain("C", "c").constrain("C", "nofield"))
      .operand("z", SassOperand("Immediate", "z"));
  desc.add_class("r_", 0x21)
      .scaled_field("imm", {{16, 23}, {32, 39}}, 1)
      .operand("imm", SassOperand("Immediate", "imm"));
  Arch arch(desc, "90a");

  auto shell = arch.shell("s_");
  // The shell has already given these operands values, read from zero bits, so has_value is taken
  // away by hand. Objects without a value are passed over and do not fail the encode.
  for (auto* op : {operand(*shell, "imm"), operand(*shell, "Rd"), operand(*shell, "z")}) op->has_value = 0;
  for (auto* c : operand(*shell, "Rd")->list_constrains) c->has_value = 0;
  EXPECT_EQ(encode(*shell), key_word(0x20)) << "fields without value stay zero";

  struct Row {
    int64_t value;
    bool is_signed;
    uint64_t field;
  };
  for (Row row : {Row{0x40, false, 0x10}, Row{-8, true, 0xFE}, Row{-8, false, 0xFE}}) {
    auto s = arch.shell("s_");
    if (row.is_signed) {
      ASSERT_EQ(s->set_operand_signed("imm", "", "", row.value), PV_SUCCESS);
    } else {
      ASSERT_EQ(s->set_operand_unsigned("imm", "", "", static_cast<uint64_t>(row.value)), PV_SUCCESS);
    }
    ASSERT_EQ(s->set_operand_unsigned("z", "", "", 0x33), PV_SUCCESS);
    Word w = encode(*s);
    EXPECT_EQ(get(w, {{16, 23}}), row.field) << row.value;
    EXPECT_EQ(get(w, {{40, 47}}), 0x33u) << "a scale of 0 writes the value unshifted";
  }

  auto rotated = arch.shell("r_");
  rotated->set_operand_unsigned("imm", "", "", 0x1234);
  Word w = encode(*rotated);
  EXPECT_EQ(get(w, {{16, 23}, {32, 39}}), 0x3412u) << "the two value bytes are swapped from architecture 90 on";

  // A scale that is not a power of two (refused by the loader, set by hand here).
  arch.field("s_", "imm")->scale_value = 3;
  // The shell can still be made after the scale is changed, because a bad scale on a plain operand
  // does not fail a decode. The encoder is stricter and refuses the value, leaving no word in the
  // cache.
  auto bad = arch.shell("s_");
  ASSERT_EQ(bad->set_operand_unsigned("imm", "", "", 4), PV_SUCCESS);
  std::string err = capture_stderr([&] { encode(*bad, PV_FAILED_INVALID_INPUT); });
  EXPECT_NE(err.find("scale value is not power of 2: scale_value: 3"), std::string::npos);
  EXPECT_TRUE(bad->bytes.empty());
}

TEST(SassEncoder, FieldsWithDefaultsHaveTheirObjectsAndAreWrittenAsTheDefaultWhereNoneIs) {
  // The three modifiers differ in their defaults: u_kept has 0xa5 spread over two 4-bit ranges,
  // u_zero has an explicit 0 and u_plain has none. A default works in two places, filling the
  // object when a shell is made and standing in for a missing object when encoding.
  SassDescBuilder desc;
  desc.add_class("k_", 0x30)
      .constant("c", {{12, 15}}, 2)
      .field("Rd", {{16, 23}})
      .field("u_kept", {{80, 83}, {96, 99}})
      .with_default(0xa5)
      .field("u_zero", {{84, 86}})
      .with_default(0)
      .field("u_plain", {{87, 89}})
      .operand("Rd", SassOperand("Register", "Rd"))
      .modifier("u_kept", SassOperand("/kept", "u_kept"))
      .modifier("u_zero", SassOperand("/kept", "u_zero"))
      .modifier("u_plain", SassOperand("/kept", "u_plain"));
  Arch arch(desc);
  Word compiled = key_word(0x30);
  put(compiled, {{12, 15}}, 2);
  put(compiled, {{16, 23}}, 4);
  put(compiled, {{80, 83}, {96, 99}}, 0xa5);

  auto built = arch.shell("k_");
  ASSERT_EQ(built->set_operand_unsigned("Rd", "", "", 4), PV_SUCCESS);
  ASSERT_NE(modifier(*built, "u_kept"), nullptr);
  EXPECT_EQ(modifier(*built, "u_kept")->value.u64, 0xa5u) << "an empty instruction holds the default";
  ASSERT_NE(modifier(*built, "u_zero"), nullptr);
  EXPECT_NE(modifier(*built, "u_plain"), nullptr);
  EXPECT_EQ(encode(*built), compiled) << "what the builder leaves unset is written as its default";
  // An instruction put together without the objects of the fields with defaults.
  for (const char* name : {"u_kept", "u_zero"}) {
    // The map holds bare pointers, so the entry must go along with the object or the encoder would
    // find a dangling one. u_plain is kept, as a modifier with neither object nor default fails
    // the encode.
    delete built->map_modifiers.at(name);
    built->map_modifiers.erase(name);
  }
  built->bytes.clear();
  EXPECT_EQ(encode(*built), compiled) << "a field without its object is written as its default";

  struct Row {
    uint64_t kept, zero;
  };
  // A value that was read takes precedence over the default: 0x00 in u_kept is written as 0x00 and
  // not as 0xa5, and 5 in u_zero survives. Treating zero as unset would alter words on their way
  // through.
  for (Row row : {Row{0xa5, 0}, Row{0x00, 0}, Row{0xa5, 5}}) {
    Word read = compiled;
    put(read, {{80, 83}, {96, 99}}, row.kept);
    put(read, {{84, 86}}, row.zero);
    auto decoded = arch.decode(read);
    ASSERT_NE(decoded, nullptr);
    ASSERT_NE(modifier(*decoded, "u_kept"), nullptr) << row.kept;
    ASSERT_NE(modifier(*decoded, "u_zero"), nullptr) << row.zero;
    EXPECT_EQ(modifier(*decoded, "u_kept")->value.u64, row.kept);
    EXPECT_EQ(modifier(*decoded, "u_zero")->value.u64, row.zero);
    decoded->bytes.clear();
    EXPECT_EQ(encode(*decoded), read) << "a decoded word is written back bit for bit";
  }
}

TEST(SassEncoder, OperandsWithoutFieldsPrAndDescSecond) {
  // P, of type PR, and S, with neither a field nor sub-operands, have nothing to write and do not
  // stop the encode of d_.
  SassDescBuilder desc;
  desc.add_class("d_", 0x30)
      .field("A", {{16, 23}})
      .field("B", {{24, 31}})
      .field("F", {{32, 39}})
      .operand("P", SassOperand("PR", "P"))
      .operand("S", SassOperand("C", "S"))
      .operand("D", SassOperand("DESC", "D")
                        .sub("desc_first", SassOperand("Register", "F"))
                        .sub("desc_second", SassOperand("Register", "A"))
                        .sub("desc_second", SassOperand("Register", "B")));
  desc.add_class("u_", 0x31).operand("UPR", SassOperand("Register", "UPR"));
  Arch arch(desc);

  auto instruction = arch.shell("d_");
  // Objects in desc_second are matched by their definition and not by position. With the object of
  // A removed, that of B moves to index 0 and still lands in bits 24 to 31. The missing A is
  // reported, but the encode succeeds.
  auto& second = operand(*instruction, "D")->desc_second_operands;
  ASSERT_EQ(second.size(), 2u);
  delete second[0];
  second.erase(second.begin());
  second[0]->value.u64 = 0x42;
  Word word;
  std::string err = capture_stderr([&] { word = encode(*instruction); });
  EXPECT_EQ(get(word, {{24, 31}}), 0x42u);
  EXPECT_NE(err.find("desc_second encode: no match for def sub-operand 'A'"), std::string::npos);

  // The decoder accepts a UPR operand without a field, so this shell can be made. The encoder
  // refuses the same operand with PV_FAILED_NOT_EXIST.
  auto upr = [&] {
    std::unique_ptr<PVInstruction_SASS> shell;
    capture_stderr([&] { shell = arch.shell("u_"); });
    return shell;
  }();
  err = capture_stderr([&] { encode(*upr, PV_FAILED_NOT_EXIST); });
  EXPECT_NE(err.find("failed to find operand field position: instr(u_), operand(UPR), type(Register)"),
            std::string::npos);
}

TEST(SassEncoder, SubOperandListsMustMatchTheirDefinition) {
  // ONLY64 adds a partner after Ra, so the list holds three objects for two defined sub-operands.
  // The encoder has to skip the partner when pairing objects with definitions, or imm would be
  // paired with the wrong object.
  SassDescBuilder desc;
  desc.add_class("ld_", 0x40)
      .field("Ra", {{16, 23}})
      .field("imm", {{32, 55}})
      .operand("M", SassOperand("mem", "M")
                        .sub("mem", SassOperand("Register", "Ra").constrain("ONLY64", "e"))
                        .sub("mem", SassOperand("Immediate", "imm")));
  Arch arch(desc);
  auto shell = arch.shell("ld_");
  auto& list = operand(*shell, "M")->mem_operands;
  ASSERT_EQ(list.size(), 3u);
  shell->set_operand_unsigned("M", "mem", "Ra", 4);
  shell->set_operand_unsigned("M", "mem", "imm", 0x100);
  Word word = encode(*shell);
  EXPECT_EQ(get(word, {{16, 23}}), 4u);
  EXPECT_EQ(get(word, {{32, 55}}), 0x100u) << "the 64-bit partner of Ra is passed over";

  // An operand whose list is shorter, or holds what its definition does not, is refused.
  shell->bytes.clear();
  // Removing imm leaves Ra and its partner, two objects for two definitions, so a bare comparison
  // of counts would pass. The partner does not stand in for imm, and the encode is refused.
  delete list.back();
  list.pop_back();
  std::string err = capture_stderr([&] { encode(*shell, PV_FAILED_INVALID_INPUT); });
  EXPECT_NE(err.find("list(mem_operands), nb_def(2), nb_operand(2)"), std::string::npos) << err;
  // Two copies of Ra bring the list to four objects with still none for imm, so a list that is too
  // long is refused as well.
  list.push_back(new PVOperand_SASS(*list[0]));
  list.push_back(new PVOperand_SASS(*list[0]));
  capture_stderr([&] { encode(*shell, PV_FAILED_INVALID_INPUT); });
}

TEST(SassEncoder, CombinedGroups) {
  SassDescBuilder desc;
  desc.add_table("TABLES_t", {{{1, 2}, 5}, {{3, 4}, 6}});
  desc.add_table("TABLES_three", {{{1, 2, 3}, 7}});
  // a is a modifier and b a constraint of Ra, yet both belong to one group over TABLES_t. The
  // encoder gathers the values from both places and looks up the pair: 3 and 4 give 6, which goes
  // to bits 104 to 107.
  desc.add_class("c_", 0x50)
      .combined_field("a", {{104, 107}}, "TABLES_t", 0, 1)
      .combined_field("b", {{0, 0}}, "TABLES_t", 1, 1)
      .field("Ra", {{16, 23}})
      .operand("Ra", SassOperand("Register", "Ra").constrain("X", "b"))
      .modifier("a", SassOperand("M", "a"));
  desc.add_class("g_", 0x51)
      .combined_field("p", {{104, 107}}, "TABLES_three", 0)
      .combined_field("r", {{0, 0}}, "TABLES_three", 2)
      .modifier("p", SassOperand("M", "p"))
      .modifier("r", SassOperand("M", "r"));
  Arch arch(desc);

  Word word = key_word(0x50);
  put(word, {{104, 107}}, 6, true);
  auto instruction = arch.decode(word);
  ASSERT_TRUE(instruction);
  EXPECT_EQ(operand(*instruction, "Ra")->map_constrains.at("b")->value.u64, 4u) << "a constraint joins the group";
  instruction->bytes.clear();
  EXPECT_EQ(encode(*instruction), word);

  instruction->bytes.clear();
  // An incomplete group is skipped as a whole. a still holds 3, but bits 104 to 107 stay zero.
  operand(*instruction, "Ra")->map_constrains.at("b")->has_value = 0;
  EXPECT_EQ(encode(*instruction), key_word(0x50)) << "a value missing leaves the group's field as it is";

  // The encode above succeeded and filled the cache. Without this clear the pair (3, 9) would not
  // be looked up and no error would appear.
  instruction->bytes.clear();
  operand(*instruction, "Ra")->map_constrains.at("b")->has_value = 1;
  operand(*instruction, "Ra")->map_constrains.at("b")->value.u64 = 9;
  std::string err = capture_stderr([&] { encode(*instruction, PV_FAILED_NOT_EXIST); });
  EXPECT_NE(err.find("failed to find seperated value in table: instruction(c_), table_name(TABLES_t), "
                     "seperated_value(3, 9)"),
            std::string::npos);

  // This instruction is put together by hand, since a shell goes through the decoder, which
  // refuses a group with a gap at parameter 1.
  PVInstruction_SASS gap(arch.def("g_"));
  gap.map_modifiers["p"] = new PVOperand_SASS(static_cast<const PVOperandDef_SASS*>(arch.def("g_")->list_modifiers["p"]));
  gap.map_modifiers["r"] = new PVOperand_SASS(static_cast<const PVOperandDef_SASS*>(arch.def("g_")->list_modifiers["r"]));
  err = capture_stderr([&] { encode(gap, PV_FAILED_INVALID_INPUT); });
  EXPECT_NE(err.find("missed operand: table_name(TABLES_three), table_param_id(1)"), std::string::npos);
}

TEST(SassEncoder, MissingObjectsAndDefinitions) {
  SassDescBuilder desc;
  desc.add_class("m_", 0x60).field("Rd", {{16, 23}}).field("x", {{24, 27}}).operand("Rd", SassOperand("Register", "Rd"))
      .modifier("x", SassOperand("M", "x"));
  Arch arch(desc);
  // Without a shell the maps start out empty. Operands are looked for before modifiers, so the
  // message names Rd and not x.
  PVInstruction_SASS empty(arch.def("m_"));
  std::string err = capture_stderr([&] { encode(empty, PV_FAILED_NOT_EXIST); });
  EXPECT_NE(err.find("failed to find operand: instr(m_), operand(Rd)"), std::string::npos);

  auto shell = arch.shell("m_");
  // x has a field but no default, so there is nothing to write in place of its missing object.
  delete shell->map_modifiers["x"];
  shell->map_modifiers.erase("x");
  err = capture_stderr([&] { encode(*shell, PV_FAILED_NOT_EXIST); });
  EXPECT_NE(err.find("failed to find modifier: instr(m_), modifier(x)"), std::string::npos);

  // An instruction can exist without a definition, and the calls below have to cope with that.
  // encode and the setters return PV_FAILED_INVALID_INPUT, while str gives an empty string and
  // serialize an empty object.
  std::unique_ptr<PVInstructionExt_SASS> orphan(PVInstructionExt_SASS::create(nullptr));
  PVInstruction_SASS* base = orphan->get_base_ptr();
  EXPECT_EQ(base->get_def(), nullptr);
  err = capture_stderr([&] {
    encode(*base, PV_FAILED_INVALID_INPUT);
    EXPECT_EQ(base->set_operand_unsigned("Rd", "", "", 1), PV_FAILED_INVALID_INPUT);
    EXPECT_EQ(base->set_constrain_signed("Rd", "", "", "c", 1), PV_FAILED_INVALID_INPUT);
    EXPECT_EQ(base->set_modifier("x", 1), PV_FAILED_INVALID_INPUT);
    EXPECT_EQ(base->str(true, true), "");
    EXPECT_EQ(base->serialize(), nlohmann::json::object());
  });
  EXPECT_NE(err.find("instruction has no definition"), std::string::npos);
}

}  // namespace
