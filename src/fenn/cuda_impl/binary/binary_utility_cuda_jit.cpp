#include <map>

#include "common/base/report.h"
#include "fenn/cuda_impl/binary/binary_utility_cuda.h"

namespace {

// The CUDA driver's base of the architecture-specific JIT targets.
constexpr uint32_t kJitArchSpecificBase = 0x10000;
// What an architecture without a JIT target gives: the driver's targets start at 30.
constexpr uint32_t kNoJitTarget = 0;

}  // namespace

pv_cuda_jit_target_t PVBinaryUtility_CUDA::arch_str_to_jit_target(std::string arch) {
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
  // An unknown text comes from a caller or a binary: reported, not the end of the host's process.
  if (found == match_map.end()) {
    PV_ERROR("no match for arch_version: %s", arch.c_str());
    return kNoJitTarget;
  }
  return found->second;
}
