/*
 * Names the first input in which two SASS kernel definitions differ, with the offset for byte
 * vectors; an empty result means that no compared pair was unequal.
 */
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass_inputs.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

template <class Value>
std::string where_differs(const Value&, const Value&) {
  return "";
}

// Bytes name the first one that differs; a shorter list differs at its end.
std::string where_differs(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Stops at the shorter list's end: {1, 2, 3} against {1, 2} gives " from byte 0x2".
  const size_t at = static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  char text[48];
  std::snprintf(text, sizeof(text), " from byte %#zx", at);
  return text;
}

}  // namespace

std::string pv_sass_input_difference(const PVKernelDef_CUDA_SASS& held, const PVKernelDef_CUDA_SASS& current) {
  std::string difference;
  pv_sass_for_each_input(held, current, [&](const auto& a, const auto& b, const char* what) {
    // Once a difference is recorded, later inputs are not compared.
    if (difference.empty() && !(a == b)) difference = what + where_differs(a, b);
  });
  return difference;
}
