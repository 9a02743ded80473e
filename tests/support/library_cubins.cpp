/*
 * Opens each library that cuda_libraries() finds for the stems, walks its fat-binary entries and
 * hands the visitor the content of the ELF entries with arch 90, until the per-library count, the
 * visitor's leave_library flag or a fatal failure stops it.
 */
#include "support/library_cubins.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace pv_test {

void visit_library_cubins(const std::vector<std::string>& stems, size_t per_library,
                          const std::function<void(library_cubin_t&)>& visit) {
  const std::vector<std::filesystem::path> libraries = cuda_libraries(stems);
  ASSERT_EQ(libraries.size(), stems.size()) << "the CUDA libraries beside nvcc";
  for (const std::filesystem::path& library : libraries) {
    SCOPED_TRACE(library.filename().string());
    FatbinFile file(library);
    ASSERT_TRUE(file.error().empty()) << file.error();
    size_t taken = 0;
    for (const FatbinFile::entry_t& e : file.entries()) {
      if (e.entry.kind != PV_CUDA_FATBIN_KIND_ELF || e.entry.arch != 90) continue;
      if (per_library != 0 && taken == per_library) break;
      ++taken;
      SCOPED_TRACE("entry " + std::to_string(e.entry.index) + " of container at " +
                   std::to_string(e.container.offset));
      library_cubin_t cubin{library.filename().string(), e, file.content(e)};
      ASSERT_FALSE(cubin.bytes.empty());
      visit(cubin);
      // A fatal assertion inside the visitor returns only from the visitor, so the walk has to
      // look for it here to stop.
      if (::testing::Test::HasFatalFailure()) return;
      if (cubin.leave_library) break;
    }
  }
}

}  // namespace pv_test
