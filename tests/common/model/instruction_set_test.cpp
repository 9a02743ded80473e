/*
 * Exercises a PVInstructionSet from lookup to finished instruction: a class is found by name, its
 * definition is asked for an empty shell, and the shell is filled from five value maps. The
 * fixture registers two definitions, and the kit instruction logs the setter calls it gets, so a
 * test can compare their order and the point where they stop. Reports on stderr are captured
 * around the calls and compared whole. An instruction handed out through the out parameter is the
 * test's to delete, even after a failed setter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/model/instruction_set.h"
#include "support/model_kit.h"

namespace {

using pv_test::KitInstruction;
using pv_test::KitInstructionDef;

// The trailing spaces count, since captured reports are compared character by character.
const std::string kWarn = "PIVANE Warn  ";

// A set of two classes: "add" (operands Ra, Rb; modifiers X, Y) and "bare", whose definition
// offers no shell.
struct BareDef : PVInstructionDef {
  BareDef() : PVInstructionDef(16) { name = "bare"; }
  PVInstructionDef* clone() const override { return nullptr; }
};

// The test framework builds a new fixture for each test, so changes to the set do not carry over.
// The set deletes the listed definitions when it is destroyed, hence no delete here.
struct InstructionSetFixture : testing::Test {
  InstructionSetFixture() {
    auto* add = new KitInstructionDef("add");
    add->add_operand_def("Ra", "Register", "r");
    add->add_operand_def("Rb", "Register", "r");
    add->add_modifier_def("X");
    add->add_modifier_def("Y");
    auto* bare = new BareDef();
    // The casts give the braced list a single element type; two different pointer types would not
    // deduce.
    for (PVInstructionDef* def : {static_cast<PVInstructionDef*>(add), static_cast<PVInstructionDef*>(bare)}) {
      set.list_instruction_defs.push_back(def);
      set.map_instruction_defs[def->name] = def;
      set.map_opcode_instruction_defs.emplace(def->opcode, def);
    }
  }
  std::string tag() const {
    char text[64];
    // The report carries the address of this very set, so the expected text can only be built at
    // run time.
    snprintf(text, sizeof(text), "[PVInstructionSet @ %p]  ", static_cast<const void*>(&set));
    return kWarn + text;
  }
  PVInstructionSet set;
};

TEST_F(InstructionSetFixture, BasePlaceholdersAndMetadata) {
  PVInstruction* out = nullptr;
  uint8_t word[16] = {};
  EXPECT_EQ(set.load_metadata_from_dir("anywhere"), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_TRUE(set.dir_metadatas.empty());
  EXPECT_EQ(set.disassemble(word, out), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(out, nullptr);
  // Readers index the metadata; a missing key reads as null.
  EXPECT_TRUE(set.arch_metadata["max_general_reg_per_thread"].is_null());
}

TEST_F(InstructionSetFixture, UnknownClassNameGivesInvalidInputAndKeepsOut) {
  // A marker that is never dereferenced. Being neither null nor a real object, it reveals a write
  // of either kind to out.
  PVInstruction* const sentinel = reinterpret_cast<PVInstruction*>(0x10);
  PVInstruction* out = sentinel;
  testing::internal::CaptureStderr();
  EXPECT_EQ(set.create_instruction("nope", {}, {}, {}, {}, {}, out), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(set.create_instruction_shell_by_instruction_name("nope", out), PV_FAILED_INVALID_INPUT);
  // Both calls give this one line, so create_instruction adds no report of its own for an unknown
  // name, unlike for a shell that fails.
  const std::string line =
      tag() + "failed to create instruction shell, instruction name invalid: instr_name: nope\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
  EXPECT_EQ(out, sentinel);
}

TEST_F(InstructionSetFixture, ShellOfANamedClass) {
  PVInstruction* out = nullptr;
  ASSERT_EQ(set.create_instruction_shell_by_instruction_name("add", out), PV_SUCCESS);
  std::unique_ptr<PVInstruction> owned(out);
  EXPECT_EQ(out->get_def()->name, "add");

  // out still points at the instruction owned above, so it is cleared for the null check below to
  // mean something.
  out = nullptr;
  EXPECT_EQ(set.create_instruction_shell_by_instruction_name("bare", out),
            PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(out, nullptr);
}

TEST_F(InstructionSetFixture, EmptyValueMapsGiveTheEmptyShell) {
  PVInstruction* out = nullptr;
  ASSERT_EQ(set.create_instruction("add", {}, {}, {}, {}, {}, out), PV_SUCCESS);
  std::unique_ptr<PVInstruction> owned(out);
  // The shell already holds an entry for each operand definition, Ra and Rb, but without a value.
  // Setters run once per map entry, so empty maps call none.
  EXPECT_EQ(out->map_operands.size(), 2u);
  EXPECT_EQ(out->map_operands.at("Ra")->has_value, 0);
  EXPECT_TRUE(static_cast<KitInstruction*>(out)->setter_log.empty());
}

TEST_F(InstructionSetFixture, ValuesAreAppliedGroupByGroupInKeyOrder) {
  PVInstruction* out = nullptr;
  // The key is operand name, sub-operand type and sub-operand name; the last two stay empty to
  // address the operand itself. Rb is given before Ra and Y before X, yet the log below is sorted,
  // because the maps are walked in key order.
  ASSERT_EQ(set.create_instruction("add", {{{"Rb", "", ""}, 2}, {{"Ra", "", ""}, 1}}, {}, {}, {},
                                   {{"Y", 4}, {"X", 3}}, out),
            PV_SUCCESS);
  std::unique_ptr<PVInstruction> owned(out);
  EXPECT_EQ(static_cast<KitInstruction*>(out)->setter_log,
            (std::vector<std::string>{"operand:Ra=1", "operand:Rb=2", "modifier:X=3",
                                      "modifier:Y=4"}));
  EXPECT_EQ(out->map_operands.at("Rb")->value.u64, 2u);
  EXPECT_EQ(out->map_modifiers.at("Y")->value.u64, 4u);
}

TEST_F(InstructionSetFixture, ShellFailureIsReportedWithItsCode) {
  PVInstruction* out = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(set.create_instruction("bare", {}, {}, {}, {}, {}, out), PV_FAILED_NOT_IMPLEMENTED);
  // Two reports are expected: the checked call gives the bare number without the set's tag, then
  // the set names the class and spells the error out.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            kWarn + "failed to call instruction_def->create_instruction_shell(instr_instance): "
                    "retval(8)\n" +
                tag() + "failed to create instruction shell: instr_name(bare), error(not implemented)\n");
}

// The first failing setter stops the building: its checked-call line and own warning are
// written, the values before it are set, and nothing after it is tried.
TEST_F(InstructionSetFixture, FirstFailingSetterEndsTheBuilding) {
  struct Case {
    const char* what;
    PVInstructionSet::map_subop_unsigned_t subop_unsigned;
    PVInstructionSet::map_subop_signed_t subop_signed;
    PVInstructionSet::map_constrain_unsigned_t constrain_unsigned;
    PVInstructionSet::map_constrain_signed_t constrain_signed;
    PVInstructionSet::map_modifier_t modifiers;
    // Follows the warning prefix; '@' marks where the set's tag goes.
    std::string expected;
    // Includes the failing call, as the kit logs a setter before refusing the value.
    std::vector<std::string> log;
  };
  // The groups run in the order of the fields above. In the signed sub-operand case Ra=1 is set
  // first, Rz=-2 is logged and refused because the class has no Rz, and modifier X is never tried.
  // The modifier case shows the same within one group: X=3 succeeds, then Zz=4 fails.
  const Case cases[] = {
      {"unsigned sub-operand",
       {{{"Ra", "c_first", "Sa_bank"}, 7}},
       {{{"Rb", "", ""}, -1}},
       {},
       {},
       {},
       "failed to call instr_instance->set_operand_unsigned( std::get<0>(subop_info), "
       "std::get<1>(subop_info), std::get<2>(subop_info), value ): retval(5)\n" +
           std::string("@failed to set unsigned suboperand value: instr_name(add), opname(Ra), "
                       "subop_type(c_first), subop_name(Sa_bank), value(7), error(resource not "
                       "exist)\n"),
       {"operand:Ra=7"}},
      {"signed sub-operand",
       {{{"Ra", "", ""}, 1}},
       {{{"Rz", "", ""}, -2}},
       {},
       {},
       {{"X", 1}},
       "failed to call instr_instance->set_operand_signed( std::get<0>(subop_info), "
       "std::get<1>(subop_info), std::get<2>(subop_info), value ): retval(5)\n" +
           std::string("@failed to set signed suboperand value: instr_name(add), opname(Rz), "
                       "subop_type(), subop_name(), value(-2), error(resource not exist)\n"),
       {"operand:Ra=1", "operand:Rz=-2"}},
      {"unsigned constraint",
       {},
       {},
       {{{"Opcode", "", "", "sz"}, 2}},
       {{{"Opcode", "", "", "sz"}, -2}},
       {},
       "failed to call instr_instance->set_constrain_unsigned( std::get<0>(constrain_info), "
       "std::get<1>(constrain_info), std::get<2>(constrain_info), std::get<3>(constrain_info), "
       "value ): retval(5)\n" +
           std::string("@failed to set unsigned constrain value: instr_name(add), opname(Opcode), "
                       "subop_type(), subop_name(), constrain(sz), value(2), error(resource not "
                       "exist)\n"),
       {"constrain:Opcode.sz=2"}},
      {"signed constraint",
       {},
       {},
       {},
       {{{"Ra", "", "", "reuse_src_a"}, -1}},
       {{"X", 1}},
       "failed to call instr_instance->set_constrain_signed( std::get<0>(constrain_info), "
       "std::get<1>(constrain_info), std::get<2>(constrain_info), std::get<3>(constrain_info), "
       "value ): retval(5)\n" +
           std::string("@failed to set signed constrain value: instr_name(add), opname(Ra), "
                       "subop_type(), subop_name(), constrain(reuse_src_a), value(-1), "
                       "error(resource not exist)\n"),
       {"constrain:Ra.reuse_src_a=-1"}},
      {"modifier",
       {{{"Ra", "", ""}, 1}},
       {{{"Rb", "", ""}, -1}},
       {},
       {},
       {{"X", 3}, {"Zz", 4}},
       "failed to call instr_instance->set_modifier(mfname, value): retval(5)\n" +
           std::string("@failed to set modifier value: instr_name(add), modifier(Zz), value(4), "
                       "error(resource not exist)\n"),
       {"operand:Ra=1", "operand:Rb=-1", "modifier:X=3", "modifier:Zz=4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PVInstruction* out = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(set.create_instruction("add", c.subop_unsigned, c.subop_signed, c.constrain_unsigned,
                                     c.constrain_signed, c.modifiers, out),
              PV_FAILED_NOT_EXIST);
    std::string expected = kWarn + c.expected;
    // The tag contains an '@' itself, so the placeholder is found and replaced exactly once.
    expected.replace(expected.find('@'), 1, tag());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    ASSERT_NE(out, nullptr);  // the partly valued instruction belongs to the caller
    std::unique_ptr<PVInstruction> owned(out);
    EXPECT_EQ(static_cast<KitInstruction*>(out)->setter_log, c.log);
  }
}

TEST(InstructionSetTest, DestroyedThroughTheBaseReleasesEveryDefinition) {
  struct DerivedSet : PVInstructionSet {
    // 64 characters normally exceed a string's inline buffer, so the member owns heap memory that
    // would leak if the derived destructor were skipped.
    std::string extra = std::string(64, 'x');
  };
  std::unique_ptr<PVInstructionSet> set = std::make_unique<DerivedSet>();
  set->list_instruction_defs.push_back(new KitInstructionDef("a"));
  // A null entry must not upset the release of the others.
  set->list_instruction_defs.push_back(nullptr);
  set.reset();  // the leak checker sees a missed definition or the derived member
}

}  // namespace
