#pragma once

// Architecture texts and the architectures the library knows. Every room asks these questions
// (the SASS decoder, the driver seam, the binary containers), so they live below all of them;
// PVBinaryUtility_CUDA hands them on to hosts.
//
// An architecture text is the SM number with an optional letter suffix ("90", "90a", "100a").
// Comparisons look at its leading digit run, as text or as a number, and at the whole text;
// the suffix has no order of its own.

#include <cstdint>
#include <string>
#include <vector>

// The architectures the library knows, in one list that both the JIT targets and the
// architecture of the current context are read from.
struct pv_cuda_arch_t {
  uint32_t sm;
  bool jit_target;     // the CUDA driver has a JIT target for it
  bool arch_specific;  // it has an "a" variant ("90a")
};

namespace pv_cuda_arch {

const std::vector<pv_cuda_arch_t>& known();

// Without digits_only: the whole texts are equal. With it: the leading digit runs are equal
// as texts ("090" is not "90"), or, when either run is empty, the whole texts are equal.
bool equal(const std::string& arch, const std::string& other, bool digits_only);
// The digit runs compared as numbers; equal numbers count with digits_only, and otherwise
// only when the whole texts are equal. A text without a leading number (or one beyond 32
// bits) is reported and gives false.
bool greater_or_equal(const std::string& arch, const std::string& other, bool digits_only);
// The digit runs compared as numbers; equal numbers give false whatever the suffixes. A text
// without a leading number is reported and gives false.
bool greater(const std::string& arch, const std::string& other);

}  // namespace pv_cuda_arch
