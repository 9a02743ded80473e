#pragma once

// The CUDA calls resolved from the installed driver and runtime. Nothing is loaded until the
// first call of a library's entry points; then each library is looked up once: among the
// libraries the process has already loaded first (an application that uses the runtime
// brings its own), then by dlopen of the names given. A library or entry point that cannot
// be found is reported once, and every call that needs it returns 3 (PV_FAILED_SDK).

#include <string>
#include <vector>

#include "common/util/lazy_library.h"
#include "fenn/cuda_impl/driver/cuda_api.h"

class PVCudaApiDynamic : public PVCudaApi {
 public:
  // The driver "libcuda.so.1" and the runtime of CUDA 13 or 12.
  PVCudaApiDynamic();
  // Other library names, tried in order; a test gives names that resolve to a stand-in or to
  // nothing. Searching the libraries already loaded can be switched off for the same reason.
  PVCudaApiDynamic(std::vector<std::string> driver_names, std::vector<std::string> runtime_names,
                   bool search_loaded);
  ~PVCudaApiDynamic() override;
  PVCudaApiDynamic(const PVCudaApiDynamic&) = delete;
  PVCudaApiDynamic& operator=(const PVCudaApiDynamic&) = delete;

  PV_CUDA_API_OVERRIDES;

 private:
  pv_lazy_library_t _driver;
  pv_lazy_library_t _runtime;
};
