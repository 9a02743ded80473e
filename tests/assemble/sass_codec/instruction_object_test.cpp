/*
 * Checks how one hand-described instruction class behaves as objects: values are set by name, the
 * instruction is encoded and decoded, and operands and instructions are copied. The fixture builds
 * an architecture from that single class, and the tests draw empty instructions or decoded words
 * from it. Setters work on the operand tree alone, and the bytes come from a later encode. The
 * copy tests then change or compare the copy against its source, to show which objects are shared
 * and which are not.
 */
#include <gtest/gtest.h>

#include "codec_kit.h"

namespace {

using namespace codec_kit;
using pv_test::SassDescBuilder;
using pv_test::SassOperand;

// The fixture is constructed anew for each test, so no test sees operands or definitions another
// has changed.
class SassObjects : public testing::Test {
 protected:
  static SassDescBuilder description() {
    SassDescBuilder desc;
    // The shape of Sa matters to the setter tests. Its c_second list holds Ra, Sa_addr, Ra, so a
    // name can match two elements with another between them. The first Ra carries two constraints
    // of one name, which tells a setter that stops at the first from one that sets both. Sa_addr
    // carries none. Fields from bit 64 on lie in the second half of a 16-byte word.
    desc.add_class("ldc_", 0x10)
        .field("Rd", {{16, 23}})
        .field("sImm", {{24, 31}})
        .field("Sa_bank", {{32, 36}})
        .field("Ra", {{40, 47}})
        .field("Sa_addr", {{48, 63}})
        .field("ra_reuse", {{64, 64}})
        .field("x", {{65, 66}})
        .field("sz", {{67, 69}})
        .operand("Rd", SassOperand("Register", "Rd").constrain("X", "sz").constrain("Y", "ra_reuse"))
        .operand("sImm", SassOperand("SImm", "sImm"))
        .operand("Sa", SassOperand("C", "Sa")
                           .sub("c_first", SassOperand("Immediate", "Sa_bank"))
                           .sub("c_second", SassOperand("Register", "Ra").constrain("R", "ra_reuse").constrain("R", "ra_reuse"))
                           .sub("c_second", SassOperand("Immediate", "Sa_addr"))
                           .sub("c_second", SassOperand("Register", "Ra").constrain("R", "ra_reuse")))
        .modifier("x", SassOperand("M", "x"));
    return desc;
  }
  Arch arch{description()};
};

TEST_F(SassObjects, OperandSetters) {
  auto instruction = arch.shell("ldc_");
  EXPECT_EQ(instruction->set_operand_unsigned("Rd", "", "", 5), PV_SUCCESS);
  EXPECT_EQ(operand(*instruction, "Rd")->str(true), "Rd=0x5");
  EXPECT_FALSE(operand(*instruction, "Rd")->is_signed);
  EXPECT_EQ(instruction->set_operand_signed("sImm", "", "", -16), PV_SUCCESS);
  EXPECT_EQ(operand(*instruction, "sImm")->str(true), "sImm=-0x10");

  EXPECT_EQ(instruction->set_operand_unsigned("Sa", "c_second", "Ra", 7), PV_SUCCESS);
  const auto& second = operand(*instruction, "Sa")->c_second_operands;
  EXPECT_EQ(second[0]->value.u64, 7u);
  EXPECT_EQ(second[2]->value.u64, 7u) << "every element of that name";

  std::string err = capture_stderr([&] {
    EXPECT_EQ(instruction->set_operand_unsigned("Sa", "c_second", "Rz", 1), PV_FAILED_NOT_EXIST);
    // Ra exists, but only in c_second; c_first holds just Sa_bank. The search stays within the
    // list named by the caller.
    EXPECT_EQ(instruction->set_operand_unsigned("Sa", "c_first", "Ra", 1), PV_FAILED_NOT_EXIST);
  });
  EXPECT_EQ(err, "") << "an unmatched sub-operand is no report";

  // Unlike a sub-operand, an unknown top-level operand is reported, with the class's name, though
  // the code returned is the same.
  err = capture_stderr([&] { EXPECT_EQ(instruction->set_operand_unsigned("Rq", "", "", 1), PV_FAILED_NOT_EXIST); });
  EXPECT_NE(err.find("no Rq operand found in ldc_"), std::string::npos);

  // Unknown kinds come from callers' recipes: refused with 9, the process goes on.
  for (const char* kind : {"a_src_attr", "C", "c_First"}) {
    err = capture_stderr([&] {
      EXPECT_EQ(instruction->set_operand_unsigned("Sa", kind, "Ra", 1), PV_FAILED_INVALID_INPUT);
      EXPECT_EQ(instruction->set_operand_signed("Sa", kind, "Ra", 1), PV_FAILED_INVALID_INPUT);
      EXPECT_EQ(instruction->set_constrain_unsigned("Sa", kind, "Ra", "ra_reuse", 1), PV_FAILED_INVALID_INPUT);
    });
    EXPECT_NE(err.find(std::string("invalid suboperand type for instruction ldc_: ") + kind), std::string::npos);
  }
  // None of the setters above, successful or refused, has produced an encoding.
  EXPECT_TRUE(instruction->bytes.empty());
}

TEST_F(SassObjects, ConstrainAndModifierSetters) {
  auto instruction = arch.shell("ldc_");
  EXPECT_EQ(instruction->set_constrain_signed("Rd", "", "", "sz", -1), PV_SUCCESS);
  EXPECT_TRUE(operand(*instruction, "Rd")->map_constrains.at("sz")->is_signed);
  std::string err = capture_stderr(
      [&] { EXPECT_EQ(instruction->set_constrain_unsigned("Rd", "", "", "nope", 1), PV_FAILED_NOT_EXIST); });
  EXPECT_NE(err.find("no nope constrain found in ldc_:Rd"), std::string::npos);

  // Both Ra elements get the value, each in its first constraint of the name.
  EXPECT_EQ(instruction->set_constrain_signed("Sa", "c_second", "Ra", "ra_reuse", 3), PV_SUCCESS);
  const auto& second = operand(*instruction, "Sa")->c_second_operands;
  EXPECT_EQ(second[0]->list_constrains[0]->value.s64, 3);
  EXPECT_EQ(second[0]->list_constrains[1]->value.s64, 0) << "a second constraint of the name is left alone";
  EXPECT_EQ(second[2]->list_constrains[0]->value.s64, 3);
  // Sa_addr itself is found here, but it has no constraints, so the result is the same as for an
  // unknown sub-operand.
  EXPECT_EQ(instruction->set_constrain_signed("Sa", "c_second", "Sa_addr", "ra_reuse", 3), PV_FAILED_NOT_EXIST);

  EXPECT_EQ(instruction->set_modifier("x", 1), PV_SUCCESS);
  EXPECT_EQ(modifier(*instruction, "x")->value.u64, 1u);
  // Modifier names are case-sensitive: x exists, X does not.
  err = capture_stderr([&] { EXPECT_EQ(instruction->set_modifier("X", 1), PV_FAILED_NOT_EXIST); });
  EXPECT_NE(err.find("no X modifier found in ldc_"), std::string::npos);
}

TEST_F(SassObjects, CreateInstructionByName) {
  PVInstruction* out = nullptr;
  // Each value is keyed by operand, sub-operand list and sub-operand name, the last two left empty
  // for the operand itself. Unsigned values come first, signed ones in the next map, modifiers
  // last before the result.
  ASSERT_EQ(arch.set().create_instruction("ldc_", {{{"Rd", "", ""}, 3}, {{"Sa", "c_second", "Sa_addr"}, 0x160}},
                                          {{{"sImm", "", ""}, -2}}, {}, {}, {{"x", 2}}, out),
            PV_SUCCESS);
  std::unique_ptr<PVInstruction> instruction(out);
  Word word = encode(*instruction);
  EXPECT_EQ(get(word, {{16, 23}}), 3u);
  // sImm is 8 bits wide, so -2 is stored in two's complement as 256 - 2 = 0xFE.
  EXPECT_EQ(get(word, {{24, 31}}), 0xFEu);
  EXPECT_EQ(get(word, {{48, 63}}), 0x160u);
  EXPECT_EQ(get(word, {{65, 66}}), 2u);
  auto decoded = arch.decode(word);
  ASSERT_TRUE(decoded);
  // With the decoded word dropped, the second encoding has to come from the operands and
  // modifiers, so equality shows that decoding lost nothing.
  decoded->bytes.clear();
  EXPECT_EQ(encode(*decoded), word);
}

TEST_F(SassObjects, CloneIsDeep) {
  Word word = key_word(0x10);
  put(word, {{16, 23}}, 9);
  auto source = arch.decode(word);
  // Filled by hand so that the comparison below is not between two empty sets.
  source->map_register_set_IN["general"] = {1, 2};
  std::unique_ptr<PVInstruction_SASS> copy(source->clone());
  // The definition is shared by pointer; only the instruction's own objects are duplicated.
  EXPECT_EQ(copy->get_def(), source->get_def());
  EXPECT_EQ(copy->bytes, word);
  EXPECT_EQ(copy->str(false, true), source->str(false, true));
  EXPECT_EQ(copy->map_register_set_IN, source->map_register_set_IN);
  // One change goes into a sub-operand and one into a constraint, the nested levels a shallow copy
  // would share. The source must still read 0 in both.
  copy->set_operand_unsigned("Sa", "c_second", "Ra", 5);
  copy->set_constrain_unsigned("Rd", "", "", "sz", 5);
  EXPECT_EQ(operand(*source, "Sa")->c_second_operands[0]->value.u64, 0u);
  EXPECT_EQ(operand(*source, "Rd")->map_constrains.at("sz")->value.u64, 0u);
  std::unique_ptr<PVOperand> cloned(copy->__clone_operand(operand(*source, "Rd")));
  EXPECT_NE(dynamic_cast<PVOperand_SASS*>(cloned.get()), nullptr);
  EXPECT_EQ(copy->__clone_operand(nullptr), nullptr);

  EXPECT_EQ(PVInstructionExt_SASS::get_ext_ptr(nullptr), nullptr);
  EXPECT_EQ(PVInstructionExt_SASS::get_ext_ptr(source.get())->get_base_ptr(), source.get());
}

TEST_F(SassObjects, OperandCopyOrdersConstraintsByName) {
  const auto* rd_def = static_cast<const PVOperandDef_SASS*>(arch.def("ldc_")->list_operands.at("Rd"));
  PVOperand_SASS source(rd_def);
  source.enum_type = "E";
  source.enum_label = "L";
  // The list receives three constraints valued 1, 2, 3 by position, while the map keeps one per
  // name: sz holds 1, and the second fmt replaces the first, leaving 3. The constraint valued 2 is
  // then reachable through the list only.
  for (const char* name : {"sz", "fmt", "fmt"}) {
    auto* constrain = new PVOperand_SASS(rd_def->list_constrains[0]);
    source.list_constrains.push_back(constrain);
    source.map_constrains[name] = constrain;
    constrain->value.u64 = source.list_constrains.size();
  }
  // The null entry checks that a copy keeps missing items in their place instead of dropping or
  // following them.
  source.mem_operands = {new PVOperand_SASS(rd_def), nullptr};
  source.mem_operands[0]->c_first_operands.push_back(new PVOperand_SASS(rd_def));

  PVOperand_SASS copy(source);
  ASSERT_EQ(copy.list_constrains.size(), 2u) << "one per distinct name";
  // The copy's list follows the map's name order, fmt before sz, not the order of insertion. Code
  // that relies on constraint positions can't assume they survive a copy.
  EXPECT_EQ(copy.list_constrains[0], copy.map_constrains.at("fmt"));
  EXPECT_EQ(copy.list_constrains[0]->value.u64, 3u) << "the object the source's map holds";
  EXPECT_EQ(copy.list_constrains[1]->value.u64, 1u);
  EXPECT_NE(copy.list_constrains[1], source.list_constrains[0]);
  EXPECT_EQ(copy.enum_label, "L");
  ASSERT_EQ(copy.mem_operands.size(), 2u);
  EXPECT_EQ(copy.mem_operands[1], nullptr);
  EXPECT_EQ(copy.mem_operands[0]->c_first_operands.size(), 1u);
  EXPECT_EQ(copy.get_def(), source.get_def());
  EXPECT_EQ(copy.get_constrains().size(), 2u);
  EXPECT_EQ(copy.get_mem_operands()[1], nullptr);
  EXPECT_EQ(copy.get_map_constrains().size(), 2u);

  // An operand may exist without a definition: its accessors return empty results, and printing it
  // yields an empty string and a report on stderr.
  std::unique_ptr<PVOperandExt_SASS> orphan(PVOperandExt_SASS::create(nullptr));
  EXPECT_EQ(orphan->get_base_ptr()->get_def(), nullptr);
  EXPECT_TRUE(orphan->get_umma_operands().empty());
  EXPECT_EQ(orphan->get_enum_type(), "");
  EXPECT_EQ(PVOperandExt_SASS::get_ext_ptr(nullptr), nullptr);
  std::string err = capture_stderr([&] { EXPECT_EQ(orphan->get_base_ptr()->str(true), ""); });
  EXPECT_NE(err.find("without definition"), std::string::npos);
}

}  // namespace
