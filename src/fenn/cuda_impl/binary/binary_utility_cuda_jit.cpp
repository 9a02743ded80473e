#include <map>

#include "common/base/report.h"
#include "fenn/cuda_impl/binary/binary_utility_cuda.h"

namespace {

// The CUDA driver's base of the architecture-specific JIT targets.
constexpr uint32_t kJitArchSpecificBase = 0x10000;

}  // namespace

const std::vector<pv_cuda_arch_t>& PVBinaryUtility_CUDA::list_known_archs() {
  static const std::vector<pv_cuda_arch_t> archs = {
      {30, true, false},  {32, true, false},  {35, true, false},  {37, true, false},  {50, true, false},
      {52, true, false},  {53, true, false},  {60, true, false},  {61, true, false},  {62, true, false},
      {70, true, false},  {72, true, false},  {75, true, false},  {80, true, false},  {86, true, false},
      {87, true, false},  {89, true, false},  {90, true, true},   {100, true, true},  {101, true, true},
      {103, false, true}, {110, false, true}, {120, true, true},  {121, false, true},
  };
  return archs;
}

pv_retval_t PVBinaryUtility_CUDA::arch_str_to_jit_target(std::string arch, uint32_t& target) {
  static const std::map<std::string, uint32_t> match_map = [] {
    std::map<std::string, uint32_t> map;
    for (const pv_cuda_arch_t& entry : list_known_archs()) {
      if (!entry.jit_target) continue;
      map.emplace(std::to_string(entry.sm), entry.sm);
      if (entry.arch_specific) map.emplace(std::to_string(entry.sm) + "a", kJitArchSpecificBase + entry.sm);
    }
    return map;
  }();
  auto found = match_map.find(arch);
  if (found == match_map.end()) {
    PV_WARN("no match for arch_version: %s", arch.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  target = found->second;
  return PV_SUCCESS;
}
