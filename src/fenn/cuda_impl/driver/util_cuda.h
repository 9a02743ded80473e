#pragma once

// Questions about the calling thread's current CUDA context, asked through the driver seam
// (PVCudaApi::get()), so they fail cleanly with 3 (PV_FAILED_SDK) where no driver is installed.

#include <string>

#include "common/base/retval.h"
#include "fenn/cuda_impl/driver/cuda_api.h"

class PVUtilCUDA {
 public:
  // The device of the current context: 0, or 3 after two warnings (no context, no driver, or a
  // driver failure).
  static pv_retval_t get_current_device(pv_cu_device_t& cu_device);

  // The architecture text of the current context's device: major and minor compute capability
  // in decimal ("90", "89", "120"), with "a" appended under with_suffix for the architectures
  // that have accelerated features ("90a", "121a"). 3 after two warnings when a driver call
  // fails; arch is then unchanged.
  static pv_retval_t get_arch_of_current_context(std::string& arch, bool with_suffix);

  // The text for a compute capability, as above.
  static std::string arch_text(int major, int minor, bool with_suffix);
};
