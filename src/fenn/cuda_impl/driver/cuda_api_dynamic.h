#pragma once

// The CUDA calls resolved from the installed driver and runtime. Nothing is loaded until the
// first call of a library's entry points; then each library is looked up once: among the
// libraries the process has already loaded first (an application that uses the runtime
// brings its own), then by dlopen of the names given. A library or entry point that cannot
// be found is reported once, and every call that needs it returns 3 (PV_FAILED_SDK).

#include <mutex>
#include <string>
#include <vector>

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
  // One library and the entry points taken from it, resolved together on first use.
  struct __library_t {
    const char* what;  // "CUDA driver" or "CUDA runtime", for reports
    std::vector<std::string> names;
    std::vector<const char*> symbols;
    std::vector<void*> entries;  // parallel to symbols; null when not found
    void* handle = nullptr;      // our own dlopen reference, released by the destructor
    std::once_flag once;
  };

  // The entry point symbols[index] of library, or null after the report of the first miss.
  void* __entry(__library_t& library, size_t index);
  void __resolve(__library_t& library);

  bool _search_loaded;
  __library_t _driver;
  __library_t _runtime;
};
