/*
 * Checks that a pv_ptx_render_plan_t, prepared once from a template, renders the same text as
 * render_by_scan, which reads the template each time. Every case runs both ways over the same
 * operands, guard flag and opcode word. The scan is held against the written expectation and the
 * plan against the scan, so a failure shows which of the two went wrong.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/ptx/operand_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/render_plan.h"

namespace {

// Operands by name and text, owned by the test.
struct operands_t {
  // The pair's first string is the template variable and becomes the map key; the second is the
  // text to print and goes into the operand's name. The map holds raw pointers into owned, which
  // stay valid while the vector grows because only the unique_ptrs move.
  explicit operands_t(const std::vector<std::pair<std::string, std::string>>& texts) {
    for (auto& [name, text] : texts) {
      owned.push_back(std::make_unique<PVOperand_PTX>(nullptr));
      owned.back()->name = text;
      map.emplace(name, owned.back().get());
    }
  }
  std::vector<std::unique_ptr<PVOperand_PTX>> owned;
  std::map<std::string, PVOperand*> map;
};

// negated turns the guard from "@%p1" into "@!%p1". An empty opcode_word stands for none given.
struct render_case_t {
  const char* what;
  std::string asm_template;
  std::vector<std::pair<std::string, std::string>> operands;
  bool negated;
  std::string opcode_word;
  std::string expected;
};

// The plan gives what reading the template gives, whether the statement has every operand the
// template names or not.
TEST(RenderPlanTest, PlanGivesWhatTheTemplateReads) {
  // In "{{$a, ${b:x}}}" the first closing brace ends ${b:x} and the next two become one "}",
  // giving "{%r1, %r2}". A template that starts with its own "@$p" gets no second guard, even when
  // a "predicate" operand is present.
  const std::vector<render_case_t> cases = {
      {"operands by whole name", "st.u32 \t[${addr}], $a, $ab;", {{"addr", "%rd1"}, {"a", "%r2"}, {"ab", "%r3"}},
       false, "", "st.u32 \t[%rd1], %r2, %r3;"},
      {"opcode word as written, guard put in", "add.s32 $d, $a;", {{"d", "%r1"}, {"a", "%r2"}, {"predicate", "%p1"}},
       true, "add.s32", "@!%p1 add.s32 %r1, %r2;"},
      {"guarded template", "@$p  bra $target;", {{"p", "%p2"}, {"predicate", "%p2"}, {"target", "L1"}}, false, "",
       "@%p2  bra L1;"},
      {"guarded template without guard", "@$p bra $target;", {{"p", "%p2"}, {"target", "L1"}}, false, "",
       "@%p2 bra L1;"},
      {"brace escapes and a modifier suffix", "mov.b64 $d, {{$a, ${b:x}}}, \\{$c\\};",
       {{"d", "%rd1"}, {"a", "%r1"}, {"b", "%r2"}, {"c", "%r3"}}, false, "", "mov.b64 %rd1, {%r1, %r2}, {%r3};"},
      {"missing operand keeps its placeholder", "mad.lo.s32 $d, $a, ${b}, $c;", {{"d", "%r1"}, {"a", "%r2"}}, false,
       "", "mad.lo.s32 %r1, %r2, ${b}, $c;"},
      {"lone and unterminated dollars", "red $, ${a ;", {}, false, "", "red $, ${a ;"},
      {"no operand text", "ret;", {}, false, "", "ret;"},
      {"opcode word without blanks", "exit", {{"predicate", "%p3"}}, false, "exit", "@%p3 exit"},
  };
  for (const render_case_t& c : cases) {
    SCOPED_TRACE(c.what);
    operands_t operands(c.operands);
    const pv_ptx_render_plan_t plan(c.asm_template);
    const std::string scanned =
        pv_ptx_render_plan_t::render_by_scan(c.asm_template, operands.map, c.negated, c.opcode_word);
    EXPECT_EQ(scanned, c.expected);
    // render takes the template again because a plan applies only to the text it was built from.
    EXPECT_EQ(plan.render(c.asm_template, operands.map, c.negated, c.opcode_word), scanned);
  }
}

// A plan is used only for the template it was made from: a definition whose template changed
// after loading renders the new one.
TEST(RenderPlanTest, PlanOfAnotherTemplateIsNotUsed) {
  operands_t operands(std::vector<std::pair<std::string, std::string>>{{"d", "%r1"}});
  const pv_ptx_render_plan_t plan("neg.s32 $d;");
  EXPECT_EQ(plan.render("abs.s32 $d;", operands.map, false, ""), "abs.s32 %r1;");
  // A default constructed plan belongs to no template and must still render correctly.
  EXPECT_EQ(pv_ptx_render_plan_t().render("abs.s32 $d;", operands.map, false, ""), "abs.s32 %r1;");
}

}  // namespace
