/*
 * Asks the driver for the current context's device and its compute capability, and turns the
 * answer into an architecture text. The device query comes first because both attribute queries
 * need its ordinal. Any nonzero driver result is reported and becomes PV_FAILED_SDK.
 */
#include "fenn/cuda_impl/driver/util_cuda.h"

#include "common/base/report.h"
#include "fenn/cuda_impl/arch/cuda_arch.h"

pv_retval_t PVUtilCUDA::get_current_device(pv_cu_device_t& cu_device) {
  int cu_result = PVCudaApi::get().cu_ctx_get_device(&cu_device);
  if (cu_result != 0) {
    // The driver's own code goes into this report, because the caller gets the same PV_FAILED_SDK
    // whatever it was.
    PV_CHECK_RETVAL(cu_result, "cuCtxGetDevice(&cu_device)");
    PV_WARN("failed to obtain CUdevice of current context");
    return PV_FAILED_SDK;
  }
  return PV_SUCCESS;
}

std::string PVUtilCUDA::arch_text(int major, int minor, bool with_suffix) {
  // The numbers are joined as text, not added: 8 and 9 give "89", 12 and 1 give "121".
  std::string text = std::to_string(major) + std::to_string(minor);
  if (with_suffix) {
    // The architectures with an "a" variant come from the same list as the JIT targets.
    for (const pv_cuda_arch_t& known : pv_cuda_arch::known()) {
      // The suffix needs a known architecture of the same number that is marked arch_specific;
      // others keep the plain text even under with_suffix.
      if (known.arch_specific && text == std::to_string(known.sm)) return text + "a";
    }
  }
  return text;
}

pv_retval_t PVUtilCUDA::get_arch_of_current_context(std::string& arch, bool with_suffix) {
  PVCudaApi& api = PVCudaApi::get();
  pv_cu_device_t cu_device = 0;
  int arch_major = 0;
  int arch_minor = 0;
  if (get_current_device(cu_device) != PV_SUCCESS) return PV_FAILED_SDK;
  int cu_result = api.cu_device_get_attribute(&arch_major, PV_CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, cu_device);
  if (cu_result != 0) {
    PV_CHECK_RETVAL(cu_result, "cuDeviceGetAttribute(&arch_major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, cu_device)");
    PV_WARN("failed to obtain major architecture of CUdevice of current context");
    return PV_FAILED_SDK;
  }
  cu_result = api.cu_device_get_attribute(&arch_minor, PV_CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, cu_device);
  if (cu_result != 0) {
    PV_CHECK_RETVAL(cu_result, "cuDeviceGetAttribute(&arch_minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, cu_device)");
    PV_WARN("failed to obtain minor architecture of CUdevice of current context");
    return PV_FAILED_SDK;
  }
  // The output is assigned only after all three queries succeeded.
  arch = arch_text(arch_major, arch_minor, with_suffix);
  return PV_SUCCESS;
}
