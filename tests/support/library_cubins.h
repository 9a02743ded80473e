#pragma once

// The sm_90 cubins of the CUDA libraries beside nvcc, visited one at a time: the walk that the
// whole-library tests share (a fixed sample in CI, every cubin from the repo-local scripts).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/fatbin_file.h"

namespace pv_test {

struct library_cubin_t {
  std::string library;               // the library's file name
  const FatbinFile::entry_t& entry;  // where the cubin stands in the library's fat binaries
  std::vector<uint8_t> bytes;        // the cubin, decompressed
  bool leave_library = false;        // set by the visitor to pass over the rest of the library
};

// Visits the sm_90 cubins of the libraries whose file names start with the stems, in the stems'
// order: the first `per_library` of each, every one when it is 0. Each visit runs under traces
// naming the library and the entry. A missing library, fat binaries that do not walk or an
// entry with no content is a fatal test failure, and so is one the visitor raises: each ends
// the walk (call under ASSERT_NO_FATAL_FAILURE to end the test as well). A library with no
// sm_90 cubin (cuFFT ships none) is not visited.
void visit_library_cubins(const std::vector<std::string>& stems, size_t per_library,
                          const std::function<void(library_cubin_t&)>& visit);

}  // namespace pv_test
