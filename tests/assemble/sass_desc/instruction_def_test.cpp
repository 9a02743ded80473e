/*
 * Checks how an instruction definition is read from its protobuf message, named and cloned.
 * Messages are built with SassClass, serialised and passed to from_proto, which fills the maps of
 * fields, operands, modifiers and pipe opcodes. The maps hold base class pointers, so the helpers
 * here look entries up and cast them to the SASS types. A second message read into the same
 * definition replaces its names and flags but only adds map entries whose keys are new.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "fenn/cuda_impl/assemble/sass/sass_instruction_def.h"
#include "instruction.pb.h"
#include "support/model_kit.h"
#include "support/sass_desc_builder.h"

namespace {

using pv_test::SassClass;
using pv_test::SassOperand;

pv_retval_t load(PVInstructionDef_SASS& def, const SassClass& cls) {
  std::istringstream stream(cls.proto().SerializeAsString());
  return def.from_proto(stream);
}

// Gives null both for an absent key and for an entry of another type, so tests can assert on
// either.
PVInstructionFieldAttr_SASS* field(const PVInstructionDef_SASS& def, const std::string& key) {
  auto it = def.map_field_attrs.find(key);
  return it == def.map_field_attrs.end() ? nullptr : dynamic_cast<PVInstructionFieldAttr_SASS*>(it->second);
}

// Takes the map rather than the definition, since operands and modifiers are kept in separate maps
// of the same type.
PVOperandDef_SASS* operand(const std::map<std::string, PVOperandDef*>& defs, const std::string& key) {
  auto it = defs.find(key);
  return it == defs.end() ? nullptr : dynamic_cast<PVOperandDef_SASS*>(it->second);
}

// A class with every kind of field, a shared field name, an operand entry without a value and
// a key given twice.
SassClass full_class() {
  SassClass cls("uldc_const__RCR", 0x1ab9);
  // The values are picked for their edge cases: 70000 does not fit 16 bits, Rd occurs twice with
  // different contents as a field and as an operand, and the constant's name differs from its
  // value.
  cls.alternative()
      .pipe("fma", 70000)
      .pipe("alu", 3)
      .constant("op_ext", {{12, 15}}, 9)
      .field("Rd", {{16, 23}})
      .field("Rd", {{24, 31}})
      .scaled_field("imm", {{32, 39}, {40, 47}}, 4)
      .combined_field("batch_t", {{105, 109}}, "TABLES_opex_0", 1, 2)
      .operand("Rd", SassOperand("Register", "Rd").optype("w"))
      .operand("Rd", SassOperand("Register", "Other"))
      .operand("Sa", SassOperand("C", "Sa").sub("c_first", SassOperand("Integer", "Sa_bank")))
      .modifier("batch_t", SassOperand("BATCH_T", "batch_t"));
  InstructionField plain;  // no kind, no scale
  plain.set_value("Ra");
  plain.add_ranges()->set_first(48);
  plain.mutable_ranges(0)->set_second(55);
  cls.raw_field(plain);
  // Only the key is set; reading must still file a definition under it, with an empty type.
  cls.proto().add_list_operands()->set_key("Empty");
  return cls;
}

TEST(SassInstructionDefTest, NewDefinitionAndInterface) {
  std::unique_ptr<PVInstructionDefExt_SASS> created(PVInstructionDefExt_SASS::create("90", 16));
  // A borrowed pointer into the object that created owns; it must not be deleted separately.
  PVInstructionDef_SASS* def = created->get_base_ptr();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->name, "unknown");
  EXPECT_EQ(def->readable_name, "unknown");
  EXPECT_EQ(def->instruction_size, 16u);
  EXPECT_EQ(def->opcode, 0);
  EXPECT_EQ(created->params().arch, "90");
  EXPECT_FALSE(created->params().is_alternative_class);
  EXPECT_TRUE(def->map_field_attrs.empty());
  // The way back from the base pointer yields the same object, and null for a null pointer or a
  // definition of another kind.
  EXPECT_EQ(PVInstructionDefExt_SASS::get_ext_ptr(def), created.get());
  EXPECT_EQ(PVInstructionDefExt_SASS::get_ext_ptr(nullptr), nullptr);
  pv_test::KitInstructionDef other("add");
  EXPECT_EQ(PVInstructionDefExt_SASS::get_ext_ptr(&other), nullptr);

  PVInstructionFieldAttr_SASS attr;
  // Defaults of a fresh attribute; reading a message overwrites them, as the field Ra shows in the
  // next test.
  EXPECT_EQ(attr.type, "normal");
  EXPECT_EQ(attr.scale_value, 1u);
}

TEST(SassInstructionDefTest, ReadsFieldsOperandsAndModifiers) {
  PVInstructionDef_SASS def("90", 16);
  ASSERT_EQ(load(def, full_class()), PV_SUCCESS);
  EXPECT_EQ(def.name, "uldc_const__RCR");
  EXPECT_EQ(def.readable_name, "ULDC.const");
  EXPECT_EQ(def.opcode, 0x1ab9);
  EXPECT_TRUE(def.params().is_alternative_class);
  // Pipe opcodes keep their low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(def.map_pipe_opecode, (std::map<std::string, uint16_t>{{"alu", 3}, {"fma", 4464}}));

  // A constant is filed under its name, not its value; of two fields of one name the first stays.
  ASSERT_NE(field(def, "op_ext"), nullptr);
  EXPECT_EQ(field(def, "op_ext")->value, "9");
  EXPECT_EQ(field(def, "9"), nullptr);
  EXPECT_EQ(field(def, "Rd")->ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{16, 23}}));
  EXPECT_EQ(field(def, "imm")->type, "normal_with_scale");
  EXPECT_EQ(field(def, "imm")->scale_value, 4u);
  const PVInstructionFieldAttr_SASS* batch = field(def, "batch_t");
  EXPECT_EQ(batch->table_name, "TABLES_opex_0");
  EXPECT_EQ(batch->table_param_id, 1u);
  EXPECT_EQ(batch->table_entry_id, 2u);
  // The message sets neither type nor scale for Ra, so protobuf's defaults, an empty string and 0,
  // replace "normal" and 1.
  EXPECT_EQ(field(def, "Ra")->type, "");
  EXPECT_EQ(field(def, "Ra")->scale_value, 0u);

  EXPECT_EQ(operand(def.list_operands, "Rd")->optype, "w");  // the first entry of a key stays
  EXPECT_EQ(operand(def.list_operands, "Rd")->name, "Rd");
  EXPECT_EQ(operand(def.list_operands, "Sa")->c_first_operands.size(), 1u);
  const PVOperandDef_SASS* empty = operand(def.list_operands, "Empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->type, "");
  EXPECT_TRUE(empty->list_constrains.empty());
  EXPECT_EQ(operand(def.list_modifiers, "batch_t")->params().arch, "90");

  // Filled beforehand with two nulls to show that the call replaces the vector's contents instead
  // of appending.
  std::vector<PVInstructionFieldAttr_SASS*> constants{nullptr, nullptr};
  EXPECT_EQ(def.get_constant_value_fields(constants), PV_SUCCESS);
  ASSERT_EQ(constants.size(), 1u);
  EXPECT_EQ(constants[0], field(def, "op_ext"));

  // A second message changes the names and adds what is new.
  SassClass second("bra__CONV_DIV", 0x947);
  second.field("sImm", {{34, 81}}).operand("sImm", SassOperand("SImm", "sImm")).operand("Rd", SassOperand("X", "X"));
  ASSERT_EQ(load(def, second), PV_SUCCESS);
  EXPECT_EQ(def.readable_name, "BRA");
  EXPECT_EQ(def.opcode, 0x947);
  // The flag is taken from each message anew, so the alternative mark of the first class does not
  // linger.
  EXPECT_FALSE(def.params().is_alternative_class);
  EXPECT_NE(operand(def.list_operands, "sImm"), nullptr);
  EXPECT_EQ(operand(def.list_operands, "Rd")->optype, "w");
  // Rd, Sa and Empty from the first message plus sImm from the second; the second Rd is dropped.
  EXPECT_EQ(def.list_operands.size(), 4u);
}

TEST(SassInstructionDefTest, ReadableNames) {
  // A double underscore ends the readable part. Of the rest, the first piece is put in upper case
  // and later pieces follow after dots unchanged, so "hmma_1688_f16" gives "HMMA.1688.f16". A
  // trailing underscore adds no dot, while an empty first piece keeps it: "_lo" gives ".lo".
  const std::pair<const char*, const char*> cases[] = {
      {"bra__CONV_DIV", "BRA"}, {"s2r_", "S2R"},         {"uldc_const__RCR", "ULDC.const"},
      {"__RCR", ""},            {"", ""},                {"_", ""},
      {"iadd3_x_noimm", "IADD3.x.noimm"}, {"_lo", ".lo"}, {"hmma_1688_f16", "HMMA.1688.f16"},
  };
  for (const auto& [class_name, readable] : cases) {
    EXPECT_EQ(PVInstructionDef_SASS::readable_name_of(class_name), readable) << class_name;
  }
}

TEST(SassInstructionDefTest, CloneSharesNothingAndKeepsSharing) {
  auto source = std::make_unique<PVInstructionDef_SASS>("90", 16);
  ASSERT_EQ(load(*source, full_class()), PV_SUCCESS);
  // One operand definition filed under two keys and in both maps: cloned once.
  PVOperandDef* shared = source->list_operands.at("Sa");
  source->list_modifiers["Sa_alias"] = shared;
  std::unique_ptr<PVInstructionDef_SASS> copy(static_cast<PVInstructionDef_SASS*>(source->clone()));
  // Kept for its address alone; it is not dereferenced once the source is gone.
  const PVOperandDef* source_rd = source->list_operands.at("Rd");
  source->list_modifiers.erase("Sa_alias");  // the source's destructor frees each object once
  // The source goes before the copy is examined, so the checks below read only what the copy holds
  // itself.
  source.reset();

  EXPECT_EQ(copy->name, "uldc_const__RCR");
  EXPECT_EQ(copy->readable_name, "ULDC.const");
  EXPECT_EQ(copy->opcode, 0x1ab9);
  EXPECT_TRUE(copy->params().is_alternative_class);
  EXPECT_EQ(copy->params().arch, "90");
  EXPECT_EQ(copy->map_pipe_opecode.at("fma"), 4464);
  EXPECT_EQ(field(*copy, "batch_t")->table_name, "TABLES_opex_0");
  EXPECT_EQ(field(*copy, "imm")->ranges.size(), 2u);
  EXPECT_NE(copy->list_operands.at("Rd"), source_rd);
  // Two entries that shared one object in the source must share one object in the copy, not become
  // two clones.
  EXPECT_EQ(copy->list_operands.at("Sa"), copy->list_modifiers.at("Sa_alias"));
  EXPECT_EQ(operand(copy->list_operands, "Sa")->c_first_operands[0]->name, "Sa_bank");
}

TEST(SassInstructionDefTest, UnparsableMessageLeavesTheDefinitionUnchanged) {
  PVInstructionDef_SASS def("90", 16);
  // The length is right here: 0xc3 starts a two-byte character, but 0x28 is no continuation byte,
  // so the read fails on the text itself.
  std::istringstream stream(std::string("\x0a\x02\xc3\x28", 4));  // class name of invalid UTF-8
  testing::internal::CaptureStderr();
  EXPECT_EQ(def.from_proto(stream), PV_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to parse instruction metadata from proto string"),
            std::string::npos);
  EXPECT_EQ(def.name, "unknown");
}

}  // namespace
