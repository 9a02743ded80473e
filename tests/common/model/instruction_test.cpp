/*
 * Pins down what the base classes of definitions, operands and instructions do by themselves:
 * default values, placeholder methods that report or throw, and above all copying and ownership.
 * The bare types below add almost nothing to the bases, while the kit types supply working
 * overrides where a test needs them. An instruction owns the operands in its operand and modifier
 * maps, whereas its register sets only point at those operands, so a copy must have its sets
 * rebuilt to point at its own. Double deletes and leaks show up through the sanitizers, not
 * through expectations.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "common/base/exception.h"
#include "common/model/field_attr.h"
#include "common/model/instruction.h"
#include "common/model/instruction_def.h"
#include "common/model/operand.h"
#include "support/model_kit.h"

namespace {

using pv_test::KitInstruction;
using pv_test::KitInstructionDef;
using pv_test::KitOperand;

// Only what the base gives.
struct BareDef : PVInstructionDef {
  using PVInstructionDef::PVInstructionDef;
  PVInstructionDef* clone() const override { return nullptr; }
};
struct BareOperandDef : PVOperandDef {
  PVOperandDef* clone() const override { return new BareOperandDef(*this); }
};

TEST(InstructionDefTest, BaseDefaultsAndPlaceholders) {
  BareDef def(16);
  EXPECT_EQ(def.name, "unknown");
  EXPECT_EQ(def.readable_name, "unknown");
  EXPECT_EQ(def.instruction_size, 16u);
  EXPECT_EQ(def.opcode, 0u);
  EXPECT_TRUE(def.map_pipe_opecode.empty() && def.map_field_attrs.empty() &&
              def.list_operands.empty() && def.list_modifiers.empty() && def.list_bytes.empty());

  PVInstructionFieldAttr* attr = nullptr;
  EXPECT_EQ(def.get_field_attr_by_value_str("Ra", attr), PV_FAILED_NOT_EXIST);
  EXPECT_EQ(attr, nullptr);

  // A non-null marker, never dereferenced: both placeholders below must return without writing to
  // it.
  PVInstruction* out = reinterpret_cast<PVInstruction*>(0x10);
  uint8_t word[16] = {};
  EXPECT_EQ(def.disassemble(word, out), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(def.create_instruction_shell(out), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(out, reinterpret_cast<PVInstruction*>(0x10));
  std::istringstream stream("x");
  EXPECT_EQ(def.from_proto(stream), PV_FAILED_NOT_IMPLEMENTED);

  BareOperandDef operand_def;
  EXPECT_TRUE(operand_def.type.empty() && operand_def.name.empty() && operand_def.optype.empty());
  EXPECT_FALSE(operand_def.is_imm || operand_def.is_imm_signed);
  EXPECT_EQ(operand_def.imm_bitlen, 0u);
  EXPECT_EQ(operand_def.from_proto(stream), PV_FAILED_NOT_IMPLEMENTED);
}

TEST(InstructionDefTest, FieldAttributesAreFoundByTheirKeyAndOwnedByTheDefinition) {
  // Held by pointer so that the test can destroy the definition at a chosen point, with the shared
  // entries in place.
  auto def = std::make_unique<BareDef>(16);
  auto* attr = new PVInstructionFieldAttr();
  attr->ranges = {{0, 11}, {91, 91}};
  attr->value = "Ra";
  def->map_field_attrs["Ra"] = attr;
  def->map_field_attrs["Ra_alias"] = attr;  // one object under two keys is deleted once

  PVInstructionFieldAttr* found = nullptr;
  ASSERT_EQ(def->get_field_attr_by_value_str("Ra", found), PV_SUCCESS);
  EXPECT_EQ(found, attr);
  // The lookup is case-sensitive: the key is "Ra", so "ra" is not found.
  EXPECT_EQ(def->get_field_attr_by_value_str("ra", found), PV_FAILED_NOT_EXIST);

  // The clone belongs to the caller and is not filed in the definition, so it outlives the reset
  // below without being deleted twice.
  std::unique_ptr<PVInstructionFieldAttr> copy(attr->clone());
  EXPECT_NE(copy.get(), attr);
  EXPECT_EQ(copy->ranges, attr->ranges);
  EXPECT_EQ(copy->value, "Ra");

  // An operand definition filed as an operand and as a modifier is deleted once as well.
  auto* shared = new BareOperandDef();
  def->list_operands["Pg"] = shared;
  def->list_modifiers["Pg"] = shared;
  // Null entries are allowed and must be skipped on release.
  def->list_modifiers["null"] = nullptr;
  def.reset();  // the sanitizers catch a double delete or a leak
}

TEST(OperandTest, BaseDefaultsAndPlaceholders) {
  BareOperandDef def;
  // The operand only refers to its definition; def lives on the stack and must not be deleted by
  // it.
  PVOperand operand(&def);
  EXPECT_TRUE(operand.name.empty());
  EXPECT_EQ(operand.is_signed, 0);
  EXPECT_EQ(operand.has_value, 0);
  EXPECT_EQ(operand.value.u64, 0u);
  EXPECT_EQ(operand.get_def(), &def);
  EXPECT_EQ(PVOperand(nullptr).get_def(), nullptr);

  // A plain try block lets the message be checked too. FAIL() is reached only if str() returns
  // normally.
  try {
    operand.str(true);
    FAIL() << "str() of the base must throw";
  } catch (const PVException& e) {
    EXPECT_STREQ(e.what(), "unimplemented method");
  }
}

TEST(OperandTest, BaseSerializeReportsAndReturnsNothing) {
  PVOperand operand(nullptr);
  testing::internal::CaptureStderr();
  const nlohmann::json out = operand.serialize();
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.is_null());
  EXPECT_NE(report.find("PIVANE Error"), std::string::npos) << report;
  // The address differs from run to run, so the report is checked in parts instead of as a whole.
  EXPECT_NE(report.find("[PVOperand @ 0x"), std::string::npos) << report;
  EXPECT_NE(report.find("]  not implemented\n"), std::string::npos) << report;
}

TEST(InstructionTest, BasePlaceholdersReturnNotImplementedAndChangeNothing) {
  KitInstructionDef def("add");
  // A plain PVInstruction, not the kit's subclass, so the calls below reach the base versions.
  PVInstruction instruction(&def);
  EXPECT_EQ(instruction.get_def(), &def);
  EXPECT_TRUE(instruction.map_operands.empty() && instruction.map_modifiers.empty() &&
              instruction.bytes.empty() && instruction.map_register_operands.empty() &&
              instruction.map_register_set_IN.empty() && instruction.map_register_set_OUT.empty());
  // Starts non-empty so that clearing, resizing or overwriting by encode would be noticed.
  std::vector<uint8_t> word{1, 2};
  EXPECT_EQ(instruction.encode(word), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(word, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(instruction.set_operand_unsigned("Ra", "", "", 1), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(instruction.set_operand_signed("Ra", "", "", -1), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(instruction.set_constrain_unsigned("Ra", "", "", "sz", 1), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(instruction.set_constrain_signed("Ra", "", "", "sz", -1), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(instruction.set_modifier("X", 1), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_TRUE(instruction.map_operands.empty() && instruction.map_modifiers.empty());
  EXPECT_THROW(instruction.str(true, true), PVException);
}

TEST(InstructionTest, BaseSerializeReportsAndReturnsNothing) {
  // No definition is given, so the report must come out without reading one.
  PVInstruction instruction(nullptr);
  testing::internal::CaptureStderr();
  const nlohmann::json out = instruction.serialize();
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.is_null());
  EXPECT_NE(report.find("PIVANE Error"), std::string::npos) << report;
  EXPECT_NE(report.find("[PVInstruction @ 0x"), std::string::npos) << report;
  EXPECT_NE(report.find("]  not implemented\n"), std::string::npos) << report;
}

TEST(InstructionTest, BaseCloneOperandMakesAPlainCopy) {
  KitInstructionDef def("add");
  auto* ra_def = def.add_operand_def("Ra", "Register", "r");
  PVInstruction instruction(&def);
  EXPECT_EQ(instruction.__clone_operand(nullptr), nullptr);

  KitOperand source(ra_def);
  source.name = "Ra";
  source.is_signed = 1;
  source.has_value = 1;
  source.value.s64 = -3;
  std::unique_ptr<PVOperand> copy(instruction.__clone_operand(&source));
  // typeid on the dereferenced pointer gives the dynamic type. The source is a KitOperand, but the
  // base copies only the PVOperand part; a subclass that needs its own operand type kept must
  // override this method.
  EXPECT_EQ(typeid(*copy), typeid(PVOperand));
  EXPECT_EQ(copy->name, "Ra");
  EXPECT_EQ(copy->is_signed, 1);
  EXPECT_EQ(copy->has_value, 1);
  EXPECT_EQ(copy->value.s64, -3);
  // The definition is shared with the source, not duplicated.
  EXPECT_EQ(copy->get_def(), ra_def);
}

// An instruction with operands Ra, Rb (general registers), Pg, and modifier X.
struct AssignFixture : testing::Test {
  AssignFixture() : def("add") {
    ra = def.add_operand_def("Ra", "Register", "r");
    rb = def.add_operand_def("Rb", "Register", "w");
    pg = def.add_operand_def("Pg", "Predicate", "r");
    def.add_modifier_def("X");
    source = std::make_unique<KitInstruction>(&def);
    // Files the operand by name in the operand map and also in the register set of the given kind,
    // which the copy tests rely on.
    source->add_operand(ra, 1, "general");
    source->add_operand(rb, 2, "general");
    source->add_operand(pg, 7, "predicate");
    auto* x = new KitOperand(def.list_modifiers["X"]);
    x->name = "X";
    x->value.u64 = 9;
    // From here the instruction owns x.
    source->map_modifiers["X"] = x;
    source->bytes = {0xde, 0xad};
    source->map_register_set_IN["general"] = {1};
    source->map_register_set_OUT["general"] = {2};
  }
  // Declared before source, so it is destroyed after the instruction that points at it.
  KitInstructionDef def;
  // Borrowed from def, which releases them.
  pv_test::KitOperandDef *ra, *rb, *pg;
  std::unique_ptr<KitInstruction> source;
};

TEST_F(AssignFixture, CopyOwnsItsOwnOperandsAndItsSetsPointIntoTheCopy) {
  std::unique_ptr<KitInstruction> copy(source->clone());
  ASSERT_EQ(copy->map_operands.size(), 3u);
  for (auto& [name, operand] : source->map_operands) {
    PVOperand* mine = copy->map_operands.at(name);
    EXPECT_NE(mine, operand) << name;
    EXPECT_EQ(typeid(*mine), typeid(KitOperand)) << name;
    EXPECT_EQ(mine->name, operand->name);
    EXPECT_EQ(mine->value.u64, operand->value.u64);
    EXPECT_EQ(mine->has_value, operand->has_value);
    EXPECT_EQ(mine->get_def(), operand->get_def());
  }
  EXPECT_NE(copy->map_modifiers.at("X"), source->map_modifiers.at("X"));
  EXPECT_EQ(copy->map_modifiers.at("X")->value.u64, 9u);
  // Compared with the copy's own operands: sets that still held the source's pointers would dangle
  // once the source is reset below.
  EXPECT_EQ(copy->map_register_operands.at("general"),
            (PVInstruction::register_operands_t{copy->map_operands.at("Ra"), copy->map_operands.at("Rb")}));
  EXPECT_EQ(copy->map_register_operands.at("predicate"),
            (PVInstruction::register_operands_t{copy->map_operands.at("Pg")}));
  EXPECT_EQ(copy->bytes, source->bytes);
  EXPECT_EQ(copy->map_register_set_IN, source->map_register_set_IN);
  EXPECT_EQ(copy->map_register_set_OUT, source->map_register_set_OUT);
  EXPECT_EQ(copy->get_def(), &def);

  copy->map_operands.at("Ra")->value.u64 = 42;
  EXPECT_EQ(source->map_operands.at("Ra")->value.u64, 1u);
  source.reset();  // the copy stays usable
  // Operands print in name order, with the 42 written above in place of the source's 1.
  EXPECT_EQ(copy->str(true, true), "add Pg=7 Ra=42 Rb=2");
}

TEST_F(AssignFixture, AssignmentReplacesOperandsAndSelfAssignmentKeepsThem) {
  KitInstructionDef other_def("mov");
  KitInstruction target(&other_def);
  target.add_operand(other_def.add_operand_def("Rd", "Register", "w"), 5, "general");
  // Creates an empty set under a kind the source lacks. Assignment must replace the map, not merge
  // into it.
  target.map_register_operands["uniform_general"];
  target = *source;  // the old Rd is released (the leak checker would see it otherwise)
  EXPECT_EQ(target.get_def(), &def);
  EXPECT_EQ(target.map_operands.count("Rd"), 0u);
  EXPECT_EQ(target.map_register_operands.count("uniform_general"), 0u);

  PVOperand* ra_before = target.map_operands.at("Ra");
  PVInstruction& same = target;
  // Calls the base's assignment with the same object on both sides. Releasing the old operands
  // before copying would destroy the very ones to be copied, so the operand pointer must stay the
  // same.
  static_cast<PVInstruction&>(target) = same;
  EXPECT_EQ(target.map_operands.at("Ra"), ra_before);
  EXPECT_EQ(target.map_operands.size(), 3u);
}

TEST_F(AssignFixture, RegisterOperandOutsideTheOperandMapIsNotCopiedAsNull) {
  KitOperand stray(ra);
  // stray is in the register set but not in the operand map, so it has no counterpart in the copy.
  // The source set holds three operands, Ra, Rb and stray; the copy must end up with two, not with
  // a null third.
  source->map_register_operands["general"].insert(&stray);
  // A null operand is carried over as a null entry under its name instead of being cloned.
  source->map_operands["Null"] = nullptr;
  KitInstruction copy(&def);
  copy = *source;
  EXPECT_EQ(copy.map_register_operands.at("general").size(), 2u);
  EXPECT_EQ(copy.map_register_operands.at("general").count(nullptr), 0u);
  EXPECT_EQ(copy.map_operands.at("Null"), nullptr);
  // source lives in the fixture and outlasts the local stray, so the pointer is taken out before
  // it dangles.
  source->map_register_operands["general"].erase(&stray);
}

}  // namespace
