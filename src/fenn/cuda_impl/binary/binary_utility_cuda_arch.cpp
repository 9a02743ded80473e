#include <cstdint>

#include "common/util/util_numeric.h"
#include "fenn/cuda_impl/binary/binary_utility_cuda.h"

namespace {

std::string leading_digits(const std::string& arch) {
  size_t end = 0;
  while (end < arch.size() && arch[end] >= '0' && arch[end] <= '9') ++end;
  return arch.substr(0, end);
}

// Both digit runs as numbers. An architecture text comes from binaries and callers, so a text
// that has no number is reported (by the parser) and refused instead of ending the process.
bool arch_numbers(const std::string& arch, const std::string& other, uint32_t& n_arch, uint32_t& n_other) {
  return PVUtilNumeric::parse_unsigned<uint32_t>(leading_digits(arch), 10, n_arch) == PV_SUCCESS &&
         PVUtilNumeric::parse_unsigned<uint32_t>(leading_digits(other), 10, n_other) == PV_SUCCESS;
}

}  // namespace

bool PVBinaryUtility_CUDA::is_arch_equal(std::string arch, std::string other, bool digits_only) {
  if (!digits_only) return arch == other;
  std::string digits_arch = leading_digits(arch);
  std::string digits_other = leading_digits(other);
  if (digits_arch.empty() || digits_other.empty()) return arch == other;
  return digits_arch == digits_other;
}

bool PVBinaryUtility_CUDA::is_arch_greater_or_equal(std::string arch, std::string other, bool digits_only) {
  uint32_t n_arch = 0;
  uint32_t n_other = 0;
  if (!arch_numbers(arch, other, n_arch, n_other)) return false;
  if (n_arch != n_other) return n_arch > n_other;
  return digits_only || arch == other;
}

bool PVBinaryUtility_CUDA::is_arch_less_or_equal(std::string arch, std::string other, bool digits_only) {
  return is_arch_greater_or_equal(std::move(other), std::move(arch), digits_only);
}

bool PVBinaryUtility_CUDA::is_arch_greater(std::string arch, std::string other) {
  uint32_t n_arch = 0;
  uint32_t n_other = 0;
  if (!arch_numbers(arch, other, n_arch, n_other)) return false;
  return n_arch > n_other;
}

bool PVBinaryUtility_CUDA::is_arch_less(std::string arch, std::string other) {
  return is_arch_greater(std::move(other), std::move(arch));
}
