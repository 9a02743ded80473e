/*
 * Holds the table of known architectures and compares architecture texts by their leading digits.
 * The ordering comparisons turn both digit runs into numbers first and answer false when either
 * fails to parse, while equality stays purely textual and needs no parsing.
 */
#include "fenn/cuda_impl/arch/cuda_arch.h"

#include "common/util/util_numeric.h"

namespace {

std::string leading_digits(const std::string& arch) {
  size_t end = 0;
  while (end < arch.size() && arch[end] >= '0' && arch[end] <= '9') ++end;
  // "100a" gives "100"; a text that starts with a letter gives an empty string.
  return arch.substr(0, end);
}

// Both digit runs as numbers. An architecture text comes from binaries and callers, so a text
// that has no number is reported (by the parser) and refused instead of ending the process.
bool arch_numbers(const std::string& arch, const std::string& other, uint32_t& n_arch, uint32_t& n_other) {
  // The second text is not parsed once the first has failed.
  return PVUtilNumeric::parse_unsigned<uint32_t>(leading_digits(arch), 10, n_arch) == PV_SUCCESS &&
         PVUtilNumeric::parse_unsigned<uint32_t>(leading_digits(other), 10, n_other) == PV_SUCCESS;
}

}  // namespace

namespace pv_cuda_arch {

const std::vector<pv_cuda_arch_t>& known() {
  // Built on the first call and shared afterwards, so the returned reference stays valid.
  static const std::vector<pv_cuda_arch_t> archs = {
      {30, true, false},  {32, true, false},  {35, true, false},  {37, true, false},  {50, true, false},
      {52, true, false},  {53, true, false},  {60, true, false},  {61, true, false},  {62, true, false},
      {70, true, false},  {72, true, false},  {75, true, false},  {80, true, false},  {86, true, false},
      {87, true, false},  {89, true, false},  {90, true, true},   {100, true, true},  {101, true, true},
      {103, false, true}, {110, false, true}, {120, true, true},  {121, false, true},
  };
  return archs;
}

bool equal(const std::string& arch, const std::string& other, bool digits_only) {
  if (!digits_only) return arch == other;
  std::string digits_arch = leading_digits(arch);
  std::string digits_other = leading_digits(other);
  // Without this, two different texts that both lack leading digits would compare equal.
  if (digits_arch.empty() || digits_other.empty()) return arch == other;
  return digits_arch == digits_other;
}

bool greater_or_equal(const std::string& arch, const std::string& other, bool digits_only) {
  uint32_t n_arch = 0;
  uint32_t n_other = 0;
  if (!arch_numbers(arch, other, n_arch, n_other)) return false;
  if (n_arch != n_other) return n_arch > n_other;
  // "90a" against "90" is true with digits_only and false without.
  return digits_only || arch == other;
}

bool greater(const std::string& arch, const std::string& other) {
  uint32_t n_arch = 0;
  uint32_t n_other = 0;
  if (!arch_numbers(arch, other, n_arch, n_other)) return false;
  return n_arch > n_other;
}

}  // namespace pv_cuda_arch
