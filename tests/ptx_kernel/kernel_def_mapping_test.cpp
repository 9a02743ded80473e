/*
 * Exercises the bookkeeping that ties a kernel's instruction indices (pcs) to text lines, labels
 * and trace hints while code is inserted or deleted. The edit tests set the maps by hand, apply
 * one edit and compare the results, so no PTX text is parsed for them. The export test parses
 * small bodies instead, since it needs real instructions to write out.
 */
#include <gtest/gtest.h>

#include "ptx_kernel/ptx_kernel_env.h"

namespace {

using lines_t = std::map<uint64_t, std::vector<uint64_t>>;

// A definition with pcs 0 to 3 at lines [3], [5], [7], [9], a label and a hint at pc 2.
void fill(PVKernelDef_CUDA_PTX& def) {
  def.map_pc_to_lines = {{0, {3}}, {1, {5}}, {2, {7}}, {3, {9}}};
  def.map_label_to_pc = {{"$L_two", 2}, {"$L_one", 1}};
  def.map_trace_hints = {{2, {"SCOPE_START", "1"}}};
}

TEST(PtxKernelDefMapping, LineShift) {
  PVKernelDef_CUDA_PTX def;
  def.map_pc_to_lines = {{0, {4}}, {1, {5, 6}}};
  def.apply_insert_mapping_line(5, 1);
  EXPECT_EQ(def.map_pc_to_lines, (lines_t{{0, {4}}, {1, {6, 7}}}));
}

TEST(PtxKernelDefMapping, InsertFragment) {
  PVKernelDef_CUDA_PTX def;
    fill(def);
  PVKernelDef_CUDA_PTX fragment;
  fragment.list_instructions.push_back(nullptr);  // one instruction, never dereferenced
  fragment.map_pc_to_lines = {{0, {1}}};
  fragment.map_label_to_pc = {{"$L_one", 0}};
  fragment.map_trace_hints = {{0, {"SCOPE_END", "2"}}};
  def.apply_insert_mapping_pc_and_line(fragment, 2, 7, 1);
  fragment.list_instructions.clear();

  EXPECT_EQ(def.map_pc_to_lines, (lines_t{{0, {3}}, {1, {5}}, {2, {7}}, {3, {8}}, {4, {10}}}));
  EXPECT_EQ(def.map_label_to_pc, (std::map<std::string, uint64_t>{{"$L_one", 2}, {"$L_two", 3}}));
  EXPECT_EQ(def.map_trace_hints, (std::map<uint64_t, pv_kernel_ptx_trace_hint>{{2, {"SCOPE_END", "2"}},
                                                                                {3, {"SCOPE_START", "1"}}}));
}

TEST(PtxKernelDefMapping, Delete) {
  struct case_t {
    std::vector<uint64_t> deleted_lines;
    lines_t expected;
  };
  // Later lines drop by the number of distinct deleted lines before them: {5, 5, 4} counts as two,
  // so 7 becomes 5 and 9 becomes 7. With no deleted lines only the pcs close up.
  for (const case_t& c : {case_t{{5}, {{0, {3}}, {1, {6}}, {2, {8}}}},
                          case_t{{}, {{0, {3}}, {1, {7}}, {2, {9}}}},
                          case_t{{5, 5, 4}, {{0, {3}}, {1, {5}}, {2, {7}}}}}) {
    PVKernelDef_CUDA_PTX def;
    fill(def);
    def.apply_delete_mappings(1, c.deleted_lines);
    EXPECT_EQ(def.map_pc_to_lines, c.expected);
    // "$L_one" named the deleted pc 1 and now names what follows it.
    EXPECT_EQ(def.map_label_to_pc, (std::map<std::string, uint64_t>{{"$L_one", 1}, {"$L_two", 1}}));
    // The hint set at pc 2 follows its instruction down to pc 1.
    EXPECT_EQ(def.map_trace_hints.count(1), 1u);
  }
}

TEST(PtxKernelDefMapping, InstructionExport) {
  // A value that is no object shows that a refused export leaves the output alone.
  nlohmann::json out = "untouched";
  auto empty = pv_test::parse_body("");
  EXPECT_EQ(empty->serialize_instrutions(out), PV_FAILED_NOT_READY);
  EXPECT_EQ(out, "untouched");

  auto def = pv_test::parse_body("add.s32 %r1, %r2, %r3;\n@%p1 ret;\n");
  ASSERT_EQ(def->serialize_instrutions(out), PV_SUCCESS);
  EXPECT_EQ(out["mangled_prototype"], "k");
  ASSERT_EQ(out["instructions"].size(), 2u);
  EXPECT_EQ(out["instructions"][1]["pc"], 1);
  EXPECT_NE(out["instructions"][0]["asm"].get<std::string>().find("%r2"), std::string::npos);
  EXPECT_EQ(out.size(), 2u);
}

TEST(PtxKernelDefMapping, LineRangeOfAnUnknownPcIsRefused) {
  PVKernelDef_CUDA_PTX def;
  fill(def);
  // Both outputs start at 7, so a failed lookup that wrote to them would show.
  uint64_t first = 7;
  uint64_t last = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(def.get_pc_line_range(9, first, last), PV_FAILED_NOT_EXIST);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("line range not found for pc: pc(9), kernel()"),
            std::string::npos);
  EXPECT_EQ(first, 7u);
  EXPECT_EQ(last, 7u);
  EXPECT_EQ(def.get_pc_line_range(1, first, last), PV_SUCCESS);
}

}  // namespace
