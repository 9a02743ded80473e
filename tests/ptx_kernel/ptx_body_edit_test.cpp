/*
 * Edits the body of a parsed PTX kernel in memory by adding registers, inserting statements and
 * deleting them, and checks both the resulting text and the records kept beside it. The cases
 * start from one small module, some with a line altered first, and apply edits in sequence, so a
 * later pc or line number counts the edits before it. After most successful edits the image is
 * compared with a fresh parse of the kernel, which catches line, pc or label records that no
 * longer match the text. Refused edits are checked by status code, and in places by the text
 * staying as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptx_kernel/ptx_edit_check.h"

namespace {

using pv_test::expect_equals_fresh_parse;
using pv_test::kernel_of;
using pv_test::PtxImage;

// Local lines: 1 "{", 2-4 declarations, 6-10 instructions (pcs 4 and 5 share line 10), 11 the
// label, 12 ret.
const std::string k_module = std::string(pv_test::k_module_header) +
                             ".visible .entry k(\n"
                             "\t.param .u64 k_param_0\n"
                             ")\n"
                             "{\n"
                             "\t.reg .pred \t%p<2>;\n"
                             "\t.reg .b32 \t%r<5>;\n"
                             "\t.reg .b64 \t%rd<3>;\n"
                             "\n"
                             "\tld.param.u64 \t%rd1, [k_param_0];\n"
                             "\tmov.u32 \t%r1, %tid.x;\n"
                             "\tsetp.gt.u32 \t%p1, %r1, 4;\n"
                             "\t@%p1 bra \t$L__BB0_2;\n"
                             "\tadd.s32 \t%r2, %r1, 1; mov.u32 %r3, %r2; // two statements\n"
                             "$L__BB0_2:\n"
                             "\tret;\n"
                             "}\n";

// Only the first occurrence is replaced. A missing pattern records a test failure and returns the
// text unchanged; EXPECT is used because gtest's ASSERT macros need a function that returns void.
std::string replaced(std::string text, const std::string& before, const std::string& after) {
  size_t at = text.find(before);
  EXPECT_NE(at, std::string::npos) << before;
  if (at != std::string::npos) text.replace(at, before.size(), after);
  return text;
}

// Evaluates to the status of the call while discarding what it writes to stderr, so expected
// refusals do not clutter the test log. It is a lambda called on the spot, which lets it stand
// inside EXPECT_EQ. Do not nest it: gtest allows one stderr capture at a time.
#define QUIET(call)                                  \
  [&] {                                              \
    testing::internal::CaptureStderr();              \
    pv_retval_t quiet_code_ = (call);                \
    testing::internal::GetCapturedStderr();          \
    return quiet_code_;                              \
  }()

TEST(PtxBodyEdit, RegistersGrowOrGetANewDeclaration) {
  PtxImage image(k_module);
  ASSERT_EQ(image->allocate_register("k", "%r", ".b32", "", 3, -1, -1), PV_SUCCESS);
  // Growing rewrites the existing declaration on its own line: 5 registers plus 3 give %r<8>, and
  // the tabs of the old line are not kept.
  std::string expected = replaced(k_module, "\t.reg .b32 \t%r<5>;", ".reg .b32 %r<8>;");
  EXPECT_EQ(pv_test::image_text(*image), expected);
  expect_equals_fresh_parse(*image, "k");

  ASSERT_EQ(image->allocate_register("k", "%pvx", ".b32", "", 4, -1, -1), PV_SUCCESS);
  expected = replaced(expected, "%rd<3>;\n", "%rd<3>;\n\t.reg .b32 %pvx<4>;\n");
  EXPECT_EQ(pv_test::image_text(*image), expected);
  EXPECT_EQ(kernel_of(*image, "k")->map_pc_to_lines.at(0), std::vector<uint64_t>{7});
  expect_equals_fresh_parse(*image, "k");

  // "%s" alone is one register; "%s<3>" would declare %s0..%s2 and lose it.
  ASSERT_EQ(image->allocate_register("k", "%s", ".b64", ".v2", 1, -1, -1), PV_SUCCESS);
  expected = replaced(expected, "%pvx<4>;\n", "%pvx<4>;\n\t.reg .v2 .b64 %s;\n");
  EXPECT_EQ(pv_test::image_text(*image), expected);
  expect_equals_fresh_parse(*image, "k");
  EXPECT_EQ(QUIET(image->allocate_register("k", "%s", ".b64", ".v2", 2, -1, -1)), PV_FAILED_INVALID_INPUT);

  struct refused_t {
    const char* name;
    const char* type;
    const char* vec;
    uint64_t num;
    int64_t start;
    int64_t end;
  };
  // In order: a count of zero, a start without an end, a start past its end, a type and then a
  // vector size that differ from the declared %r, and a name, type and vector text that would not
  // form one plain declaration. The name and type rows carry a semicolon, which would put an extra
  // statement into the body.
  for (const refused_t& r : std::vector<refused_t>{{"%r", ".b32", "", 0, -1, -1},
                                                    {"%r", ".b32", "", 1, 3, -1},
                                                    {"%r", ".b32", "", 1, 9, 4},
                                                    {"%r", ".b64", "", 1, -1, -1},
                                                    {"%r", ".b32", ".v4", 1, -1, -1},
                                                    {"%q;\n\ttrap", ".b32", "", 1, -1, -1},
                                                    {"%q", ".b32;trap", "", 1, -1, -1},
                                                    {"%q", ".b32", ".v3 ", 1, -1, -1}}) {
    SCOPED_TRACE(std::string(r.name) + " " + r.type);
    EXPECT_EQ(QUIET(image->allocate_register("k", r.name, r.type, r.vec, r.num, r.start, r.end)),
              PV_FAILED_INVALID_INPUT);
  }
  EXPECT_EQ(pv_test::image_text(*image), expected);
}

TEST(PtxBodyEdit, ScopedDeclarationsGoToTheBlock) {
  PtxImage image(k_module);
  ASSERT_EQ(image->allocate_register("k", "%a", ".b32", "", 2, 10, 20), PV_SUCCESS);
  ASSERT_EQ(image->allocate_register("k", "%b", ".b32", "", 2, 10, 20), PV_SUCCESS);
  std::vector<pv_kernel_ptx_scope_reg> regs = kernel_of(*image, "k")->list_scope_regs;
  // The module declares three register sets of its own, so the scoped ones are entries 3 and 4.
  // Both calls pass start 10, yet the records must stand on separate lines, 11 and 12.
  ASSERT_EQ(regs.size(), 5u);
  EXPECT_EQ(regs[3].decl_line_number, 11u);
  EXPECT_EQ(regs[4].decl_line_number, 12u);
  EXPECT_EQ(regs[4].scope_depth, 1u);
}

TEST(PtxBodyEdit, InsertBeforeAndAfter) {
  PtxImage image(k_module);
  ASSERT_EQ(image->insert_instruction("k", 2, "  add.s32 %r4, %r1, 2;\r\n\n mov.u32 %r3, %r4;  ", true), PV_SUCCESS);
  std::string expected =
      replaced(k_module, "\tsetp.gt", "add.s32 %r4, %r1, 2;\n\nmov.u32 %r3, %r4;\n\tsetp.gt");
  EXPECT_EQ(pv_test::image_text(*image), expected);
  PVKernelDef_CUDA_PTX* def = kernel_of(*image, "k");
  EXPECT_EQ(def->list_instructions.size(), 9u);
  EXPECT_EQ(def->map_pc_to_lines.at(2), std::vector<uint64_t>{8});
  EXPECT_EQ(def->map_pc_to_lines.at(4), std::vector<uint64_t>{11});
  expect_equals_fresh_parse(*image, "k");

  // pc 8 is the final ret, pc 6 before the two insertions. Inserting after it must still land
  // inside the closing brace.
  ASSERT_EQ(image->insert_instruction("k", 8, "mov.u32 %r1, 7;", false), PV_SUCCESS);
  expected = replaced(expected, "\tret;\n}", "\tret;\nmov.u32 %r1, 7;\n}");
  EXPECT_EQ(pv_test::image_text(*image), expected);
  expect_equals_fresh_parse(*image, "k");

  for (const char* code : {"", ".reg .b32 %q;", "not.an.instruction %r1;"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(QUIET(image->insert_instruction("k", 0, code, true)), PV_SUCCESS);
  }
  // The kernel now holds 7 + 2 + 1 = 10 instructions, pcs 0 to 9, so 10 is the first pc out of
  // range.
  EXPECT_EQ(QUIET(image->insert_instruction("k", 10, "ret;", true)), PV_FAILED_INVALID_INPUT);
  // Code that does not stand as whole statements would change how the text after it reads.
  for (const char* code : {"add.s32 %r1, %r1, 1; /*", "add.s32 %r1, %r1, 1; */", "}", "{", "mov.u32 %r1, 1;\n}",
                           "} {\nmov.u32 %r1, 1;", "mov.u32 %r1, 1; mov.u32 %r2"}) {
    // Counting braces is not enough: "} {" balances, but closes the kernel body and opens another
    // block. A last statement without its semicolon would swallow the setp that follows.
    SCOPED_TRACE(code);
    EXPECT_EQ(QUIET(image->insert_instruction("k", 2, code, true)), PV_FAILED_INVALID_INPUT);
  }
  EXPECT_EQ(pv_test::image_text(*image), expected);
  // A block and a comment that close are whole.
  ASSERT_EQ(image->insert_instruction("k", 2, "{ mov.u32 %r1, 1;\n} /* one\nblock */", true), PV_SUCCESS);
  expect_equals_fresh_parse(*image, "k");
}

TEST(PtxBodyEdit, InsertBeforeALabelledStatementRunsOnBranchesToIt) {
  for (const bool same_line : {false, true}) {
    SCOPED_TRACE(same_line ? "label on the statement's line" : "label on its own line");
    std::string module = same_line ? replaced(k_module, "$L__BB0_2:\n\tret;", "$L__BB0_2: ret;") : k_module;
    PtxImage image(module);
    // pc 6 is the labelled ret. The new statement has to go between label and ret, even when both
    // share a line; placed above the label, it would be skipped by the branch.
    ASSERT_EQ(image->insert_instruction("k", 6, "mov.u32 %r1, 1;", true), PV_SUCCESS);
    std::string text = pv_test::image_text(*image);
    EXPECT_LT(text.find("$L__BB0_2:"), text.find("mov.u32 %r1, 1;"));
    EXPECT_LT(text.find("mov.u32 %r1, 1;"), text.find("ret;"));
    // The label keeps pc 6, which is now the inserted mov.
    EXPECT_EQ(kernel_of(*image, "k")->map_label_to_pc.at("$L__BB0_2"), 6u);
    expect_equals_fresh_parse(*image, "k");
  }
}

TEST(PtxBodyEdit, DeleteRemovesTheStatementOnly) {
  PtxImage image(k_module);
  // pc 4 shares its line with pc 5: the line stays with the other statement.
  ASSERT_EQ(image->delete_instruction("k", 4), PV_SUCCESS);
  std::string text = pv_test::image_text(*image);
  EXPECT_EQ(text.find("add.s32"), std::string::npos);
  EXPECT_NE(text.find("mov.u32 %r3, %r2; // two statements"), std::string::npos);
  expect_equals_fresh_parse(*image, "k");

  // The line of pc 0 goes, and later declarations and instructions move up with it.
  ASSERT_EQ(image->delete_instruction("k", 0), PV_SUCCESS);
  EXPECT_EQ(pv_test::image_text(*image).find("ld.param"), std::string::npos);
  expect_equals_fresh_parse(*image, "k");

  // A deleted label target leaves its label line in place: the label now names the next
  // instruction, which takes the deleted one's pc, as a fresh parse reads it.
  ASSERT_EQ(image->delete_instruction("k", 4), PV_SUCCESS);
  // After three deletions four instructions remain, pcs 0 to 3, and nothing follows the label. It
  // therefore maps to 4, one past the last, and deleting pc 4 again is refused below.
  EXPECT_EQ(kernel_of(*image, "k")->map_label_to_pc.at("$L__BB0_2"), 4u);
  EXPECT_NE(pv_test::image_text(*image).find("$L__BB0_2:"), std::string::npos);
  expect_equals_fresh_parse(*image, "k");

  EXPECT_EQ(QUIET(image->delete_instruction("k", 4)), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(QUIET(image->delete_instruction("none", 0)), PV_FAILED_NOT_EXIST);
}

TEST(PtxBodyEdit, DeclarationRecordsFollowInsertedAndDeletedLines) {
  // A declaration below the edited lines moves with them.
  PtxImage image(replaced(k_module, "$L__BB0_2:\n", "$L__BB0_2:\n\t.reg .b32 \t%late<2>;\n"));
  ASSERT_EQ(image->insert_instruction("k", 0, "mov.u32 %r4, 1;\nmov.u32 %r4, 2;", true), PV_SUCCESS);
  ASSERT_EQ(image->delete_instruction("k", 3), PV_SUCCESS);
  expect_equals_fresh_parse(*image, "k");
  // Growing reads the declaration's line through its record.
  ASSERT_EQ(image->allocate_register("k", "%late", ".b32", "", 2, -1, -1), PV_SUCCESS);
  EXPECT_NE(pv_test::image_text(*image).find(".reg .b32 %late<4>;"), std::string::npos);
  expect_equals_fresh_parse(*image, "k");
}

}  // namespace
