/*
 * Computes where kernel parameters lie in constant memory, and appends a parameter to a kernel by
 * rewriting the cubin and bringing the definition already built into line with it.
 */
#include <algorithm>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/binary/cubin_params.h"
#include "fenn/cuda_impl/binary/cubin_rewrite_kernel.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

// Lays the parameters out in order from start, rounding each offset up to the parameter's
// alignment; param_base is added afterwards and is not itself aligned. If 8 bytes align to 8,
// sizes {4, 8} from start 0 over base 0x100 give 0x100 and 0x108.
pv_retval_t PVBinaryImage_CUDACubin::get_param_constant_memory_addr(std::vector<uint64_t> list_param_sizes, uint64_t start,
                                                                    std::vector<uint64_t>& list_param_constant_memory_addrs,
                                                                    uint64_t param_base) {
  if (list_param_sizes.empty()) return PV_FAILED_INVALID_INPUT;
  std::vector<uint64_t> addresses;
  uint64_t offset = start;
  for (uint64_t size : list_param_sizes) {
    if (size == 0) return PV_FAILED_INVALID_INPUT;
    const uint64_t alignment = pv_param_alignment(size);
    offset = (offset + alignment - 1) / alignment * alignment;
    addresses.push_back(param_base + offset);
    offset += size;
  }
  // Appended in one go after every size has passed, so a zero size leaves the caller's list as it
  // was.
  list_param_constant_memory_addrs.insert(list_param_constant_memory_addrs.end(), addresses.begin(), addresses.end());
  return PV_SUCCESS;
}

pv_retval_t PVBinaryImage_CUDACubin::add_argument(std::string mangled_prototype, uint32_t size) {
  return pv_guarded_call(this, "adding an argument to a kernel of the cubin", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    pv_retval_t retval = __parse_for_query();
    if (retval != PV_SUCCESS) return retval;
    auto found = _map_kernel_def_sass.find(mangled_prototype);
    if (found == _map_kernel_def_sass.end()) {
      PV_WARN_M("failed to add argument, no kernel with mangled prototype found: mangled_prototype(%s)",
                mangled_prototype.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    auto* def = static_cast<PVKernelDef_CUDA_SASS*>(found->second);
    pv_cubin_kernel_change change;
    change.mangled_prototype = mangled_prototype;
    change.list_added_param_sizes = {size};
    pv_cubin_kernel_change_result result;
    std::vector<uint8_t> rewritten;
    if (PV_CALL_FAILED(retval, pv_rewrite_cubin_kernel(_binary, change, rewritten, result))) {
      PV_WARN_M("failed to write new ELF: kernel(%s)", mangled_prototype.c_str());
      return retval;
    }
    // Replaced only once the rewrite has succeeded; until then a failure leaves both image and
    // definition unchanged.
    _binary = std::move(rewritten);
    // The held definition (none while it was never built) describes the new layout; the image
    // parses the new bytes on its next query and builds new definitions, leaving the old ones to
    // their holders.
    if (def != nullptr) {
      // The reversed lists hold the last parameter first, so the new one goes in front: sizes {4,
      // 8} are held as {8, 4}, adding 16 gives {16, 8, 4}, and list_param_sizes becomes {4, 8,
      // 16}.
      def->list_param_sizes_reversed.insert(def->list_param_sizes_reversed.begin(), size);
      def->list_param_offsets_reversed.insert(def->list_param_offsets_reversed.begin(),
                                              result.params.list_added_offsets[0]);
      def->list_param_sizes.assign(def->list_param_sizes_reversed.rbegin(), def->list_param_sizes_reversed.rend());
    }
    // Comes after the edits, since def was found through the parse state being reset.
    __reset_parse_state();
    return PV_SUCCESS;
  });
}
