/*
 * Checks how an operand definition is filled from a serialized operand message, and how it is
 * copied and reached through its extension interface. Test operands are built as trees, serialized
 * by load() and read back by from_proto, after which the tests walk the child lists of the result.
 * Loading adds to a definition instead of resetting it, so the tests use a fresh one unless
 * merging is the point. Children are held by pointer, which is why cloning, pointer identity and
 * the arch of nested operands get checks of their own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "fenn/cuda_impl/assemble/sass/sass_operand_def.h"
#include "operand.pb.h"
#include "support/model_kit.h"
#include "support/sass_desc_builder.h"

namespace {

using pv_test::SassOperand;

// Passes the operand through its serialized bytes, so a test covers the parse as well as the copy
// into the model. The definition is not cleared first: a second call on the same one merges.
pv_retval_t load(PVOperandDef_SASS& def, const SassOperand& operand) {
  std::istringstream stream(operand.proto().SerializeAsString());
  return def.from_proto(stream);
}

// A constant-bank operand: two first-bracket and one second-bracket sub-operands, the second
// bracket holding a sub-operand of its own; two constraints of one name.
SassOperand constant_bank_operand() {
  // The tests depend on the exact shape: Ra_offset sits two levels below the root, and both root
  // constraints are named "sz", so a reader that keyed constraints by name would lose one. The
  // four flags are read back as negation and attr_1 set and broadcast clear.
  return SassOperand("C", "Sa")
      .optype("r")
      .flags(true, false, true, false)
      .constrain("SZ_U8_S8(U8)", "sz")
      .constrain("/ONLYC", "sz")
      .sub("c_first", SassOperand("Integer", "Sa_bank").imm(5))
      .sub("c_first", SassOperand("Integer", "Sa_bank_hi"))
      .sub("c_second", SassOperand("Register", "Ra")
                           .size_control("sz")
                           .constrain("ONLY64", "w64")
                           .sub("mem", SassOperand("SImm", "Ra_offset").imm(17, true)));
}

// Checks that the arch given to the root's constructor has reached the nested operands too. It
// walks all_lists, so a sub-operand list missing from that table would be skipped without a
// failure.
void expect_arch_everywhere(const PVOperandDef_SASS* def, const std::string& arch) {
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->params().arch, arch) << def->name;
  for (auto member : PVOperandDef_SASS::all_lists) {
    for (const PVOperandDef_SASS* child : def->*member) expect_arch_everywhere(child, arch);
  }
}

TEST(SassOperandDefTest, ReadsTheWholeTree) {
  PVOperandDef_SASS def("90a");
  ASSERT_EQ(load(def, constant_bank_operand()), PV_SUCCESS);
  EXPECT_EQ(def.type, "C");
  EXPECT_EQ(def.name, "Sa");
  EXPECT_EQ(def.optype, "r");
  EXPECT_TRUE(def.params().negation);
  EXPECT_TRUE(def.params().attr_1);
  EXPECT_FALSE(def.params().broadcast);
  ASSERT_EQ(def.list_constrains.size(), 2u);
  EXPECT_EQ(def.list_constrains[0]->type, "SZ_U8_S8(U8)");
  // Both constraints survive under their shared name, in message order.
  EXPECT_EQ(def.list_constrains[1]->type, "/ONLYC");
  EXPECT_EQ(def.list_constrains[1]->name, "sz");
  ASSERT_EQ(def.c_first_operands.size(), 2u);
  EXPECT_EQ(def.c_first_operands[0]->name, "Sa_bank");
  EXPECT_EQ(def.c_first_operands[1]->name, "Sa_bank_hi");
  EXPECT_TRUE(def.c_first_operands[0]->is_imm);
  EXPECT_EQ(def.c_first_operands[0]->imm_bitlen, 5u);
  ASSERT_EQ(def.c_second_operands.size(), 1u);
  const PVOperandDef_SASS* ra = def.c_second_operands[0];
  EXPECT_EQ(ra->size_control_modifier_name, "sz");
  ASSERT_EQ(ra->mem_operands.size(), 1u);
  EXPECT_TRUE(ra->mem_operands[0]->is_imm_signed);
  EXPECT_EQ(ra->mem_operands[0]->imm_bitlen, 17u);
  expect_arch_everywhere(&def, "90a");

  // The interface's getters mirror the lists.
  auto c_first = def.get_c_first_operands();
  ASSERT_EQ(c_first.size(), 2u);
  // Comparing base pointers shows that the getter hands out the operand held in the list itself,
  // not a copy of it.
  EXPECT_EQ(c_first[1]->get_base_ptr(), def.c_first_operands[1]);
  EXPECT_EQ(def.get_constrains().size(), 2u);
  EXPECT_TRUE(def.get_umma_operands().empty());
  EXPECT_TRUE(def.get_ttu_addr_operands().empty());

  // A second message replaces the scalars and appends to every list.
  ASSERT_EQ(load(def, constant_bank_operand()), PV_SUCCESS);
  EXPECT_EQ(def.name, "Sa");
  // Two sub-operands from the first load plus two from the second make 4, while the name above is
  // replaced and not extended.
  EXPECT_EQ(def.c_first_operands.size(), 4u);
  EXPECT_EQ(def.list_constrains.size(), 4u);
}

TEST(SassOperandDefTest, EverySubOperandListIsReadIntoItsOwnList) {
  // Pairs the builder's name for a list with the model member expected to receive it. A new
  // sub-operand list needs a row here to be covered.
  const std::pair<const char*, PVOperandDef_SASS::list_member_t> kinds[] = {
      {"mem", &PVOperandDef_SASS::mem_operands},
      {"a_src_attr", &PVOperandDef_SASS::a_src_attr_operands},
      {"c_first", &PVOperandDef_SASS::c_first_operands},
      {"c_second", &PVOperandDef_SASS::c_second_operands},
      {"cx_first", &PVOperandDef_SASS::cx_first_operands},
      {"cx_second", &PVOperandDef_SASS::cx_second_operands},
      {"tma_desc", &PVOperandDef_SASS::tma_desc_operands},
      {"rf", &PVOperandDef_SASS::rf_operands},
      {"desc_first", &PVOperandDef_SASS::desc_first_operands},
      {"desc_second", &PVOperandDef_SASS::desc_second_operands},
      {"gmma", &PVOperandDef_SASS::gmma_operands},
      {"ttu", &PVOperandDef_SASS::ttu_addr_operands},
      {"tmem", &PVOperandDef_SASS::tmem_operands},
      {"umma", &PVOperandDef_SASS::umma_operands},
  };
  SassOperand operand("X", "x");
  // The child is named after its list. Were two lists swapped, both would still hold one element,
  // but the names compared below would differ.
  for (const auto& [kind, member] : kinds) operand.sub(kind, SassOperand("Register", kind));
  PVOperandDef_SASS def("90");
  ASSERT_EQ(load(def, operand), PV_SUCCESS);
  for (const auto& [kind, member] : kinds) {
    ASSERT_EQ((def.*member).size(), 1u) << kind;
    EXPECT_EQ((def.*member)[0]->name, kind);
  }
}

TEST(SassOperandDefTest, CloneIsDeepAndIndependent) {
  auto source = std::make_unique<PVOperandDef_SASS>("90");
  ASSERT_EQ(load(*source, constant_bank_operand()), PV_SUCCESS);
  // The caller owns what clone() returns, and the cast brings it back to the concrete type so that
  // the lists can be inspected.
  std::unique_ptr<PVOperandDef_SASS> copy(static_cast<PVOperandDef_SASS*>(source->clone()));
  // Kept only as an address to compare, never dereferenced once the source is gone. The copy's
  // child was allocated while this one was still alive, so the two addresses can be equal only if
  // the child was shared.
  const PVOperandDef_SASS* source_ra = source->c_second_operands[0];
  source.reset();  // the copy must not share anything with the destroyed source

  EXPECT_EQ(copy->name, "Sa");
  EXPECT_TRUE(copy->params().negation);
  ASSERT_EQ(copy->c_second_operands.size(), 1u);
  EXPECT_NE(copy->c_second_operands[0], source_ra);
  EXPECT_EQ(copy->c_second_operands[0]->mem_operands[0]->name, "Ra_offset");
  EXPECT_EQ(copy->list_constrains[0]->type, "SZ_U8_S8(U8)");
  expect_arch_everywhere(copy.get(), "90");
}

TEST(SassOperandDefTest, NestingIsBoundedByTheParser) {
  // A deep tree loads to full depth; one past the parser's nesting limit is refused cleanly.
  auto nested = [](int depth) {
    // Wraps the leaf from the inside out: nested(2) gives level, level, leaf. The depth therefore
    // counts the links between operands, and the tree has one operand more than that.
    SassOperand leaf("Register", "leaf");
    for (int i = 0; i < depth; ++i) leaf = SassOperand("mem", "level").sub("mem", leaf);
    return leaf;
  };
  PVOperandDef_SASS deep("90");
  ASSERT_EQ(load(deep, nested(90)), PV_SUCCESS);
  int depth = 0;
  // Follows the first mem child down to the leaf and counts links, so the 90 wrappers give 90.
  for (const PVOperandDef_SASS* def = &deep; !def->mem_operands.empty(); def = def->mem_operands[0]) ++depth;
  EXPECT_EQ(depth, 90);

  PVOperandDef_SASS too_deep("90");
  testing::internal::CaptureStderr();
  // Protobuf's default nesting limit is 100 messages, so 90 levels pass and 150 do not. The
  // refusal comes from the parse, before any child is added to the definition, as the last check
  // confirms.
  EXPECT_EQ(load(too_deep, nested(150)), PV_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to parse operand metadata from proto string"),
            std::string::npos);
  EXPECT_TRUE(too_deep.mem_operands.empty());
}

TEST(SassOperandDefTest, ExtensionInterface) {
  std::unique_ptr<PVOperandDefExt_SASS> created(PVOperandDefExt_SASS::create("90"));
  EXPECT_EQ(created->params().arch, "90");
  EXPECT_FALSE(created->params().negation || created->params().broadcast || created->params().attr_1 ||
               created->params().attr_2);
  PVOperandDef_SASS* base = created->get_base_ptr();
  // The next checks go from extension to base and back to the same object. A null base and an
  // operand of another class both give null, so callers can use get_ext_ptr to test the kind of an
  // operand.
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(PVOperandDefExt_SASS::get_ext_ptr(base), created.get());
  EXPECT_EQ(PVOperandDefExt_SASS::get_ext_ptr(nullptr), nullptr);
  pv_test::KitOperandDef other("Register", "R", "r");
  EXPECT_EQ(PVOperandDefExt_SASS::get_ext_ptr(&other), nullptr);
}

}  // namespace
