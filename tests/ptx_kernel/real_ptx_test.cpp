// Real PTX as the measure: every kernel of nvcc's output for the corpus sources, and of the
// PTX entries of the CUDA libraries' fat binaries, parses, every statement decodes and every
// instruction has its lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ptx_kernel/fatbin_ptx.h"
#include "ptx_kernel/ptx_corpus.h"
#include "ptx_kernel/ptx_kernel_env.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Parses text and checks every kernel; a label names the input in failures.
void expect_module_decodes(const std::string& text, const std::string& label, bool require_kernels = true) {
  SCOPED_TRACE(label);
  pv_test::PtxImage image(text);
  ASSERT_EQ(image->parse(), PV_SUCCESS);
  std::set<std::string> kernels(image->params().list_kernel_prototypes.begin(),
                                image->params().list_kernel_prototypes.end());
  if (require_kernels) {
    ASSERT_FALSE(kernels.empty());
  }
  EXPECT_EQ(image->_map_kernel_def_ptx.size(), kernels.size());
  for (const auto& [name, def] : image->_map_kernel_def_ptx) {
    SCOPED_TRACE(name);
    EXPECT_EQ(def->map_pc_to_lines.size(), def->list_instructions.size());
    if (!def->list_instructions.empty()) {
      EXPECT_EQ(image->map_kernel_lines.count(name), 1u);
      uint64_t first = 0, last = 0;
      EXPECT_EQ(def->get_pc_line_range(def->list_instructions.size() - 1, first, last), PV_SUCCESS);
      EXPECT_LE(first, last);
    }
  }
}

class PtxNvccCorpus : public ::testing::TestWithParam<pv_test::nvcc_case_t> {};

TEST_P(PtxNvccCorpus, EveryKernelParsesAndEveryStatementDecodes) {
  std::vector<uint8_t> source = pv_test::read_file(pv_test::ptx_corpus_dir() / GetParam().source);
  ASSERT_FALSE(source.empty());
  fs::path ptx = pv_test::compile_cuda(std::string(source.begin(), source.end()), GetParam().options, ".ptx");
  std::vector<uint8_t> text = pv_test::read_file(ptx);
  ASSERT_FALSE(text.empty());
  expect_module_decodes(std::string(text.begin(), text.end()), ptx.string());
}

INSTANTIATE_TEST_SUITE_P(Corpus, PtxNvccCorpus, ::testing::ValuesIn(pv_test::ptx_nvcc_cases()),
                         pv_test::ptx_nvcc_case_name);

// CI checks a fixed sample, the two smallest PTX entries with kernels of each library; with
// PV_PTX_FATBIN_ALL=1 in the environment (tools/ptx/run_fatbin_ptx.sh) every entry.
TEST(PtxFatbinCorpus, EveryModuleParsesAndEveryStatementDecodes) {
  std::vector<fs::path> libraries = pv_test::ptx_cuda_libraries();
  ASSERT_EQ(libraries.size(), 3u) << "cuBLAS, NCCL and cuRAND are not all beside nvcc (the CUDA toolkit is incomplete)";
  const char* all = getenv("PV_PTX_FATBIN_ALL");
  const bool every_entry = all != nullptr && std::string(all) == "1";
  size_t modules = 0;
  for (const fs::path& library : libraries) {
    pv_test::FatbinPtxLibrary fatbins(library.string());
    std::vector<pv_test::fatbin_ptx_entry_t> entries = fatbins.entries();
    EXPECT_FALSE(entries.empty()) << library;
    if (!every_entry) {
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.uncompressed_size < b.uncompressed_size;
      });
    }
    size_t checked = 0;
    for (const pv_test::fatbin_ptx_entry_t& entry : entries) {
      std::string text = pv_test::FatbinPtxLibrary::text(entry);
      ASSERT_FALSE(text.empty()) << library << " entry " << entry.index;
      if (!every_entry && text.find(".entry") == std::string::npos) {
        continue;
      }
      expect_module_decodes(text, library.filename().string() + " PTX entry " + std::to_string(entry.index),
                            !every_entry);
      ++modules;
      if (HasFatalFailure()) return;
      if (!every_entry && ++checked == 2) {
        break;
      }
    }
  }
  EXPECT_GT(modules, 0u);
}

}  // namespace
