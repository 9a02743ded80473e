/*
 * Checks edits of a kernel's header, its directives and its parameter list, against the exact
 * module text they must leave. Two tables of cases run each row on a new image of one small
 * module: the expected text is that module with a single piece replaced, or unchanged when the
 * edit is refused. A last test takes nvcc output whose comments and file path look like code,
 * applies its edits one after another to the same image, compares with a fresh parse after each,
 * and assembles the result with ptxas.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ptx_kernel/ptx_edit_check.h"
#include "ptx_kernel/ptx_kernel_env.h"

namespace {

using pv_test::k_module_header;
using pv_test::PtxImage;

// A failed lookup is recorded but does not end the test, and a null definition comes back as null
// through the cast.
PVKernelDef_CUDA_PTX* def_of(PtxImage& image, const std::string& name) {
  PVKernelDef* def = nullptr;
  EXPECT_EQ(image->get_kerneldef_by_name(name, def), PV_SUCCESS);
  return dynamic_cast<PVKernelDef_CUDA_PTX*>(def);
}

// The kernels differ where header edits do: "first" has a parameter on its own line and a
// directive to change, "second" has an empty "()" and no directive.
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
  // Takes the place of the first occurrence of before.
  std::string after;
};

TEST(PtxHeaderEdit, Directives) {
  // Names work with or without the leading dot. An existing directive has its whole value list
  // replaced, so {64} turns "128, 1, 1" into "64"; a new one goes just ahead of the body's brace.
  // maxntid is refused with no values or with four, maxnreg with two.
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
    // A before text that is not in the module makes find() return npos, and replace() then throws.
    if (!c.before.empty()) expected.replace(expected.find(c.before), c.before.size(), c.after);
    // The whole module is compared, so a refused edit must have written nothing and an accepted
    // one nothing beyond its own piece.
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
  // Accepted with or without the dot and with blanks around it: " global " is written as
  // ".global".
  const char* space;
  // 0 writes no .align.
  uint64_t align;
  // 0 declares a single value; 64 writes "[64]" after the name.
  uint64_t array_size;
  pv_retval_t retval;
  std::string before;
  std::string after;
  // Holds type, name, array size and alignment. An alignment of 0 is recorded as 1, as the row for
  // "n" shows.
  pv_kernel_ptx_param record;
};

TEST(PtxHeaderEdit, Arguments) {
  // A parameter added to "first" needs a comma after the existing one, while the "()" of "second"
  // is opened over several lines. The two oversized numbers would look valid if cut to 32 bits: 1
  // << 32 becomes 0, no alignment, and (1 << 32) + 1 becomes an array of 1.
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
    // A new parameter goes at the end of the list, so the last record is the one just added.
    EXPECT_EQ(def_of(image, c.kernel)->list_params.back(), c.record);
    PtxImage fresh(expected);
    EXPECT_EQ(def_of(fresh, c.kernel)->list_params, def_of(image, c.kernel)->list_params);
  }
}

// nvcc's PTX of a kernel that calls a function, with line information, whose header comments
// and .file path hold what would be code outside them: a commented-out entry of the kernel
// before it, a directive between its parameters and its body, braces and ';' in the path.
std::string commented_nvcc_module() {
  const std::filesystem::path ptx = pv_test::compile_cuda(
      "__device__ __noinline__ int f(int x) { return x * 3 + 1; }\n"
      "extern \"C\" __global__ void kw(int* p, int n) { p[threadIdx.x] = f(p[threadIdx.x]) + n; }\n",
      {"-ptx", "-arch=sm_90", "-lineinfo"}, ".ptx");
  std::string text = pv_test::read_text(ptx);
  const size_t file = text.find(".file\t1 \"");
  EXPECT_NE(file, std::string::npos);
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // above and the text goes back unchanged.
  if (file == std::string::npos) return text;
  text.replace(file, text.find('\n', file) - file, ".file\t1 \"/src/a; b {c/*d}/k.cu\"");
  text.replace(text.find(".visible .entry kw("), 0, "// old: .visible .entry kw(.param .u64 x) {}\n");
  // The search for the entry now stops in the comment inserted above, which holds the same words.
  // That line has ") {}" but no ")" followed by a line break and a brace, so the match is still
  // the real header's end.
  const size_t header_end = text.find(")\n{", text.find(".visible .entry kw("));
  text.replace(header_end, 3, ")\n// .maxntid 64 was too small; {\n{");
  const size_t last_param = text.find("\n)", text.find(".visible .entry kw("));
  // The last parameter now ends in a line comment, so the comma for a further parameter has to go
  // before the comment to count as code.
  text.replace(last_param, 0, " // n, .param .u64 old");
  return text;
}

// What the kernel list and the header edits read of such a module is its code alone.
TEST(PtxHeaderEdit, CommentsAndPathsAreNoCode) {
  const std::string module = commented_nvcc_module();
  PtxImage image(module);
  std::vector<std::string> names;
  ASSERT_EQ(image->get_list_kernel_prototypes(names), PV_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{"kw"});
  ASSERT_EQ(image->parse(), PV_SUCCESS);
  PVKernelDef_CUDA_PTX* def = def_of(image, "kw");
  ASSERT_NE(def, nullptr);
  // Only p and n count; the comments hold two more .param texts.
  EXPECT_EQ(def->list_params.size(), 2u);
  // The commented-out entry has an empty body, so this many instructions can only come from the
  // real one.
  EXPECT_GT(def->list_instructions.size(), 5u);

  struct edit_t {
    const char* name;
    std::function<pv_retval_t()> apply;
    const char* written;  // a line of code the edit writes
  };
  // The order matters: the first edit must add a directive although a comment already names
  // .maxntid, and the second must change the line the first wrote.
  const std::vector<edit_t> edits = {
      {"new directive", [&] { return image->set_kernel_directive("kw", "maxntid", {256}); }, "\n.maxntid 256\n"},
      {"changed directive", [&] { return image->set_kernel_directive("kw", "maxntid", {128, 2}); },
       "\n.maxntid 128, 2\n"},
      {"parameter", [&] { return image->add_argument("kw", ".u64", "pv_extra", true, "global", 8, 0); },
       "\n    .param .align 8 .u64 .ptr .global pv_extra\n"},
  };
  for (const edit_t& edit : edits) {
    SCOPED_TRACE(edit.name);
    ASSERT_EQ(edit.apply(), PV_SUCCESS);
    const std::string text = pv_test::image_text(*image);
    EXPECT_NE(text.find(edit.written), std::string::npos) << text;
    for (const char* comment : {"\n// old: .visible .entry kw(.param .u64 x) {}\n",
                                "\n// .maxntid 64 was too small; {\n", " // n, .param .u64 old\n",
                                "\"/src/a; b {c/*d}/k.cu\""}) {
      EXPECT_NE(text.find(comment), std::string::npos) << comment;
    }
    pv_test::expect_equals_fresh_parse(*image, "kw");
  }
  EXPECT_EQ(def_of(image, "kw")->list_params.back().name, "pv_extra");
  std::vector<uint8_t> cubin;
  testing::internal::CaptureStderr();
  // With no architecture given, the module's .target line decides. One run covers all three edits
  // together.
  const pv_retval_t retval = image->__assemble("", cubin);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(retval, PV_SUCCESS) << report;
}

}  // namespace
