#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/model/instruction.h"
#include "ptx_kernel/ptx_edit_check.h"
#include "ptx_kernel/ptx_kernel_env.h"

namespace {

using pv_test::k_module_header;
using pv_test::PtxImage;

struct header_case_t {
  const char* text;
  pv_retval_t retval;
  const char* target;
};

TEST(PtxImageHeader, VersionTargetAndAddressSize) {
  for (const header_case_t& c : {
           header_case_t{".version 9.0\n.target sm_90a\n.address_size 64\n", PV_SUCCESS, "90"},
           // The -G form names the debug target after a comma.
           header_case_t{".version 9.0\n.target sm_90, debug\n.address_size 64\n", PV_SUCCESS, "90"},
           header_case_t{".version 9.0\n.target compute_90\n.address_size 64\n", PV_FAILED_INVALID_INPUT, ""},
           header_case_t{".target sm_90\n.address_size 64\n", PV_FAILED_INVALID_INPUT, ""},
           header_case_t{".version 9.0\n.target sm_90\n", PV_FAILED_INVALID_INPUT, "90"},
       }) {
    SCOPED_TRACE(c.text);
    PtxImage image(c.text);
    EXPECT_EQ(image->parse(), c.retval);
    EXPECT_EQ(image->params().target, c.target);
    if (c.retval == PV_SUCCESS) {
      EXPECT_EQ(image->params().version, "9.0");
      EXPECT_EQ(image->params().address_size, 64u);
      EXPECT_TRUE(image->get_map_kernel_def().empty());
    }
  }
}

TEST(PtxImage, ParameterLists) {
  PtxImage image(std::string(k_module_header) +
                 ".visible .entry params(\n"
                 "\t.param .align 8 .b8 buf[16],\n"
                 "\t.param .u64 .ptr .global .align 16 p,\n"
                 "\t.param .u32 n, .param .u32 m\n"
                 ")\n{\n\tret;\n}\n"
                 ".entry none\n{\n}\n"
                 ".entry empty()\n{\n\tret;\n}\n");
  PVKernelDef* def = nullptr;
  ASSERT_EQ(image->get_kerneldef_by_name("params", def), PV_SUCCESS);
  auto* ptx = PVKernelDefExt_CUDA_PTX::get_base_ptr(PVKernelDefExt_CUDA_PTX::get_ext_ptr(def));
  ASSERT_NE(ptx, nullptr);
  // Several parameters on one line are each read.
  EXPECT_EQ(ptx->list_params,
            (std::vector<pv_kernel_ptx_param>{
                {".b8", "buf", 16, 8}, {".u64", "p", 0, 16}, {".u32", "n", 0, 1}, {".u32", "m", 0, 1}}));
  ASSERT_EQ(image->get_kerneldef_by_name("none", def), PV_SUCCESS);
  EXPECT_TRUE(PVKernelDefExt_CUDA_PTX::get_base_ptr(PVKernelDefExt_CUDA_PTX::get_ext_ptr(def))->list_params.empty());
  ASSERT_EQ(image->get_kerneldef_by_name("empty", def), PV_SUCCESS);
  EXPECT_EQ(def->list_instructions.size(), 1u);
  EXPECT_EQ(image->get_kerneldef_by_name("missing", def), PV_FAILED_NOT_EXIST);
  EXPECT_EQ(def, nullptr);
}

TEST(PtxImage, KernelsLinesAndDuplicates) {
  // Line 5 holds the first opening brace.
  PtxImage image(std::string(k_module_header) +
                 ".entry a()\n{\n\tret;\n}\n"        // lines 5-8
                 ".entry b() {}\n"                    // line 9
                 ".entry a()\n{\n\texit;\n}\n"        // lines 10-13
                 ".entry tail()\n");
  // The second "a" is not read, and the parse says so.
  testing::internal::CaptureStderr();
  ASSERT_EQ(image->parse(), PV_SUCCESS);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "kernel a: defined again at line 10; only its first definition is read"),
            std::string::npos);
  EXPECT_EQ(image->params().list_kernel_prototypes, (std::vector<std::string>{"a", "b", "a", "tail"}));
  using pieces_t = std::vector<std::pair<uint64_t, std::string_view>>;
  EXPECT_EQ(image->map_kernel_lines.at("a"), (pieces_t{{6, ""}, {7, "\tret;"}, {11, ""}, {12, "\texit;"}}));
  EXPECT_EQ(image->map_kernel_lines.count("b"), 0u);
  auto kernels = image->get_map_kernel_def();
  ASSERT_EQ(kernels.size(), 2u);
  EXPECT_EQ(kernels.at("a")->list_instructions.size(), 1u);
  EXPECT_TRUE(kernels.at("b")->list_instructions.empty());

  PVKernelDef* def = nullptr;
  EXPECT_EQ(image->get_kerneldef_by_name("tail", def), PV_FAILED_INVALID_INPUT);
}

// Entry directives are found past ".entry" texts that are none (no blank after the word) and
// with their linkage on another line.
TEST(PtxImage, EntriesAmongLookalikeTexts) {
  PtxImage image(std::string(k_module_header) +
                 ".global .u32 entry_count; // .entryway, .entry(\n"
                 ".visible\n\t.entry a(\n\t.param .u32 a_n\n)\n{\n}\n"
                 ".weak .entry\tb() {}\n"
                 ".entry_like .entry c() {}\n"
                 ".entry nested() {\n{\n\t{ ret; }\n}\n\tret;\n}\n"
                 ".entry open() {\n{\n\tret;\n}\n");
  std::vector<std::string> names;
  ASSERT_EQ(image->get_list_kernel_prototypes(names), PV_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "nested", "open"}));
  PVKernelDef* nested = nullptr;
  ASSERT_EQ(image->get_kerneldef_by_name("nested", nested), PV_SUCCESS);
  EXPECT_EQ(nested->list_instructions.size(), 2u);
  PVKernelDef* open = nullptr;
  EXPECT_EQ(image->get_kerneldef_by_name("open", open), PV_FAILED_INVALID_INPUT);
  PVKernelDef* def = nullptr;
  ASSERT_EQ(image->get_kerneldef_by_name("a", def), PV_SUCCESS);
  auto* ptx = PVKernelDefExt_CUDA_PTX::get_base_ptr(PVKernelDefExt_CUDA_PTX::get_ext_ptr(def));
  ASSERT_NE(ptx, nullptr);
  ASSERT_EQ(ptx->list_params.size(), 1u);
  EXPECT_EQ(ptx->list_params[0].name, "a_n");
}

TEST(PtxImage, FailingKernelStopsTheParseAndNamesItsLine) {
  const std::string text = std::string(k_module_header) +
                           ".entry first()\n{\n\tret;\n}\n"
                           ".entry second()\n{\n\tret;\n\tfrobnicate %r1;\n}\n"
                           ".entry third()\n{\n\tret;\n}\n";
  PtxImage image(text);
  EXPECT_EQ(image->parse(), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(image->_map_kernel_def_ptx.count("first"), 1u);
  EXPECT_EQ(image->_map_kernel_def_ptx.count("third"), 0u);
  EXPECT_TRUE(image->get_map_kernel_def().empty());
  uint64_t line = 0;
  std::string statement;
  std::string reason;
  ASSERT_EQ(image->get_parse_failure("second", line, statement, reason), PV_SUCCESS);
  EXPECT_EQ(line, 12u);
  EXPECT_EQ(statement, "frobnicate %r1;");
  EXPECT_EQ(reason, "statement does not decode");
  EXPECT_EQ(image->get_parse_failure("first", line, statement, reason), PV_FAILED_NOT_EXIST);
  // The form without the reason, which programs built before it was added still call.
  line = 0;
  statement.clear();
  ASSERT_EQ(image->get_parse_failure("second", line, statement), PV_SUCCESS);
  EXPECT_EQ(line, 12u);
  EXPECT_EQ(statement, "frobnicate %r1;");

  std::vector<std::string> names;
  EXPECT_EQ(image->get_list_kernel_prototypes(names), PV_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
  PVKernelDef* def = nullptr;
  EXPECT_EQ(image->get_kerneldef_by_name("third", def), PV_SUCCESS);
}

// Looking kernels up one by one reads the module once; a new text is read again.
TEST(PtxImage, KernelsLookedUpByNameAndARefill) {
  constexpr int k_kernels = 4000;
  std::string text = k_module_header;
  for (int i = 0; i < k_kernels; ++i) text += ".entry k" + std::to_string(i) + "()\n{\n\tret;\n}\n";
  PtxImage image(text);
  // The host's, and kept past the refill, which lets go of them.
  std::vector<std::unique_ptr<PVKernelDef>> taken;
  for (int i = k_kernels - 1; i >= 0; --i) {
    PVKernelDef* def = nullptr;
    ASSERT_EQ(image->get_kerneldef_by_name("k" + std::to_string(i), def), PV_SUCCESS) << i;
    taken.emplace_back(def);
    ASSERT_EQ(def->list_instructions.size(), 1u);
  }
  using pieces_t = std::vector<std::pair<uint64_t, std::string_view>>;
  const pieces_t last_pieces{{6 + 4 * 3999, ""}, {7 + 4 * 3999, "\tret;"}};  // from its brace line
  EXPECT_EQ(image->map_kernel_lines.at("k3999"), last_pieces);

  // The line map reads the text it was built from until the next build, however many fills
  // come between.
  const std::string other = std::string(k_module_header) + ".entry other()\n{\n\tret;\n\tret;\n}\n";
  image->fill(text.data(), 1);
  image->fill(other.data(), other.size());
  EXPECT_EQ(image->map_kernel_lines.at("k3999"), last_pieces);
  PVKernelDef* def = nullptr;
  ASSERT_EQ(image->get_kerneldef_by_name("other", def), PV_SUCCESS);
  EXPECT_EQ(def->list_instructions.size(), 2u);
  EXPECT_EQ(image->map_kernel_lines.count("k3999"), 0u);
  EXPECT_EQ(image->map_kernel_lines.at("other"), (pieces_t{{6, ""}, {7, "\tret;"}, {8, "\tret;"}}));
}

// String literals and scope-marker comments are opaque to the body parse: a comment mark, a
// brace or a ';' in them hides, opens, closes or joins no statement, and a marker comment ends at
// its line's end. Code inserted before pc 1 lands right after the first instruction.
TEST(PtxImage, StringsAndMarkerCommentsHideNoStatement) {
  struct row_t {
    const char* what;
    const char* body;
  };
  const row_t rows[] = {
      {"a line comment mark in a string", "\t.pragma \"//\";\n"},
      {"block comment marks in strings", "\t.pragma \"/*\";\n\tmov.u32 %r3, 3;\n\t.pragma \"*/\";\n"},
      {"braces in strings", "\t.pragma \"}\";\n\tmov.u32 %r3, 3;\n\t.pragma \"{\";\n"},
      {"a ';' in a string", "\t.pragma \"a;b\";\n"},
      {"a marker comment that names a directive", "\t// __PV_SCOPE_START__ see .branchtargets\n"},
      {"a marker comment that ends with ';'", "\t// __PV_SCOPE_END__ 7;\n"},
      {"a marker comment that holds a block comment mark",
       "\t// __PV_SCOPE_START__ /* not opened\n\tmov.u32 %r3, 3;\n\t// */\n"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string body(row.body);
    PtxImage image(std::string(k_module_header) + ".visible .entry k()\n{\n\t.reg .b32 %r<4>;\n" + body +
                   "\tmov.u32 %r1, 1;\n\tmov.u32 %r2, 2;\n\tret;\n}\n");
    PVKernelDef_CUDA_PTX* def = pv_test::kernel_of(*image, "k");
    if (def == nullptr) continue;
    std::vector<std::string> listed;
    for (PVInstruction* instruction : def->list_instructions) listed.push_back(instruction->str(true, true));
    std::vector<std::string> expected{"mov.u32\t%r1, 1;", "mov.u32\t%r2, 2;", "ret;"};
    if (body.find("%r3") != std::string::npos) expected.insert(expected.begin(), "mov.u32\t%r3, 3;");
    EXPECT_EQ(listed, expected);

    if (image->insert_instruction("k", 1, "add.s32 %r2, %r2, 1;", true) != PV_SUCCESS) {
      ADD_FAILURE() << "insert refused";
      continue;
    }
    pv_test::expect_equals_fresh_parse(*image, "k");
    EXPECT_EQ(def->list_instructions[1]->str(true, true), "add.s32\t%r2, %r2, 1;");
  }
}

// What a host sees of an image through its queries: each kernel of the map with its statements,
// and the kernel "second" by name.
std::string answers(PVBinaryImage_CUDAPTX& image) {
  std::string out;
  for (const auto& [name, def] : image.get_map_kernel_def()) {
    out += name + ":" + std::to_string(def->list_instructions.size()) + " ";
  }
  PVKernelDef* second = nullptr;
  if (image.get_kerneldef_by_name("second", second) == PV_SUCCESS) {
    out += "second " + std::to_string(second->list_instructions.size());
  }
  return out;
}

// New text ends the old text's definitions for the image, however the host took them: every
// query, and an edit, then answers as a fresh image of the new text does, while the definitions
// the host holds stay its own and whole.
TEST(PtxImage, ARefillAnswersForTheNewTextAlone) {
  const auto module = [](const char* first, int second_statements) {
    std::string text = std::string(k_module_header) + ".entry " + first + "()\n{\n\tret;\n}\n.entry second()\n{\n";
    for (int k = 0; k < second_statements; ++k) text += "\tret;\n";
    return text + "}\n";
  };
  const std::string old_text = module("first", 5);
  const std::string new_text = module("renamed", 2);
  PtxImage fresh(new_text);
  const std::string fresh_answers = answers(*fresh);
  ASSERT_EQ(fresh_answers, "renamed:1 second:2 second 2");
  ASSERT_EQ(fresh->insert_instruction("second", 0, "exit;", true), PV_SUCCESS);
  const std::string fresh_edited = pv_test::image_text(*fresh);

  enum class take_t { nothing, parse_only, by_name, map, map_deleted };
  for (const take_t take : {take_t::nothing, take_t::parse_only, take_t::by_name, take_t::map, take_t::map_deleted}) {
    SCOPED_TRACE(static_cast<int>(take));
    PtxImage image(old_text);
    std::map<std::string, PVKernelDef*> held;
    if (take == take_t::parse_only) {
      ASSERT_EQ(image->parse(), PV_SUCCESS);
    }
    if (take == take_t::by_name) {
      ASSERT_EQ(image->get_kerneldef_by_name("second", held["second"]), PV_SUCCESS);
    }
    if (take == take_t::map || take == take_t::map_deleted) held = image->get_map_kernel_def();
    if (take == take_t::map_deleted) {
      for (auto& [name, def] : held) delete def;
      held.clear();
    }
    ASSERT_EQ(image->fill(new_text.data(), new_text.size()), PV_SUCCESS);
    EXPECT_EQ(answers(*image), fresh_answers);
    for (const auto& [name, def] : image->_map_kernel_def_ptx) {
      if (held.count(name) != 0) {
        EXPECT_NE(held.at(name), def) << name;
      }
    }
    EXPECT_EQ(image->insert_instruction("second", 0, "exit;", true), PV_SUCCESS);
    EXPECT_EQ(pv_test::image_text(*image), fresh_edited);
    for (auto& [name, def] : held) {
      EXPECT_EQ(def->list_instructions.size(), name == "second" ? 5u : 1u) << name;
      delete def;
    }
  }
}

struct kernel_row_t {
  const char* label;
  std::string kernels;
  // Each kernel of the module in text order, with its number of statements.
  std::vector<std::pair<std::string, size_t>> defined;
  // Names that the module declares without defining a kernel of them.
  std::vector<std::string> declared_only;
};

// A kernel's name is the .entry name as written, and a declaration, which has no body, is no
// kernel: it neither takes the body of the kernel after it nor makes its own definition a second
// one. ptxas takes every module of the table.
TEST(PtxImage, KernelNamesAndDeclarations) {
  const std::vector<kernel_row_t> rows = {
      {"brace after the name", ".visible .entry k1{ ret; }\n.entry k2 {\n\tret;\n\tret;\n}\n",
       {{"k1", 1}, {"k2", 2}}, {}},
      {"';' after the name", ".entry k4;\n.entry k4 { ret; }\n", {{"k4", 1}}, {}},
      {"extern declaration before a kernel",
       ".extern .entry ext(.param .u32 a);\n.visible .entry k6()\n{\n\tret;\n}\n", {{"k6", 1}}, {"ext"}},
      {"visible declaration, then its definition",
       ".visible .entry k7(.param .u32 a);\n.weak .entry w(\n\t.param .u32 a\n);\n"
       ".visible .entry k7(.param .u32 a)\n{\n\tret;\n}\n.weak .entry w(.param .u32 a) { ret; ret; }\n",
       {{"k7", 1}, {"w", 2}}, {}},
      // The ';' of a .pragma between the header and the body ends no declaration.
      {"pragma before the body", ".visible .entry k9() .maxntid 32, 1, 1 .pragma \"nounroll\";\n{\n\tret;\n}\n",
       {{"k9", 1}}, {}},
  };
  for (const kernel_row_t& row : rows) {
    SCOPED_TRACE(row.label);
    PtxImage image(std::string(k_module_header) + row.kernels);
    std::vector<uint8_t> cubin;
    testing::internal::CaptureStderr();
    const pv_retval_t assembled = image->__assemble("", cubin);
    const std::string ptxas_report = testing::internal::GetCapturedStderr();
    ASSERT_EQ(assembled, PV_SUCCESS) << ptxas_report;

    std::vector<std::string> names;
    for (const auto& [name, count] : row.defined) names.push_back(name);
    std::vector<std::string> listed;
    ASSERT_EQ(image->get_list_kernel_prototypes(listed), PV_SUCCESS);
    EXPECT_EQ(listed, names);
    testing::internal::CaptureStderr();
    ASSERT_EQ(image->parse(), PV_SUCCESS);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report, "");
    EXPECT_EQ(image->params().list_kernel_prototypes, names);
    for (const auto& [name, count] : row.defined) {
      PVKernelDef* def = nullptr;
      EXPECT_EQ(image->get_kerneldef_by_name(name, def), PV_SUCCESS) << name;
      if (def == nullptr) continue;
      EXPECT_EQ(def->list_instructions.size(), count) << name;
      EXPECT_EQ(image->map_kernel_lines.count(name), 1u) << name;
    }
    for (const std::string& name : row.declared_only) {
      PVKernelDef* def = nullptr;
      testing::internal::CaptureStderr();
      EXPECT_EQ(image->get_kerneldef_by_name(name, def), PV_FAILED_NOT_EXIST) << name;
      testing::internal::GetCapturedStderr();
    }
  }
}

// Parameters written on one line are each the kernel's: a name one of them has is taken.
TEST(PtxImage, ParametersOnOneLineAreEachKnownToTheArgumentEdit) {
  const std::string text =
      std::string(k_module_header) + ".visible .entry k(.param .u64 a, .param .u32 b)\n{\n\tret;\n}\n";
  PtxImage image(text);
  testing::internal::CaptureStderr();
  EXPECT_EQ(image->add_argument("k", ".u32", "b", false, "", 0, 0), PV_FAILED_INVALID_INPUT);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(pv_test::image_text(*image), text);
  ASSERT_EQ(image->add_argument("k", ".u32", "c", false, "", 0, 0), PV_SUCCESS);
  PVKernelDef* def = nullptr;
  ASSERT_EQ(image->get_kerneldef_by_name("k", def), PV_SUCCESS);
  auto* ptx = PVKernelDefExt_CUDA_PTX::get_base_ptr(PVKernelDefExt_CUDA_PTX::get_ext_ptr(def));
  ASSERT_NE(ptx, nullptr);
  EXPECT_EQ(ptx->list_params, (std::vector<pv_kernel_ptx_param>{
                                  {".u64", "a", 0, 1}, {".u32", "b", 0, 1}, {".u32", "c", 0, 1}}));
  std::vector<uint8_t> cubin;
  testing::internal::CaptureStderr();
  const pv_retval_t assembled = image->__assemble("", cubin);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(assembled, PV_SUCCESS) << report;
}

TEST(PtxImage, Clones) {
  const std::string text = std::string(k_module_header) + ".entry k()\n{\n\tret;\n}\n";
  PtxImage image(text);
  std::unique_ptr<PVBinaryImageExt_CUDAPTX> unparsed(image->clone());
  ASSERT_NE(unparsed, nullptr);
  EXPECT_TRUE(static_cast<PVBinaryImage_CUDAPTX*>(unparsed.get())->_map_kernel_def_ptx.empty());

  ASSERT_EQ(image->parse(), PV_SUCCESS);
  std::unique_ptr<PVBinaryImageExt_CUDAPTX> parsed(image->clone());
  ASSERT_NE(parsed, nullptr);
  auto copies = static_cast<PVBinaryImage_CUDAPTX*>(parsed.get())->_map_kernel_def_ptx;
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies.at("k"), image->_map_kernel_def_ptx.at("k"));

  EXPECT_EQ(PVBinaryImageExt_CUDAPTX::get_ext_ptr(parsed->get_base_ptr()), parsed.get());
  EXPECT_EQ(PVBinaryImageExt_CUDAPTX::get_ext_ptr(nullptr), nullptr);
}

}  // namespace
