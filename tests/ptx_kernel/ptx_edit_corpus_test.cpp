// Real PTX as the measure of editing: every edit of the table is applied to every kernel of
// nvcc's output for the corpus sources and of a sample of the CUDA libraries' PTX entries;
// after each edit the definition equals a fresh parse of the edited text, and the edited
// module assembles with ptxas.

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ptx_kernel/ptx_corpus.h"
#include "ptx_kernel/ptx_edit_check.h"

namespace {

struct edit_t {
  const char* name;
  // Applies the edit to one kernel; the code of the edit.
  std::function<pv_retval_t(PVBinaryImage_CUDAPTX&, PVKernelDef_CUDA_PTX&, const std::string&)> apply;
};

const std::vector<edit_t>& edits() {
  static const std::vector<edit_t> table = {
      {"directive",
       [](PVBinaryImage_CUDAPTX& image, PVKernelDef_CUDA_PTX&, const std::string& k) {
         return image.set_kernel_directive(k, "maxnreg", {168});
       }},
      {"parameters of each space",
       [](PVBinaryImage_CUDAPTX& image, PVKernelDef_CUDA_PTX&, const std::string& k) {
         struct arg_t {
           const char* type;
           const char* name;
           bool is_ptr;
           const char* space;
           uint64_t align;
           uint64_t count;
         };
         for (const arg_t& a : {arg_t{".u32", "pv_u32", false, "", 0, 0}, arg_t{".f64", "pv_f64", false, "", 8, 0},
                                arg_t{".u64", "pv_global", true, "global", 8, 0},
                                arg_t{".u64", "pv_shared", true, ".shared", 8, 0},
                                arg_t{".u64", "pv_const", true, ".const", 0, 0},
                                arg_t{".u64", "pv_local", true, ".local", 0, 0},
                                arg_t{".b8", "pv_blob", false, "", 16, 32}}) {
           // ptxas refuses a constant-space pointer parameter in a program that converts
           // constant addresses (cvta.const, written by -G).
           if (std::string(a.space) == ".const" && pv_test::image_text(image).find("cvta.const") != std::string::npos) {
             continue;
           }
           pv_retval_t retval = image.add_argument(k, a.type, a.name, a.is_ptr, a.space, a.align, a.count);
           if (retval != PV_SUCCESS) return retval;
         }
         return PV_SUCCESS;
       }},
      {"grown register vector",
       [](PVBinaryImage_CUDAPTX& image, PVKernelDef_CUDA_PTX& def, const std::string& k) {
         // nvcc declares every register class it uses as a vector at kernel level.
         for (const pv_kernel_ptx_scope_reg& reg : def.list_scope_regs) {
           if (reg.scope_depth == 0 && reg.num > 1) {
             return image.allocate_register(k, reg.name, reg.type, reg.vector_spec, 3, -1, -1);
           }
         }
         return PV_SUCCESS;
       }},
      {"new register and inserted instructions",
       [](PVBinaryImage_CUDAPTX& image, PVKernelDef_CUDA_PTX& def, const std::string& k) {
         if (def.list_instructions.empty()) return PV_SUCCESS;
         pv_retval_t retval = image.allocate_register(k, "%pvx", ".b32", "", 2, -1, -1);
         if (retval != PV_SUCCESS) return retval;
         retval = image.insert_instruction(k, 0, "mov.u32 %pvx0, 1;\nadd.s32 %pvx1, %pvx0, 2;", true);
         if (retval != PV_SUCCESS) return retval;
         const uint64_t last = def.list_instructions.size() - 1;
         return image.insert_instruction(k, last / 2, "add.s32 %pvx0, %pvx0, %pvx1;", last % 2 == 0);
       }},
      {"deleted instruction",
       [](PVBinaryImage_CUDAPTX& image, PVKernelDef_CUDA_PTX& def, const std::string& k) {
         // A move or add of registers and numbers leaves nothing behind that ptxas would miss
         // (a move of a symbol's address may be the one use that makes an access legal).
         for (size_t pc = 0; pc < def.list_instructions.size(); ++pc) {
           std::string text = def.list_instructions[pc]->str(true, true);
           if (text.rfind("mov.", 0) != 0 && text.rfind("add.", 0) != 0) continue;
           const size_t operands = text.find_first_of(" \t");
           bool plain = operands != std::string::npos;
           for (size_t at = operands; plain && at < text.size(); at = text.find(',', at + 1)) {
             const size_t start = text.find_first_not_of(" \t,", at);
             plain = start != std::string::npos && (text[start] == '%' || text[start] == '-' || std::isdigit(
                                                                                                   static_cast<unsigned char>(text[start])));
           }
           if (plain) return image.delete_instruction(k, pc);
         }
         return PV_SUCCESS;
       }},
      {"deleted call and the statements after it",
       [](PVBinaryImage_CUDAPTX& image, PVKernelDef_CUDA_PTX& def, const std::string& k) {
         // nvcc writes a call over several lines; the edits after its deletion must land on
         // the statements they name. The loads of the call's results go with it (ptxas crashes
         // on a load of a result that no call wrote).
         auto starts = [&def](uint64_t pc, const char* word) {
           return pc < def.list_instructions.size() &&
                  def.list_instructions[pc]->str(true, true).rfind(word, 0) == 0;
         };
         for (uint64_t pc = 0; pc + 2 < def.list_instructions.size(); ++pc) {
           if (!starts(pc, "call")) continue;
           pv_retval_t retval = image.delete_instruction(k, pc);
           while (retval == PV_SUCCESS && starts(pc, "ld.param")) retval = image.delete_instruction(k, pc);
           if (retval != PV_SUCCESS || pc >= def.list_instructions.size()) return retval;
           retval = image.insert_instruction(k, pc, "add.s32 %pvx0,\n%pvx0,\n%pvx1;", true);
           return retval == PV_SUCCESS ? image.insert_instruction(k, pc + 1, "mov.u32 %pvx1, 4;", true) : retval;
         }
         return PV_SUCCESS;
       }},
      {"inserted statement of three lines, deleted again",
       [](PVBinaryImage_CUDAPTX& image, PVKernelDef_CUDA_PTX& def, const std::string& k) {
         if (def.list_instructions.empty()) return PV_SUCCESS;
         const uint64_t pc = def.list_instructions.size() / 2;
         pv_retval_t retval = image.insert_instruction(k, pc, "add.s32 %pvx1,\n%pvx1,\n2;", true);
         if (retval == PV_SUCCESS) retval = image.insert_instruction(k, pc, "mov.u32 %pvx0, 3;", false);
         if (retval == PV_SUCCESS) retval = image.delete_instruction(k, pc);
         return retval == PV_SUCCESS ? image.insert_instruction(k, pc, "mov.u32 %pvx1, %pvx0;", false) : retval;
       }},
  };
  return table;
}

void expect_assembles(PVBinaryImage_CUDAPTX& image) {
  std::vector<uint8_t> cubin;
  testing::internal::CaptureStderr();
  pv_retval_t retval = image.__assemble("", cubin);
  std::string report = testing::internal::GetCapturedStderr();
  ASSERT_EQ(retval, PV_SUCCESS) << report << pv_test::image_text(image);
  EXPECT_FALSE(cubin.empty());
}

// Applies every edit to every kernel of the module, one after the other, checks the
// definition after each, and assembles the module that carries them all (one ptxas run per
// module keeps the suite's time in bounds).
void expect_edits_hold(const std::string& text, const std::string& label) {
  SCOPED_TRACE(label);
  pv_test::PtxImage image(text);
  ASSERT_EQ(image->parse(), PV_SUCCESS);
  for (const edit_t& edit : edits()) {
    SCOPED_TRACE(edit.name);
    for (const std::string& kernel : image->params().list_kernel_prototypes) {
      PVKernelDef_CUDA_PTX* def = pv_test::kernel_of(*image, kernel);
      ASSERT_NE(def, nullptr);
      ASSERT_EQ(edit.apply(*image, *def, kernel), PV_SUCCESS) << kernel;
      pv_test::expect_equals_fresh_parse(*image, kernel);
      if (testing::Test::HasFailure()) return;
    }
  }
  expect_assembles(*image);
}

class PtxEditNvccCorpus : public ::testing::TestWithParam<pv_test::nvcc_case_t> {};

TEST_P(PtxEditNvccCorpus, EveryEditHoldsAndAssembles) {
  std::vector<uint8_t> source = pv_test::read_file(pv_test::ptx_corpus_dir() / GetParam().source);
  ASSERT_FALSE(source.empty());
  auto ptx = pv_test::compile_cuda(std::string(source.begin(), source.end()), GetParam().options, ".ptx");
  std::vector<uint8_t> text = pv_test::read_file(ptx);
  expect_edits_hold(std::string(text.begin(), text.end()), ptx.string());
}

INSTANTIATE_TEST_SUITE_P(Corpus, PtxEditNvccCorpus, ::testing::ValuesIn(pv_test::ptx_nvcc_cases()),
                         pv_test::ptx_nvcc_case_name);

// The smallest PTX entry with kernels of each library.
TEST(PtxEditFatbinCorpus, EveryEditHoldsAndAssembles) {
  std::vector<std::filesystem::path> libraries = pv_test::ptx_cuda_libraries();
  ASSERT_FALSE(libraries.empty()) << "the CUDA libraries are part of the machine";
  for (const auto& library : libraries) {
    pv_test::FatbinPtxLibrary fatbins(library.string());
    std::vector<pv_test::fatbin_ptx_entry_t> entries = fatbins.entries();
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.uncompressed_size < b.uncompressed_size; });
    for (const pv_test::fatbin_ptx_entry_t& entry : entries) {
      std::string text = pv_test::FatbinPtxLibrary::text(entry);
      if (text.find(".entry") == std::string::npos) continue;
      expect_edits_hold(text, library.filename().string() + " PTX entry " + std::to_string(entry.index));
      break;
    }
  }
}

// Comments that span lines beside statements, as a person writes them. The second kernel is
// what a comment left open by an edit would take away.
const std::string k_commented_module =
    ".version 9.0\n.target sm_90\n.address_size 64\n\n"
    ".visible .entry first(\n\t.param .u64 first_param_0\n)\n{\n"
    "\t.reg .b32 \t%r<5>; /* the kernel's\n"
    "\t   registers */ .reg .b32 \t%q<2>; /* and\n"
    "\t   more */\n"
    "\tmov.u32 \t%r1, 1; /* a comment\n"
    "\t   over lines */ mov.u32 \t%r2, 2;\n"
    "\tadd.s32 \t%r3, %r1, %r2; /* opens\n"
    "\t   and closes */\n"
    "\tret;\n"
    "\t{ .reg .b32 \t%s; mov.u32 \t%s, 1; } mov.u32 \t%r4, 4; /* a block\n"
    "\t   and a comment */\n"
    "}\n\n"
    ".visible .entry second()\n{\n\tret;\n}\n";

TEST(PtxEditBesideComments, EveryEditHoldsAndAssembles) { expect_edits_hold(k_commented_module, "commented module"); }

// An edit keeps every comment delimiter that is not its own and puts its code outside comments.
// Pcs of "first": 0 and 1 the moves around the first comment, 2 the add that opens the second,
// 3 ret, 4 and 5 the moves in and after the one-line block.
TEST(PtxEditBesideComments, EditsKeepForeignDelimitersAndStayOutOfComments) {
  struct row_t {
    const char* what;
    std::function<pv_retval_t(PVBinaryImage_CUDAPTX&)> apply;
  };
  const row_t rows[] = {
      {"deleted: the instruction after a comment's end",
       [](auto& image) { return image.delete_instruction("first", 1); }},
      {"deleted: the instruction after a block on its line, before a comment's start",
       [](auto& image) { return image.delete_instruction("first", 5); }},
      {"inserted before the instruction after a comment's end",
       [](auto& image) { return image.insert_instruction("first", 1, "add.s32 %r4, %r1, 1;", true); }},
      {"inserted after the instruction before a comment's start",
       [](auto& image) { return image.insert_instruction("first", 2, "add.s32 %r4, %r3, 1;", false); }},
      {"inserted after the instruction whose line holds a comment's start",
       [](auto& image) { return image.insert_instruction("first", 0, "add.s32 %r4, %r1, 1;", false); }},
      {"inserted before an instruction that follows another on its line",
       [](auto& image) { return image.insert_instruction("first", 5, "add.s32 %r4, %r1, 1;", true); }},
      {"a fragment holding a comment over lines, its second instruction deleted, then more edits",
       [](auto& image) {
         pv_retval_t retval =
             image.insert_instruction("first", 3, "mov.u32 %r4, 4; /* one\ntwo */ mov.u32 %r4, 5;", true);
         if (retval == PV_SUCCESS) retval = image.delete_instruction("first", 4);
         if (retval == PV_SUCCESS) retval = image.insert_instruction("first", 0, "mov.u32 %r4, 6;", true);
         return retval == PV_SUCCESS ? image.delete_instruction("first", 3) : retval;
       }},
      {"a register declared after a declaration whose line opens a comment",
       [](auto& image) {
         pv_retval_t retval = image.allocate_register("first", "%pv", ".b32", "", 1, -1, -1);
         return retval == PV_SUCCESS ? image.insert_instruction("first", 0, "mov.u32 %pv, 1;", true) : retval;
       }},
      {"a declaration grown on a line that ends a comment",
       [](auto& image) { return image.allocate_register("first", "%q", ".b32", "", 2, -1, -1); }},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    pv_test::PtxImage image(k_commented_module);
    ASSERT_EQ(row.apply(*image), PV_SUCCESS) << pv_test::image_text(*image);
    for (const char* kernel : {"first", "second"}) pv_test::expect_equals_fresh_parse(*image, kernel);
    expect_assembles(*image);
  }
}

}  // namespace
