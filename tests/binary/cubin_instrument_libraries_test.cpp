// The instrumented cubin over a fixed sample of the CUDA libraries' sm_90 cubins (found beside
// nvcc): the first sm_90 cubin of each library with such kernels, its first kernels with parameters rewritten
// unchanged and with three instructions at the entry plus one 8-byte parameter, held by the ELF
// checker and parsed again.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "binary/cubin_instrument_kit.h"
#include "support/library_cubins.h"

namespace {

using namespace cubin_instrument_kit;

TEST(CubinInstrumentLibraries, SampleKernelsPassTheChecker) {
  ASSERT_NE(sm90(), nullptr);
  constexpr size_t kKernelsPerCubin = 2;
  size_t nb_rewritten = 0;
  std::map<std::string, size_t> taken;  // kernels rewritten, by library
  const std::vector<std::string> stems = {"libcublas.so.", "libcublasLt.so.", "libnccl.so.", "libcurand.so."};
  // The first of a library's first 20 sm_90 cubins with a kernel that has parameters (some hold
  // device functions only).
  auto rewrite_kernels = [&](pv_test::library_cubin_t& cubin) {
    PVBinaryImage_CUDACubin image;
    image.fill(cubin.bytes.data(), cubin.bytes.size());
    owned_defs_t defs{image.get_map_kernel_def()};
    size_t& nb_taken = taken[cubin.library];
    for (const auto& [name, def] : defs.defs) {
      if (def->list_param_sizes_reversed.empty() || nb_taken == kKernelsPerCubin) continue;
      ++nb_taken;
      SCOPED_TRACE(name);
      for (const size_t nb_entry : {size_t{0}, size_t{3}}) {
        rewrite_and_check(image, cubin.bytes, static_cast<PVKernelDef_CUDA_SASS*>(def), nb_entry);
        ++nb_rewritten;
      }
    }
    cubin.leave_library = nb_taken != 0;
  };
  ASSERT_NO_FATAL_FAILURE(pv_test::visit_library_cubins(stems, 20, rewrite_kernels));
  EXPECT_EQ(taken.size(), stems.size()) << "a library with no sm_90 cubin";
  for (const auto& [library, nb_taken] : taken) EXPECT_GT(nb_taken, 0u) << library;
  EXPECT_GT(nb_rewritten, 8u);
}

}  // namespace
