#pragma once

// Inputs that several benchmarks make with nvcc.

#include <cstdint>
#include <string>
#include <vector>

namespace pv_bench {

// 48 instances of one templated kernel: a program whose cubin is large enough to time.
std::string kernel_family_source();

// The kernel family as a fat binary, every entry compressed for speed (LZ4), for the targets the
// options name (-arch or -gencode); empty when nvcc fails.
std::vector<uint8_t> lz4_fatbin(const std::vector<std::string>& target_options);

}  // namespace pv_bench
