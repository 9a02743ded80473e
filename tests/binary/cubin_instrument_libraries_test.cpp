// The instrumented cubin over a fixed sample of the CUDA libraries' sm_90 cubins (found beside
// nvcc): the first sm_90 cubin of each library with such kernels, its first kernels with parameters rewritten
// unchanged and with three instructions at the entry plus one 8-byte parameter, held by the ELF
// checker and parsed again.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "binary/cubin_instrument_kit.h"
#include "support/fatbin_file.h"

namespace {

using namespace cubin_instrument_kit;

TEST(CubinInstrumentLibraries, SampleKernelsPassTheChecker) {
  ASSERT_NE(sm90(), nullptr);
  const std::vector<std::string> stems = {"libcublas.so.", "libcublasLt.so.", "libnccl.so.", "libcurand.so."};
  const std::vector<std::filesystem::path> libraries = pv_test::cuda_libraries(stems);
  ASSERT_EQ(libraries.size(), stems.size()) << "the CUDA libraries beside nvcc";
  constexpr size_t kKernelsPerCubin = 2;
  size_t nb_rewritten = 0;
  for (const std::filesystem::path& library : libraries) {
    SCOPED_TRACE(library.filename().string());
    pv_test::FatbinFile file(library);
    ASSERT_TRUE(file.error().empty()) << file.error();
    // The first sm_90 cubin with a kernel that has parameters (some hold device functions only).
    size_t taken = 0;
    size_t looked = 0;
    for (const pv_test::FatbinFile::entry_t& e : file.entries()) {
      if (e.entry.kind != PV_CUDA_FATBIN_KIND_ELF || e.entry.arch != 90) continue;
      if (taken != 0 || ++looked > 20) break;
      const std::vector<uint8_t> input = file.content(e);
      ASSERT_FALSE(input.empty());
      PVBinaryImage_CUDACubin image;
      image.fill(input.data(), input.size());
      owned_defs_t defs{image.get_map_kernel_def()};
      for (const auto& [name, def] : defs.defs) {
        if (def->list_param_sizes_reversed.empty() || taken == kKernelsPerCubin) continue;
        ++taken;
        SCOPED_TRACE(name);
        for (const size_t nb_entry : {size_t{0}, size_t{3}}) {
          rewrite_and_check(image, input, static_cast<PVKernelDef_CUDA_SASS*>(def), nb_entry);
          ++nb_rewritten;
        }
      }
    }
    EXPECT_GT(taken, 0u);
  }
  EXPECT_GT(nb_rewritten, 8u);
}

}  // namespace
