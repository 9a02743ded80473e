/*
 * Checks what a decoded PTX instruction lets its host do: change operands, render text, clone, and
 * pass through the extension interfaces. The fixture loads three table rows into a fresh
 * instruction set, and the tests either decode a statement against them or take a definition by
 * its position. Instructions, operands and definitions come back as raw pointers that the tests
 * put into unique_ptr, so several checks on ownership are made by the destructors at the end of a
 * test, not by an assertion.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "ptx/ptx_test_util.h"

namespace {

using nlohmann::json;
using pv_test::entry;

class InstructionTest : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may rely on the rows
  // being loaded. The row order matters: def(0) is expected to be ADD and def(1) LD, so new rows
  // belong at the end.
  void SetUp() override {
    ASSERT_EQ(pv_test::load_forms(set, json::array({
                                          entry("ADD", "add.s32 \t$dst, $a, $b;", {{"a", "B32"}, {"b", "B32"}}, {{"dst", "B32"}}),
                                          entry("LD", "ld.global.u32 \t$dst, [$addr];", {{"addr", "ADDR"}}, {{"dst", "B32"}}),
                                          entry("PFX", "st.u32 \t[${addr}], $a, $ab;",
                                                {{"addr", "B64"}, {"a", "B32"}, {"ab", "B32"}}),
                                      })),
              PV_SUCCESS);
  }
  PVInstructionDef_PTX* def(size_t i) { return dynamic_cast<PVInstructionDef_PTX*>(set.list_instruction_defs[i]); }
  // GoogleTest builds a new fixture object for each test, so changes to the set don't carry over.
  // The set also outlives the locals of a test body, whose instructions keep pointers to
  // definitions.
  PVInstructionSet_PTX set{"8.5", 0};
};

TEST_F(InstructionTest, SettersChangeValueAndTextAndRenderWholeNames) {
  auto instruction = pv_test::decode(set, "st.u32 [%rd1], %r2, %r3;");
  ASSERT_NE(instruction, nullptr);
  // "$a" is not a prefix match of "$ab", and "${addr}" is a placeholder too.
  EXPECT_EQ(instruction->str(false, false), "st.u32 \t[%rd1], %r2, %r3;");

  // The operand was decoded as register %r2; setting a number replaces that register in the
  // rendered text as well as filling value.s64.
  EXPECT_EQ(instruction->set_operand_signed("a", "", "", -5), PV_SUCCESS);
  // The largest unsigned value shows which setter was used: it must print as 18446744073709551615,
  // whereas a signed rendering would give -1.
  EXPECT_EQ(instruction->set_operand_unsigned("ab", "x", "y", UINT64_MAX), PV_SUCCESS);
  EXPECT_EQ(pv_test::operand(*instruction, "a")->value.s64, -5);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(instruction->encode(bytes), PV_SUCCESS);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "st.u32 \t[%rd1], -5, 18446744073709551615;");

  // Taken before the calls that must fail, so that the last check can prove that a refused setter
  // leaves the text alone.
  std::string before = instruction->str(false, false);
  EXPECT_EQ(instruction->set_operand_signed("nope", "", "", 1), PV_FAILED_NOT_EXIST);
  EXPECT_EQ(instruction->set_modifier("a", 1), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(instruction->set_constrain_unsigned("a", "", "", "c", 1), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(instruction->set_constrain_signed("a", "", "", "c", 1), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(instruction->str(true, true), before);
}

TEST_F(InstructionTest, ClonesOwnTheirOperandsAndSubOperands) {
  auto source = pv_test::decode(set, "@!%p3 ld.global.u32 %r1, [%rd2+8];");
  ASSERT_NE(source, nullptr);
  // clone() hands back a raw pointer that the caller must delete.
  std::unique_ptr<PVInstruction_PTX> copy(source->clone());
  EXPECT_EQ(copy->get_def(), source->get_def());
  EXPECT_EQ(copy->params()->opcode_text, "ld.global.u32");
  EXPECT_TRUE(copy->params()->predicate_negated);
  // The tab comes from the template, since the decoded statement had only a space there. The guard
  // is not in the LD template, so it is rendered in front of it.
  EXPECT_EQ(copy->str(false, false), "@!%p3 ld.global.u32 \t%r1, [%rd2+8];");

  const PVOperand_PTX* address = pv_test::operand(*source, "addr");
  const PVOperand_PTX* address_copy = pv_test::operand(*copy, "addr");
  // Fatal, because the next lines read through both pointers and mean nothing if the two
  // instructions share one operand.
  ASSERT_NE(address_copy, address);
  ASSERT_EQ(address_copy->list_addr_operands.size(), 1u);
  EXPECT_NE(address_copy->list_addr_operands[0], address->list_addr_operands[0]);
  EXPECT_EQ(address_copy->list_addr_operands[0]->name, "%rd2");
  // [%rd2+8] is split in two: the base register becomes a sub-operand and the offset 8 is kept in
  // the address operand's own value.
  EXPECT_EQ(address_copy->value.u64, 8u);

  // Writes to the copy and then reads the source: shared operand objects would show up here as a
  // changed %r1.
  ASSERT_EQ(copy->set_operand_unsigned("dst", "", "", 7), PV_SUCCESS);
  EXPECT_EQ(pv_test::operand(*source, "dst")->name, "%r1");

  // A null sub-operand stays null through copies and the interface.
  auto* holder = const_cast<PVOperand_PTX*>(address_copy);
  // The operand belongs to copy, so the added entry affects neither source nor its address
  // operand. The clone has to be taken after this line to contain the null.
  holder->list_addr_operands.push_back(nullptr);
  std::unique_ptr<PVOperand_PTX> operand_copy(holder->clone());
  ASSERT_EQ(operand_copy->list_addr_operands.size(), 2u);
  EXPECT_EQ(operand_copy->list_addr_operands[1], nullptr);
  std::vector<PVOperandExt_PTX*> subs = operand_copy->get_addr_operands();
  // The null entry keeps its place in the interface list, so index i there and in
  // list_addr_operands mean the same sub-operand. Callers must therefore test each entry for null.
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0]->get_base_ptr(), operand_copy->list_addr_operands[0]);
  EXPECT_EQ(subs[1], nullptr);
  EXPECT_TRUE(pv_test::operand(*source, "dst")->get_addr_operands().empty());
  EXPECT_EQ(operand_copy->str(true), "PVOperand_PTX");
}

// An instruction frees each operand object once, whether the host filed one under two names or
// filed more than a statement holds (the sanitizers see a double free or a leak).
TEST_F(InstructionTest, FreesEachOperandObjectOnce) {
  auto aliased = pv_test::decode(set, "add.s32 %r1, %r2, %r3;");
  ASSERT_NE(aliased, nullptr);
  // The same pointer now sits in both maps. There is no assertion on it, as the check is the
  // destructor run when aliased leaves scope.
  aliased->map_modifiers["alias"] = aliased->map_operands.at("a");

  auto crowded = pv_test::decode(set, "add.s32 %r1, %r2, %r3;");
  ASSERT_NE(crowded, nullptr);
  // The keys m0 to m19 are distinct, so all twenty objects are held by the map and passed to the
  // instruction to free. They have no definition, and the template names none of them, so the
  // rendering stays the same.
  for (int i = 0; i < 20; ++i) crowded->map_modifiers["m" + std::to_string(i)] = new PVOperand_PTX(nullptr);
  EXPECT_EQ(crowded->str(true, true), "add.s32 \t%r1, %r2, %r3;");
}

TEST_F(InstructionTest, ShellsAndExtensionInterfaces) {
  PVInstruction* first = nullptr;
  PVInstruction* second = nullptr;
  ASSERT_EQ(def(0)->create_instruction_shell(first), PV_SUCCESS);
  ASSERT_EQ(def(0)->create_instruction_shell(second), PV_SUCCESS);
  std::unique_ptr<PVInstruction> first_owner(first), second_owner(second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->get_def(), def(0));
  // An empty instruction renders as its template.
  EXPECT_EQ(first->str(false, false), "add.s32 \t$dst, $a, $b;");

  PVInstructionExt_PTX* created = PVInstructionExt_PTX::create(def(1));
  std::unique_ptr<PVInstructionExt_PTX> created_owner(created);
  EXPECT_EQ(PVInstructionExt_PTX::get_ext_ptr(created->get_base_ptr()), created);
  EXPECT_EQ(created->get_base_ptr()->get_def(), def(1));
  EXPECT_EQ(created->params()->opcode_text, "");
  EXPECT_EQ(PVInstructionExt_PTX::get_ext_ptr(nullptr), nullptr);
  // Without a definition there is no template to fall back on, so the text is empty, unlike the
  // shell above, which shows its placeholders.
  std::unique_ptr<PVInstructionExt_PTX> orphan(PVInstructionExt_PTX::create(nullptr));
  EXPECT_EQ(orphan->get_base_ptr()->get_def(), nullptr);
  EXPECT_EQ(orphan->get_base_ptr()->str(false, false), "");

  EXPECT_EQ(PVInstructionDefExt_PTX::get_ext_ptr(def(0)), static_cast<PVInstructionDefExt_PTX*>(def(0)));
  EXPECT_EQ(PVInstructionDefExt_PTX::get_ext_ptr(nullptr), nullptr);
  std::unique_ptr<PVInstructionDefExt_PTX> new_def(PVInstructionDefExt_PTX::create("9.0", 4));
  EXPECT_EQ(new_def->params()->version, "9.0");
  EXPECT_EQ(new_def->get_base_ptr()->instruction_size, 4u);

  // Declared before the operand that points to it, so it is destroyed after that operand.
  std::unique_ptr<PVOperandDefExt_PTX> operand_def(PVOperandDefExt_PTX::create("9.0"));
  std::unique_ptr<PVOperandExt_PTX> operand(PVOperandExt_PTX::create(operand_def.get()));
  EXPECT_EQ(operand->get_base_ptr()->get_def(), operand_def->get_base_ptr());
  std::unique_ptr<PVOperandExt_PTX> bare(PVOperandExt_PTX::create(nullptr));
  EXPECT_EQ(bare->get_base_ptr()->get_def(), nullptr);
  EXPECT_EQ(PVOperandExt_PTX::get_ext_ptr(nullptr), nullptr);
  EXPECT_EQ(PVOperandDefExt_PTX::get_ext_ptr(nullptr), nullptr);

  std::istringstream stream("x");
  EXPECT_EQ(def(0)->from_proto(stream), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(operand_def->get_base_ptr()->from_proto(stream), PV_FAILED_NOT_IMPLEMENTED);
  PVInstruction* untouched = nullptr;
  // Success alone does not mean that an instruction was made: this call returns PV_SUCCESS and
  // leaves the output pointer null, so a caller has to look at both.
  EXPECT_EQ(def(0)->disassemble(reinterpret_cast<const uint8_t*>("add.s32 %r1, %r2, %r3;"), untouched), PV_SUCCESS);
  EXPECT_EQ(untouched, nullptr);
}

TEST_F(InstructionTest, DefinitionClonesKeepSharingAndDropMatchers) {
  PVInstructionDef_PTX* source = def(1);
  std::unique_ptr<PVInstructionDef> copy_base(source->clone());
  auto* copy = dynamic_cast<PVInstructionDef_PTX*>(copy_base.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->asm_template, source->asm_template);
  // The mnemonic is the part of the opcode before the first dot: "ld" out of "ld.global.u32".
  EXPECT_EQ(copy->mnemonic, "ld");
  EXPECT_EQ(copy->name, "LD");
  EXPECT_TRUE(copy->list_operand_matchers.empty());
  EXPECT_TRUE(copy->list_opcode_matchers.empty());
  EXPECT_EQ(copy->params()->version, "8.5");
  // The loop below walks the source map only, so an extra entry in the copy would go unnoticed
  // without this size check.
  ASSERT_EQ(copy->map_var_to_operand_def.size(), source->map_var_to_operand_def.size());
  for (const auto& [key, operand_def] : source->map_var_to_operand_def) {
    PVOperandDef* copied = copy->map_var_to_operand_def.at(key);
    EXPECT_NE(copied, operand_def);
    EXPECT_EQ(copied->type, operand_def->type);
    EXPECT_EQ(copy->list_operands.at(key), copied);  // one copy shared by both maps
    auto* ptx = dynamic_cast<PVOperandDef_PTX*>(copied);
    ASSERT_NE(ptx, nullptr);
    EXPECT_EQ(ptx->params()->version, "8.5");
  }
}

}  // namespace
