// The words of the sm_90 and sm_90a text sections of the CUDA libraries beside nvcc (cuBLAS,
// cuBLASLt, NCCL, cuRAND, cuFFT), kernels and device functions, none of which the description was
// authored from: every word decodes and re-encodes bit for bit. CI reads a fixed sample (the first
// two sm_90 cubins of each library, and the first device function of NCCL, whose first cubins
// hold kernels only); PV_SASS90_LIBRARIES=all reads every cubin (tools/sass90/library_corpus.py
// adds the reference's agreement by class).

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "sm90_kit.h"
#include "support/library_cubins.h"

namespace {

using namespace sm90_kit;

// The text sections of a cubin's kernels; the others hold device functions.
std::set<std::string> kernel_sections(const std::vector<uint8_t>& cubin) {
  std::set<std::string> names;
  pv_cubin_elf_t file;
  std::vector<pv_cubin_kernel_record> kernels;
  if (file.open(cubin.data(), cubin.size()) != PV_SUCCESS || pv_read_cubin_kernels(file, "", kernels) != PV_SUCCESS) {
    ADD_FAILURE() << "the kernels of the cubin cannot be read";
    return names;
  }
  for (const pv_cubin_kernel_record& kernel : kernels) names.insert(".text." + kernel.name);
  return names;
}

bool every_cubin() {
  const char* all = std::getenv("PV_SASS90_LIBRARIES");
  return all != nullptr && std::string(all) == "all";
}

TEST(Sass90LibraryWords, EveryWordDecodesAndReencodesBitForBit) {
  PVInstructionSet_SASS* set = sm90_set();
  ASSERT_NE(set, nullptr);
  const std::vector<std::string> stems = {"libcublas.so.", "libcublasLt.so.", "libnccl.so.", "libcurand.so.",
                                          "libcufft.so."};
  roundtrip_tally_t tally;
  size_t nb_cubins = 0;
  auto check_section = [&](const text_section_t& section) {
    for (size_t pc = 0; pc + 16 <= section.bytes.size(); pc += 16) tally.check(set, section.bytes.data() + pc);
  };
  auto check_cubin = [&](pv_test::library_cubin_t& cubin) {
    ++nb_cubins;
    for (const text_section_t& section : text_sections(cubin.bytes)) check_section(section);
  };
  ASSERT_NO_FATAL_FAILURE(pv_test::visit_library_cubins(stems, every_cubin() ? 0 : 2, check_cubin));
  if (!every_cubin()) {
    size_t nb_function_words = 0;
    auto check_first_function = [&](pv_test::library_cubin_t& cubin) {
      const std::set<std::string> kernels = kernel_sections(cubin.bytes);
      for (const text_section_t& section : text_sections(cubin.bytes)) {
        if (kernels.count(section.name) != 0) continue;
        const size_t before = tally.nb_words;
        check_section(section);
        nb_function_words = tally.nb_words - before;
        cubin.leave_library = true;
        return;
      }
    };
    ASSERT_NO_FATAL_FAILURE(pv_test::visit_library_cubins({"libnccl.so."}, 0, check_first_function));
    EXPECT_GT(nb_function_words, 0u) << "no device function in NCCL's sm_90 cubins";
  }
  EXPECT_GT(tally.nb_words, 0u);
  EXPECT_TRUE(tally.empty()) << tally.describe();
  RecordProperty("cubins", static_cast<int>(nb_cubins));
  RecordProperty("words", static_cast<int>(tally.nb_words));
}

}  // namespace
