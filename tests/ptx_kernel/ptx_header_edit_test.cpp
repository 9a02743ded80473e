#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptx_kernel/ptx_kernel_env.h"

namespace {

using pv_test::k_module_header;
using pv_test::PtxImage;

PVKernelDef_CUDA_PTX* def_of(PtxImage& image, const std::string& name) {
  PVKernelDef* def = nullptr;
  EXPECT_EQ(image->get_kerneldef_by_name(name, def), PV_SUCCESS);
  return dynamic_cast<PVKernelDef_CUDA_PTX*>(def);
}

const std::string k_two_kernels = std::string(k_module_header) +
                                  ".visible .entry first(\n"
                                  "\t.param .u64 k_param_0\n"
                                  ")\n"
                                  ".maxntid 128, 1, 1\n"
                                  "{\n"
                                  "\tret;\n"
                                  "}\n"
                                  ".visible .entry second()\n"
                                  "{\n"
                                  "\tret;\n"
                                  "}\n";

struct directive_case_t {
  const char* kernel;
  const char* directive;
  std::vector<uint32_t> values;
  pv_retval_t retval;
  std::string before;  // text replaced in the module, empty when unchanged
  std::string after;
};

TEST(PtxHeaderEdit, Directives) {
  const std::vector<directive_case_t> cases = {
      {"first", ".maxntid", {256, 1, 1}, PV_SUCCESS, ".maxntid 128, 1, 1\n", ".maxntid 256, 1, 1\n"},
      {"first", "maxntid", {64}, PV_SUCCESS, ".maxntid 128, 1, 1\n", ".maxntid 64\n"},
      {"first", "maxnreg", {32}, PV_SUCCESS, ".maxntid 128, 1, 1\n{", ".maxntid 128, 1, 1\n\n.maxnreg 32\n{"},
      {"second", ".minnctapersm", {2}, PV_SUCCESS, "second()\n{", "second()\n\n.minnctapersm 2\n{"},
      {"first", "maxregcount", {32}, PV_FAILED_INVALID_INPUT, "", ""},
      {"first", "maxntid", {}, PV_FAILED_INVALID_INPUT, "", ""},
      {"first", "maxntid", {1, 2, 3, 4}, PV_FAILED_INVALID_INPUT, "", ""},
      {"first", "maxnreg", {1, 2}, PV_FAILED_INVALID_INPUT, "", ""},
      {"missing", "maxnreg", {1}, PV_FAILED_NOT_EXIST, "", ""},
  };
  for (const directive_case_t& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " " + c.directive);
    PtxImage image(k_two_kernels);
    testing::internal::CaptureStderr();
    EXPECT_EQ(image->set_kernel_directive(c.kernel, c.directive, c.values), c.retval);
    testing::internal::GetCapturedStderr();
    std::string expected = k_two_kernels;
    if (!c.before.empty()) expected.replace(expected.find(c.before), c.before.size(), c.after);
    EXPECT_EQ(pv_test::image_text(*image), expected);
    if (c.retval == PV_SUCCESS) {
      // The body's lines did not move: the definition still matches a fresh parse.
      PtxImage fresh(expected);
      EXPECT_EQ(def_of(fresh, c.kernel)->map_pc_to_lines, def_of(image, c.kernel)->map_pc_to_lines);
    }
  }
}

struct argument_case_t {
  const char* kernel;
  const char* type;
  const char* name;
  bool is_ptr;
  const char* space;
  uint64_t align;
  uint64_t array_size;
  pv_retval_t retval;
  std::string before;
  std::string after;
  pv_kernel_ptx_param record;
};

TEST(PtxHeaderEdit, Arguments) {
  const std::vector<argument_case_t> cases = {
      {"first", ".u64", "buf", true, " global ", 8, 0, PV_SUCCESS, "\t.param .u64 k_param_0\n)",
       "\t.param .u64 k_param_0,\n    .param .align 8 .u64 .ptr .global buf\n)", {".u64", "buf", 0, 8}},
      {"second", "u32", "n", false, "", 0, 0, PV_SUCCESS, "second()", "second(\n    .param .u32 n\n)",
       {".u32", "n", 0, 1}},
      {"second", ".b8", "$blob", false, "", 16, 64, PV_SUCCESS, "second()",
       "second(\n    .param .align 16 .b8 $blob[64]\n)", {".b8", "$blob", 64, 16}},
      {"first", ".u33", "x", false, "", 0, 0, PV_FAILED_INVALID_INPUT, "", "", {}},
      {"first", ".u64", "x", true, ".param", 0, 0, PV_FAILED_INVALID_INPUT, "", "", {}},
      {"first", "", "x", false, "", 0, 0, PV_FAILED_INVALID_INPUT, "", "", {}},
      {"first", ".u64", "", false, "", 0, 0, PV_FAILED_INVALID_INPUT, "", "", {}},
      // Names are identifiers: no text can reach the module through them.
      {"first", ".u64", "x)\n{\n\ttrap;\n}\n.entry y(", false, "", 0, 0, PV_FAILED_INVALID_INPUT, "", "", {}},
      {"first", ".u64", "a b", false, "", 0, 0, PV_FAILED_INVALID_INPUT, "", "", {}},
      {"first", ".u64", "9lives", false, "", 0, 0, PV_FAILED_INVALID_INPUT, "", "", {}},
      {"first", ".u64", "k_param_0", false, "", 0, 0, PV_FAILED_INVALID_INPUT, "", "", {}},
      // The record keeps 32 bits; what does not fit is refused rather than written wrong.
      {"first", ".u64", "x", false, "", 1ull << 32, 0, PV_FAILED_INVALID_INPUT, "", "", {}},
      {"first", ".b8", "x", false, "", 0, (1ull << 32) + 1, PV_FAILED_INVALID_INPUT, "", "", {}},
      {"missing", ".u64", "x", false, "", 0, 0, PV_FAILED_NOT_EXIST, "", "", {}},
  };
  for (const argument_case_t& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " " + c.name);
    PtxImage image(k_two_kernels);
    testing::internal::CaptureStderr();
    EXPECT_EQ(image->add_argument(c.kernel, c.type, c.name, c.is_ptr, c.space, c.align, c.array_size), c.retval);
    testing::internal::GetCapturedStderr();
    std::string expected = k_two_kernels;
    if (!c.before.empty()) expected.replace(expected.find(c.before), c.before.size(), c.after);
    EXPECT_EQ(pv_test::image_text(*image), expected);
    if (c.retval != PV_SUCCESS) continue;
    EXPECT_EQ(def_of(image, c.kernel)->list_params.back(), c.record);
    PtxImage fresh(expected);
    EXPECT_EQ(def_of(fresh, c.kernel)->list_params, def_of(image, c.kernel)->list_params);
  }
}

}  // namespace
