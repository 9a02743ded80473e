#pragma once

// The CUDA calls of a machine without a GPU, for commands that instrument but never launch: a
// compute capability 9.0 device whose memory is host memory. The trace buffer that an
// instrumentation allocates only becomes a launch argument, so nothing reads it.

#include <memory>

#include "fenn/cuda_impl/driver/cuda_api.h"

namespace pivane {

// A new such device, to install through the library's interface table (cuda_api_install) for
// as long as the command instruments; what it allocated goes with it.
std::unique_ptr<PVCudaApi> make_offline_device();

}  // namespace pivane
