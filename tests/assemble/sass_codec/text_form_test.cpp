/*
 * Compares the text and JSON forms of instructions and operands with exact expected output. The
 * first two tests decode the word from iadd3_word() against the class from iadd3(), so the two
 * helpers must agree on the bit layout and a change in either reaches both tests. The other two
 * build definitions and operands by hand, without a decoder, to reach values and nestings that the
 * one word does not contain.
 */
#include <gtest/gtest.h>

#include "codec_kit.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

using namespace codec_kit;
using pv_test::SassDescBuilder;
using pv_test::SassOperand;

// Here usched_info is an ordinary field, without a table. Sa_bank is the one operand field that
// iadd3_word() leaves at zero.
SassDescBuilder iadd3() {
  SassDescBuilder desc;
  desc.add_special_register("SR_TID.X", 0x21);
  desc.add_class("iadd3__RRR", 0x0B0)
      .field("Opcode", {{0, 11}})
      .field("Pg", {{12, 14}})
      .field("Rd", {{16, 23}})
      .field("reuse", {{127, 127}})
      .field("SR", {{24, 31}})
      .field("Sa_bank", {{32, 36}})
      .field("Ra", {{40, 47}})
      .field("Sa_addr", {{48, 63}})
      .scaled_field("sImm", {{64, 71}}, 4)
      .field("usched_info", {{72, 76}})
      .constant("op", {{80, 83}}, 7)
      .operand("Opcode", SassOperand("opcode", "Opcode"))
      .operand("Pg", SassOperand("Predicate", "Pg"))
      .operand("Rd", SassOperand("Register", "Rd").constrain("REUSE", "reuse"))
      .operand("SR", SassOperand("SpecialRegister", "SR"))
      .operand("Sa", SassOperand("C", "Sa")
                         .sub("c_first", SassOperand("Immediate", "Sa_bank"))
                         .sub("c_second", SassOperand("Register", "Ra"))
                         .sub("c_second", SassOperand("Immediate", "Sa_addr")))
      .operand("sImm", SassOperand("SImm", "sImm").imm(10, true))
      .modifier("usched_info", SassOperand("USCHED_INFO", "usched_info"));
  return desc;
}

Word iadd3_word() {
  Word word = key_word(0x0B0);
  // Bits 12 to 14 lie in the upper half of byte 1, so the value 1 shows up as 10 in the JSON byte
  // list.
  put(word, {{12, 14}}, 1);
  put(word, {{16, 23}}, 5);
  put(word, {{127, 127}}, 1);
  put(word, {{24, 31}}, 0x21);
  put(word, {{40, 47}}, 0xff);
  // The low byte comes first in the word, so 0x160 is listed as 60, 1.
  put(word, {{48, 63}}, 0x160);
  // 0xFC is -4 in eight bits, and the scale of 4 makes it -16, printed as -0x10.
  put(word, {{64, 71}}, 0xFC);
  put(word, {{72, 76}}, 3);
  // Must equal the constant declared for op in iadd3().
  put(word, {{80, 83}}, 7);
  return word;
}

TEST(SassTextForms, InstructionText) {
  Arch arch(iadd3());
  auto instruction = arch.decode(iadd3_word());
  ASSERT_TRUE(instruction);
  // The first argument picks one line over a block, the second the short form over the full one.
  // The short line leaves out the opcode operand, constraints, modifiers and constants.
  EXPECT_EQ(instruction->str(true, true),
            "IADD3 Pg=0x1 Rd=0x5 SR=0x21 (SR_TID.X) Sa[Sa_bank=0x0]* [Ra=0xff + Sa_addr=0x160] sImm=-0x10\n");
  EXPECT_EQ(instruction->str(true, false),
            "IADD3 Predicate:Pg=0x1 Register:Rd=0x5 REUSE:reuse=0x1 SpecialRegister:SR=0x21 (SR_TID.X) "
            "C:Sa[Immediate:Sa_bank=0x0]* [Register:Ra=0xff + Immediate:Sa_addr=0x160] SImm:sImm=-0x10 "
            "USCHED_INFO:usched_info=0x3 op = 7\n");
  // Unlike the line form, the block lists the opcode among the operands.
  EXPECT_EQ(instruction->str(false, true),
            "IADD3\n"
            "Operands:\n"
            "    |- Opcode=0xb0\n"
            "    |- Pg=0x1\n"
            "    |- Rd=0x5\n"
            "    |- SR=0x21 (SR_TID.X)\n"
            "    |- Sa[Sa_bank=0x0]* [Ra=0xff + Sa_addr=0x160]\n"
            "    |- sImm=-0x10\n");
  // Only the part after the operands is checked here; the short block above has no such sections.
  std::string block = instruction->str(false, false);
  EXPECT_NE(block.find("Modifiers:\n    |- USCHED_INFO:usched_info=0x3\nConstants:\n    |- op = 7\n"),
            std::string::npos)
      << block;
}

TEST(SassTextForms, InstructionJson) {
  Arch arch(iadd3());
  auto instruction = arch.decode(iadd3_word());
  ASSERT_TRUE(instruction);
  // Given out of order on purpose: the JSON is expected to list the registers as 3, 5.
  instruction->map_register_set_OUT["general"] = {5, 3};
  // Values are hexadecimal text, not JSON numbers, and both lists are present even when empty.
  auto leaf = [](const char* type, const char* name, const char* value) {
    return nlohmann::json{{"type", type}, {"name", name}, {"value", value}, {"list_suboperands", nlohmann::json::array()},
                          {"list_constrains", nlohmann::json::array()}};
  };
  nlohmann::json rd = leaf("Register", "Rd", "0x5");
  rd["list_constrains"].push_back(leaf("REUSE", "reuse", "0x1"));
  // A compound operand has no "value" key, and its bank and address parts share one flat list of
  // sub-operands.
  nlohmann::json sa = {{"type", "C"},
                       {"name", "Sa"},
                       {"list_suboperands",
                        {leaf("Immediate", "Sa_bank", "0x0"), leaf("Register", "Ra", "0xff"),
                         leaf("Immediate", "Sa_addr", "0x160")}},
                       {"list_constrains", nlohmann::json::array()}};
  // Bytes are spelled from bit 0 upwards without leading zeros; the last one, 80, is the reuse bit
  // 127.
  nlohmann::json expected = {
      {"name", "iadd3__RRR"},
      {"readable_name", "IADD3"},
      {"exp", "IADD3 Pg=0x1 Rd=0x5 SR=0x21 (SR_TID.X) Sa[Sa_bank=0x0]* [Ra=0xff + Sa_addr=0x160] sImm=-0x10\n"},
      {"bytes", "b0, 10, 5, 21, 0, ff, 60, 1, fc, 3, 7, 0, 0, 0, 0, 80"},
      {"list_operands",
       {leaf("opcode", "Opcode", "0xb0"), leaf("Predicate", "Pg", "0x1"), rd,
        leaf("SpecialRegister", "SR", "0x21 (SR_TID.X)"), sa, leaf("SImm", "sImm", "-0x10")}},
      {"list_modifiers", {leaf("USCHED_INFO", "usched_info", "0x3")}},
      {"map_register_set_IN", nlohmann::json::object()},
      {"map_register_set_OUT", {{"general", {3, 5}}}},
  };
  EXPECT_EQ(instruction->serialize(), expected) << instruction->serialize().dump(1);

  instruction->bytes.clear();
  EXPECT_EQ(instruction->serialize()["bytes"], "") << "the cache, not a fresh encoding";
  // A cache set by hand may be longer than any word: it is spelled whole.
  instruction->bytes.assign(40, 0xab);
  std::string spelled = "ab";
  for (int i = 1; i < 40; ++i) spelled += ", ab";
  EXPECT_EQ(instruction->serialize()["bytes"], spelled);
}

// One operand built by hand with its expected output. The full text is not stored, since it is the
// type and a colon in front of the short text.
struct OperandTextRow {
  const char* type;
  uint64_t value;
  bool has_value;
  bool is_signed;
  const char* short_text;
  const char* json_value;  // null: no "value" key
};

TEST(SassTextForms, OperandValues) {
  // The signed row 0x8000000000000000 is the lowest 64-bit value, whose magnitude does not fit a
  // signed integer. PR, C, CX and DESC print a fixed shape and ignore the value, while "c" and
  // "Mem" show that type names are matched by exact case.
  const OperandTextRow rows[] = {
      {"Register", 5, true, false, "X=0x5", "0x5"},
      {"Register", 0, false, false, "X= UNKNOWN", "UNKNOWN"},
      {"SImm", static_cast<uint64_t>(-1), true, true, "X=-0x1", "-0x1"},
      {"SImm", 0x8000000000000000ull, true, true, "X=-0x8000000000000000", "-0x8000000000000000"},
      {"UImm", ~0ull, true, false, "X=0xffffffffffffffff", "0xffffffffffffffff"},
      {"SpecialRegister", 7, true, false, "X=0x7 (Unknown)", "0x7 (Unknown)"},
      {"SpecialRegister", static_cast<uint64_t>(-2), true, true, "X=-0x2", "-0x2"},
      {"PR", 9, true, false, "X=0", nullptr},
      {"C", 9, true, false, "X[]* []", nullptr},
      {"CX", 9, false, false, "X[][]", nullptr},
      {"DESC", 9, true, false, "X[][]", nullptr},
      {"c", 9, true, false, "X=0x9", "0x9"},
      {"Mem", 9, true, false, "X=0x9", "0x9"},
  };
  for (const OperandTextRow& row : rows) {
    SCOPED_TRACE(row.type);
    // No instruction set exists under this name, so a special register number has no name to print
    // and shows Unknown.
    PVOperandDef_SASS def("no_such_arch");
    def.type = row.type;
    def.name = "X";
    PVOperand_SASS op(&def);
    op.value.u64 = row.value;
    op.has_value = row.has_value;
    op.is_signed = row.is_signed;
    EXPECT_EQ(op.str(true), row.short_text);
    EXPECT_EQ(op.str(false), std::string(row.type) + ":" + row.short_text);
    nlohmann::json json = op.serialize();
    EXPECT_EQ(json.contains("value"), row.json_value != nullptr);
    if (row.json_value != nullptr) {
      EXPECT_EQ(json["value"], row.json_value);
    }
  }
  EXPECT_EQ(PVKernelDef_CUDA_SASS::find_instruction_set("no_such_arch"), nullptr) << "the lookup adds no entry";
  // Also catches an entry added while the rows above were printed.
  EXPECT_EQ(PVKernelDef_CUDA_SASS::get_instruction_set_map().count("no_such_arch"), 0u);
}

// The constraint sits both on the operand and on each element of its list. It has no value, so
// wherever it is printed it reads UNKNOWN.
TEST(SassTextForms, ShortFormHidesConstraintsAtEveryDepth) {
  PVOperandDef_SASS def("90");
  def.type = "mem";
  def.name = "M";
  PVOperandDef_SASS sub("90");
  sub.type = "Register";
  sub.name = "Ra";
  PVOperandDef_SASS constrain("90");
  constrain.type = "E";
  constrain.name = "e";
  PVOperand_SASS op(&def);
  // Both elements share one definition and differ only in value, 4 and 5, which shows that the
  // text keeps every element and its order.
  for (int i = 0; i < 2; ++i) {
    auto* element = new PVOperand_SASS(&sub);
    element->has_value = 1;
    element->value.u64 = 4 + i;
    element->list_constrains.push_back(new PVOperand_SASS(&constrain));
    op.mem_operands.push_back(element);
  }
  op.list_constrains.push_back(new PVOperand_SASS(&constrain));
  EXPECT_EQ(op.str(true), "M[Ra=0x4 + Ra=0x5]");
  EXPECT_EQ(op.str(false), "mem:M[Register:Ra=0x4 E:e= UNKNOWN + Register:Ra=0x5 E:e= UNKNOWN] E:e= UNKNOWN");
  // serialize has no short form, so the nested constraints must appear there.
  EXPECT_EQ(op.serialize()["list_suboperands"][1]["list_constrains"][0]["value"], "UNKNOWN");
}

}  // namespace
