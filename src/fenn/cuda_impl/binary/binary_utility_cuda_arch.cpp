/*
 * Forwards the architecture comparisons and the list of known architectures to pv_cuda_arch, so no
 * comparison rule is kept here.
 */
#include "fenn/cuda_impl/arch/cuda_arch.h"
#include "fenn/cuda_impl/binary/binary_utility_cuda.h"

bool PVBinaryUtility_CUDA::is_arch_equal(std::string arch, std::string other, bool digits_only) {
  return pv_cuda_arch::equal(arch, other, digits_only);
}

bool PVBinaryUtility_CUDA::is_arch_greater_or_equal(std::string arch, std::string other, bool digits_only) {
  return pv_cuda_arch::greater_or_equal(arch, other, digits_only);
}

// Swapping the operands gives the reverse question: whether "80" is at most "90" is asked as
// whether "90" is at least "80".
bool PVBinaryUtility_CUDA::is_arch_less_or_equal(std::string arch, std::string other, bool digits_only) {
  return pv_cuda_arch::greater_or_equal(other, arch, digits_only);
}

bool PVBinaryUtility_CUDA::is_arch_greater(std::string arch, std::string other) {
  return pv_cuda_arch::greater(arch, other);
}

bool PVBinaryUtility_CUDA::is_arch_less(std::string arch, std::string other) {
  return pv_cuda_arch::greater(other, arch);
}

const std::vector<pv_cuda_arch_t>& PVBinaryUtility_CUDA::list_known_archs() { return pv_cuda_arch::known(); }
