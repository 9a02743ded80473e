/*
 * Checks what the body parser makes of PTX text: the instruction list, the lines each pc covers,
 * labels, register declarations with their scopes, and the hints and annotations read from marker
 * moves. Most tests hand a body to parse_body, which returns the definition even when the parse
 * fails, so a test can look at both the return value and what was read up to the failure. Line
 * numbers count from 1 at the start of the body. The later tests cover the size and nesting
 * bounds, the failure record and the independence of a clone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/model/instruction.h"
#include "ptx_kernel/ptx_kernel_env.h"

namespace {

using pv_test::parse_body;

// What nvcc writes inside a kernel: declarations, comments, line directives, labels, a call
// sequence block with a call spread over lines, a call prototype, pragmas, a vector move
// and a negative address offset.
const char* k_body =
    "\n"                                                     // 1: rest of the brace line
    "\t.reg .pred \t%p<3>;\n"                                // 2
    "\t.reg .b32 \t%r<5>, %f;\n"                             // 3
    "\t// a comment with ; { } in it\n"                      // 4
    "\t/* block\n"                                           // 5
    " comment ; { */\n"                                      // 6
    "\t.loc\t1 5 3\n"                                        // 7
    "\tmov.u32 \t%r1, %tid.x;\n"                             // 8
    "$L__BB0_1:\n"                                           // 9
    "\t@%p1 bra \t$L__BB0_1;\n"                              // 10
    "\t{ // callseq 0, 0\n"                                  // 11
    "\t.reg .b32 temp_param_reg;\n"                          // 12
    "\t.param .b64 param0;\n"                                // 13
    "\tst.param.b64 \t[param0+0], %rd8;\n"                   // 14
    "\tcall.uni (retval0), \n"                               // 15
    "\tvprintf, \n"                                          // 16
    "\t(\n"                                                  // 17
    "\tparam0\n"                                             // 18
    "\t);\n"                                                 // 19
    "\t} // callseq 0\n"                                     // 20
    "\tprototype_1 : .callprototype (.param .b32 _) _ (.param .b32 _);\n"  // 21
    "\t.pragma \"nounroll\";\n"                              // 22
    "\tmov.b64 \t{%r1, %r2}, %rd1;\n"                        // 23
    "\tld.shared::cta.u32 %r3, [%r1+-8];\n"                  // 24
    "$L__end:\n"                                             // 25
    "\tret;\n"                                               // 26
    "$L__tail:\n";                                           // 27

TEST(PtxKernelDefParse, StatementsLabelsLinesAndScopesOfAnNvccStyleBody) {
  // Starts as a failure, so the success expected below has to come from the parse.
  pv_retval_t retval = PV_FAILED;
  auto def = parse_body(k_body, &retval);
  ASSERT_EQ(retval, PV_SUCCESS);

  std::vector<std::string> opcodes;
  for (PVInstruction* instruction : def->list_instructions) {
    std::string text = instruction->str(true, true);
    opcodes.push_back(text.substr(0, text.find_first_of(" \t")));
  }
  EXPECT_EQ(opcodes, (std::vector<std::string>{"mov.u32", "@%p1", "st.param.b64", "call.uni", "mov.b64",
                                               "ld.shared::cta.u32", "ret;"}));
  // A statement owns every line it spans, up to its ';'.
  EXPECT_EQ(def->map_pc_to_lines, (std::map<uint64_t, std::vector<uint64_t>>{
                                      {0, {8}}, {1, {10}}, {2, {14}}, {3, {15, 16, 17, 18, 19}},
                                      {4, {23}}, {5, {24}}, {6, {26}}}));
  uint64_t first = 0, last = 0;
  EXPECT_EQ(def->get_pc_line_range(3, first, last), PV_SUCCESS);
  EXPECT_EQ(first, 15u);
  EXPECT_EQ(last, 19u);
  // A call prototype is no label; a label after the last instruction maps to the count.
  EXPECT_EQ(def->map_label_to_pc,
            (std::map<std::string, uint64_t>{{"$L__BB0_1", 1}, {"$L__end", 6}, {"$L__tail", 7}}));

  ASSERT_EQ(def->list_scope_regs.size(), 4u);
  EXPECT_EQ(def->list_scope_regs[0], (pv_kernel_ptx_scope_reg{"%p", ".pred", "", 2, 3, 0, 0, 0}));
  EXPECT_EQ(def->list_scope_regs[1], (pv_kernel_ptx_scope_reg{"%r", ".b32", "", 3, 5, 0, 0, 0}));
  EXPECT_EQ(def->list_scope_regs[2], (pv_kernel_ptx_scope_reg{"%f", ".b32", "", 3, 1, 0, 0, 0}));
  EXPECT_EQ(def->list_scope_regs[3], (pv_kernel_ptx_scope_reg{"temp_param_reg", ".b32", "", 12, 1, 1, 0, 20}));

  // "+-8" is a negative offset.
  PVOperand* address = def->list_instructions[5]->map_operands.at("a");
  EXPECT_EQ(address->value.s64, -8);
}

TEST(PtxKernelDefParse, DeclarationForms) {
  pv_retval_t retval = PV_FAILED;
  // The unreadable "bad token" is left out without failing the parse, and "%rd<12>" before it on
  // the same line is kept. That makes four entries: %a, %b, f and %rd.
  auto def = parse_body("\n.reg .v2 .b32 %a, %b;\n.reg.b32 f;\n.reg .b64 %rd<12>, bad token;\nret;\n", &retval);
  ASSERT_EQ(retval, PV_SUCCESS);
  ASSERT_EQ(def->list_scope_regs.size(), 4u);
  EXPECT_EQ(def->list_scope_regs[0].vector_spec, ".v2");
  EXPECT_EQ(def->list_scope_regs[1].name, "%b");
  // No blank between .reg and its type, as cuda_fp16's inline assembly writes it.
  EXPECT_EQ(def->list_scope_regs[2], (pv_kernel_ptx_scope_reg{"f", ".b32", "", 3, 1, 0, 0, 0}));
  EXPECT_EQ(def->list_scope_regs[3].num, 12u);

  // A .reg without a type, in contrast, fails the whole parse, and the failure names its line.
  def = parse_body(".reg %r1;\n", &retval);
  EXPECT_EQ(retval, PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(def->parse_failure.first_line, 1u);
}

TEST(PtxKernelDefParse, ScopesThatNeverClose) {
  pv_retval_t retval = PV_SUCCESS;
  // No '}' follows, so the register of this block could never be given an end line. The result is
  // PV_FAILED, not the invalid-input code that the other refusals in these tests return, and the
  // instruction already read stays in the list.
  auto def = parse_body("{\n.reg .b32 %x;\nmov.u32 %x, 1;\n", &retval);
  EXPECT_EQ(retval, PV_FAILED);
  EXPECT_EQ(def->list_instructions.size(), 1u);
  // A block without declarations may stay open.
  parse_body("{\nmov.u32 %r1, 1;\n", &retval);
  EXPECT_EQ(retval, PV_SUCCESS);
}

// Blocks nested as deep as the parse reads, each declaring a register: every block closes its
// own registers at its own line. Walking every open register at each '}' made 100,000 levels
// take minutes.
TEST(PtxKernelDefParse, DeeplyNestedBlocksCloseTheirOwnRegisters) {
  // Exactly the deepest nesting that is accepted; the table of damaged bodies further down goes
  // one level deeper and is refused.
  constexpr size_t k_depth = PVKernelDef_CUDA_PTX::k_max_block_depth;
  std::string body;
  for (size_t i = 0; i < k_depth; ++i) body += "{\n.reg .b32 %r" + std::to_string(i) + ";\n";
  body += "ret;\n";
  for (size_t i = 0; i < k_depth; ++i) body += "}\n";
  pv_retval_t retval = PV_FAILED;
  auto def = parse_body(body, &retval);
  ASSERT_EQ(retval, PV_SUCCESS);
  ASSERT_EQ(def->list_scope_regs.size(), k_depth);
  const uint64_t first_close_line = 2 * k_depth + 2;
  for (size_t i : {size_t{0}, size_t{1}, k_depth / 2, k_depth - 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(def->list_scope_regs[i].scope_depth, i + 1);
    EXPECT_EQ(def->list_scope_regs[i].local_scope_end_line_number, first_close_line + (k_depth - 1 - i));
  }
}

TEST(PtxKernelDefParse, FailuresAndRepeatedCalls) {
  pv_retval_t retval = PV_SUCCESS;
  auto def = parse_body("\nmov.u32 %r1, 1;\nfrobnicate.u32 %r1,\n  %r2;\n", &retval);
  EXPECT_EQ(retval, PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(def->parse_failure.first_line, 3u);
  EXPECT_EQ(def->parse_failure.last_line, 4u);
  EXPECT_EQ(def->list_instructions.size(), 1u);

  def = parse_body("mov.u32 %r1, 1;\n", &retval);
  ASSERT_EQ(retval, PV_SUCCESS);
  const std::string more = "ret;\n";
  // A definition that has been parsed is not parsed again: the call reports success, but the new
  // "ret;" is not added.
  EXPECT_EQ(def->parse_instructions(reinterpret_cast<const uint8_t*>(more.data()), more.size()), PV_SUCCESS);
  EXPECT_EQ(def->list_instructions.size(), 1u);

  // Built without a PTX version, unlike the definitions from parse_body. The body and control-flow
  // parses answer that they are not implemented, even for a null text of length 0, while the
  // dominator parse answers that it is not ready.
  PVKernelDef_CUDA_PTX unversioned;
  EXPECT_EQ(unversioned.parse_instructions(nullptr, 0), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(unversioned.parse_cfg(), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(unversioned.parse_dominator(), PV_FAILED_NOT_READY);
}

// Text far past what any compiler writes is refused where it stands, before it is parsed; a
// brace of a statement that never closes no longer takes every statement after it away unseen.
TEST(PtxKernelDefParse, DamagedBodiesAreRefusedWhereTheyStand) {
  using def_t = PVKernelDef_CUDA_PTX;
  // The expected messages are built from the class constants, so they follow a change of a bound.
  const std::string statement_bound =
      "statement longer than " + std::to_string(def_t::k_max_statement_length) + " bytes";
  const size_t depth = def_t::k_max_block_depth;
  struct row_t {
    const char* what;
    std::string body;
    pv_retval_t retval;
    std::string reason;  // empty for a success
    uint64_t line;       // of the failure; the instruction count for a success
  };
  const row_t rows[] = {
      {"huge comments", "/*" + std::string(1 << 20, 'x') + "*/\n//" + std::string(1 << 20, ';') + "\nret;\n",
       PV_SUCCESS, "", 1},
      {"a huge statement", "ret;\nmov.u32 %r1, " + std::string(1 << 20, '1') + ";\n", PV_FAILED_INVALID_INPUT,
       statement_bound, 2},
      {"a statement that opens braces without end", "ret;\nmov.b64 " + std::string(1 << 20, '{'),
       PV_FAILED_INVALID_INPUT, statement_bound, 2},
      // Long, but under the bound: the decoder answers without running away.
      {"a long statement", "mov.u32 %r1, " + std::string(60000, 'a') + "+;\n", PV_FAILED_INVALID_INPUT,
       "statement does not decode", 1},
      {"a line of 4 MiB of statements", "ret;\n" + pv_test::repeated("ret; ", def_t::k_max_line_length / 5 + 1) + "\n",
       PV_FAILED_INVALID_INPUT, "line longer than " + std::to_string(def_t::k_max_line_length) + " bytes", 2},
      {"blocks nested past the bound",
       pv_test::repeated("{\n", depth + 1) + "ret;\n" + pv_test::repeated("}\n", depth + 1), PV_FAILED_INVALID_INPUT,
       "block nested deeper than " + std::to_string(depth) + " levels", depth + 1},
      {"a million nested blocks", pv_test::repeated("{", 1000000) + pv_test::repeated("}", 1000000),
       PV_FAILED_INVALID_INPUT, "block nested deeper than " + std::to_string(depth) + " levels", 1},
      {"a vector operand whose '{' never closes", "mov.b64 {%r1, %r2, %rd1;\nret;\nret;\n", PV_FAILED_INVALID_INPUT,
       "braces of a statement do not match", 1},
      {"a stray '}' in a statement", "ret;\nadd.s32 %r1, %r2, %r3};\nret;\n", PV_FAILED_INVALID_INPUT,
       "braces of a statement do not match", 2},
      // A dot makes no directive of an instruction; it is refused as it would be without the dot.
      {"a stray directive between instructions", "ret;\n.dd.s32 %r1, %r1, 1;\nret;\n", PV_FAILED_INVALID_INPUT,
       "statement does not decode", 2},
      {"a directive word that only begins as an exempt one", "ret;\n.parameter .u32 p;\nret;\n",
       PV_FAILED_INVALID_INPUT, "statement does not decode", 2},
      {"a dot before a labelled call prototype", "ret;\n.prototype_1 : .callprototype (.param .b32 _) _ ();\nret;\n",
       PV_FAILED_INVALID_INPUT, "statement does not decode", 2},
      // What a function may declare carries no instruction, in the forms ptxas takes.
      {"declarations of every state space a function holds",
       "ret;\n.local .align 8 .b8 __local_depot0[8];\n.shared .align 4 .b8 s[16];\n.shared.u32 t;\n"
       ".global .u32 g;\n.const .u32 c;\n.param .b64 p;\n.pragma \"nounroll\";\nret;\n",
       PV_SUCCESS, "", 2},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    pv_retval_t retval = PV_SUCCESS;
    auto def = parse_body(row.body, &retval);
    EXPECT_EQ(retval, row.retval);
    // The reason stays empty when the parse succeeds, so this one comparison serves both kinds of
    // row.
    EXPECT_EQ(def->parse_failure.reason, row.reason);
    if (row.reason.empty()) {
      EXPECT_EQ(def->list_instructions.size(), row.line);
    } else {
      EXPECT_EQ(def->parse_failure.first_line, row.line);
      // The failure record keeps a bounded piece of the statement, so a refused statement of 1 MiB
      // is not stored whole.
      EXPECT_LE(def->parse_failure.statement.size(), 256u + 3u);
      // No failing row has more than one good instruction before the bad text, so a second one
      // would mean that the parse went on past the failure.
      EXPECT_LE(def->list_instructions.size(), 1u);
    }
  }
}

struct marker_case_t {
  const char* body;
  // Keyed by the pc of the move that opens the marker. In the first case "ret;" is pc 0, so the
  // hint sits at pc 1, although its value comes from pc 3.
  std::map<uint64_t, pv_kernel_ptx_trace_hint> hints;
  // The opening constant decides the flag: 0x42554650 gives false and 0x534d4250 gives true.
  // Unlike a hint, an annotation holds its value as a number and is not keyed by a pc.
  std::vector<pv_kernel_buf_annotation> annotations;
};

class PtxTraceHints : public ::testing::TestWithParam<marker_case_t> {};

// A marker is three moves of constants: an opening code, a value and a closing code. Codes match
// by value, however they are written: 1347830600 and 0x50564348 are the same closing code. Both
// lists are compared whole, so a marker that should be dropped must leave neither a hint nor an
// annotation.
TEST_P(PtxTraceHints, MarkersBecomeHintsAndAnnotations) {
  pv_retval_t retval = PV_FAILED;
  auto def = parse_body(GetParam().body, &retval);
  ASSERT_EQ(retval, PV_SUCCESS);
  EXPECT_EQ(def->map_trace_hints, GetParam().hints);
  EXPECT_EQ(def->list_buf_annotations, GetParam().annotations);
}

INSTANTIATE_TEST_SUITE_P(
    Markers, PtxTraceHints,
    ::testing::Values(
        // Another instruction may stand between the moves; the hint value is kept as written.
        marker_case_t{"ret;\nmov.u32 %r1, 0x53545056;\nadd.s32 %r2, %r2, 1;\nmov.u32 %r1, 0x1f;\n"
                      "mov.u32 %r1, 1347830600;\n",
                      {{1, {"SCOPE_START", "0x1f"}}},
                      {}},
        marker_case_t{"mov.u32 %r1, 1162104918;\nmov.u32 %r1, 7;\nmov.u32 %r1, 0x50564348;\n",
                      {{0, {"SCOPE_END", "7"}}},
                      {}},
        // An equal annotation is recorded once.
        marker_case_t{"mov.u32 %r1, 0x42554650;\nmov.u32 %r1, 7;\nmov.u32 %r1, 0x50564348;\n"
                      "mov.u32 %r1, 0x42554650;\nmov.u32 %r1, 7;\nmov.u32 %r1, 0x50564348;\n"
                      "mov.u32 %r1, 0x534d4250;\nmov.u32 %r1, 9;\nmov.u32 %r1, 0x50564348;\n",
                      {},
                      {{false, 7}, {true, 9}}},
        // A move of a register cancels a marker begun; a wrong closing code records nothing.
        marker_case_t{"mov.u32 %r1, 0x53545056;\nmov.u32 %r1, %r2;\nmov.u32 %r1, 7;\nmov.u32 %r1, 0x50564348;\n"
                      "mov.u32 %r1, 0x53545056;\nmov.u32 %r1, 7;\nmov.u32 %r1, 8;\n",
                      {},
                      {}}));

TEST(PtxKernelDefParse, CloneIsDeepAndOwnsItsInstructions) {
  // The body holds a complete marker and a label, so the hint, line and label maps all have
  // entries for the clone to copy. The three moves are pcs 0 to 2, which puts "$L" at pc 3.
  auto def = parse_body("mov.u32 %r1, 0x53545056;\nmov.u32 %r1, 3;\nmov.u32 %r1, 0x50564348;\n$L:\nret;\n");
  // Added by hand so that the parameter lists compared below are not both empty.
  def->list_params.push_back({".u64", "p", 0, 8});
  // The caller owns the clone through its base type; copy is only a typed view of it and must not
  // be deleted separately.
  std::unique_ptr<PVKernelDef> copy_base(def->clone());
  auto* copy = dynamic_cast<PVKernelDef_CUDA_PTX*>(copy_base.get());
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->list_instructions.size(), 4u);
  for (size_t pc = 0; pc < 4; ++pc) {
    // Different pointers with equal text show that the instructions were copied, so an edit or a
    // delete through one definition cannot reach the other.
    EXPECT_NE(copy->list_instructions[pc], def->list_instructions[pc]);
    EXPECT_EQ(copy->list_instructions[pc]->str(true, true), def->list_instructions[pc]->str(true, true));
  }
  EXPECT_EQ(copy->mangled_prototype, "k");
  EXPECT_EQ(copy->params().version, "9.0");
  EXPECT_EQ(copy->map_trace_hints, def->map_trace_hints);
  EXPECT_EQ(copy->map_pc_to_lines, def->map_pc_to_lines);
  EXPECT_EQ(copy->list_params, def->list_params);
  // Changing the clone and then reading the source shows that the label map is not shared.
  copy->map_label_to_pc["$L"] = 0;
  EXPECT_EQ(def->map_label_to_pc.at("$L"), 3u);
  // Going to the extension pointer and back must give the same object, and a null pointer stays
  // null.
  EXPECT_EQ(PVKernelDefExt_CUDA_PTX::get_base_ptr(PVKernelDefExt_CUDA_PTX::get_ext_ptr(copy)), copy);
  EXPECT_EQ(PVKernelDefExt_CUDA_PTX::get_ext_ptr(nullptr), nullptr);
}

}  // namespace
