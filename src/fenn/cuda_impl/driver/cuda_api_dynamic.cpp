/*
 * Forwards each CUDA call to an entry point fetched by position from one of two lazily resolved
 * libraries, driver or runtime. The constructor hands each library its file names and its symbol
 * list; every override then expands PV_CUDA_CALL, which fetches the address, casts it to the
 * matching signature and returns the callee's own result, or PV_FAILED_SDK when there is no
 * address. The enumerations, symbol lists and function types have to agree, since nothing checks
 * them against each other.
 */
#include "fenn/cuda_impl/driver/cuda_api_dynamic.h"

#include <utility>

#include "common/base/report.h"
#include "common/base/retval.h"

namespace {

// Positions in the symbol lists below.
enum : size_t { DRIVER_CTX_GET_DEVICE, DRIVER_DEVICE_GET_ATTRIBUTE, DRIVER_DEVICE_GET_NAME };
// Counts from 0 again, as the runtime has its own list. The order must be that of the names given
// to _runtime in the constructor: RUNTIME_MEMCPY is 2 and "cudaMemcpy" is the third name. Swapping
// two on one side only would call a function through the wrong signature.
enum : size_t { RUNTIME_MALLOC, RUNTIME_MEMSET, RUNTIME_MEMCPY, RUNTIME_FREE };

// The driver's calls take CUdevice and CUdevice_attribute as int and the runtime's cudaMemcpyKind
// as an int-sized enumeration, so these signatures match the C declarations of cuda.h and
// cuda_runtime_api.h.
using cu_ctx_get_device_fn = int (*)(int*);
using cu_device_get_attribute_fn = int (*)(int*, int, int);
using cu_device_get_name_fn = int (*)(char*, int, int);
using cuda_malloc_fn = int (*)(void**, size_t);
using cuda_memset_fn = int (*)(void*, int, size_t);
using cuda_memcpy_fn = int (*)(void*, const void*, size_t, int);
using cuda_free_fn = int (*)(void*);

// F must match the C declaration of the entry, as the cast checks nothing. Turning an object
// pointer into a function pointer is what POSIX requires to work for dlsym results.
template <typename F>
F as_function(void* entry) {
  return reinterpret_cast<F>(entry);
}

}  // namespace

// The unversioned runtime name comes last, so that a versioned library is preferred when loading
// by name.
PVCudaApiDynamic::PVCudaApiDynamic()
    : PVCudaApiDynamic({"libcuda.so.1"}, {"libcudart.so.13", "libcudart.so.12", "libcudart.so"}, true) {}

PVCudaApiDynamic::PVCudaApiDynamic(std::vector<std::string> driver_names, std::vector<std::string> runtime_names,
                                   bool search_loaded)
    : _driver("CUDA driver", std::move(driver_names), {"cuCtxGetDevice", "cuDeviceGetAttribute", "cuDeviceGetName"},
              search_loaded),
      _runtime("CUDA runtime", std::move(runtime_names), {"cudaMalloc", "cudaMemset", "cudaMemcpy", "cudaFree"},
               search_loaded) {}

PVCudaApiDynamic::~PVCudaApiDynamic() = default;

// A missing entry point was reported when the library was resolved; each call still says which
// call failed, since the first report may be long gone from the host's log.
#define PV_CUDA_CALL(library, index, type, call_name, ...)                   \
  do {                                                                       \
    void* entry = (library).entry(static_cast<size_t>(index));               \
    if (entry == nullptr) {                                                  \
      PV_WARN("%s unavailable: no CUDA library provides it", (call_name));   \
      return PV_FAILED_SDK;                                                  \
    }                                                                        \
    return as_function<type>(entry)(__VA_ARGS__);                            \
  } while (0)

// PV_CUDA_CALL returns from the enclosing function on both of its paths, which is why no return
// follows it here or in the overrides below.
int PVCudaApiDynamic::cu_ctx_get_device(pv_cu_device_t* device) {
  PV_CUDA_CALL(_driver, DRIVER_CTX_GET_DEVICE, cu_ctx_get_device_fn, "cuCtxGetDevice", device);
}

int PVCudaApiDynamic::cu_device_get_attribute(int* value, pv_cu_device_attribute_t attribute, pv_cu_device_t device) {
  // The index, function type and printed name must all denote the same call; only the index
  // selects what runs.
  PV_CUDA_CALL(_driver, DRIVER_DEVICE_GET_ATTRIBUTE, cu_device_get_attribute_fn, "cuDeviceGetAttribute", value,
               static_cast<int>(attribute), device);
}

int PVCudaApiDynamic::cu_device_get_name(char* name, int length, pv_cu_device_t device) {
  PV_CUDA_CALL(_driver, DRIVER_DEVICE_GET_NAME, cu_device_get_name_fn, "cuDeviceGetName", name, length, device);
}

// Runtime calls depend on _runtime alone, so they can be available while the driver calls are not,
// and the reverse. Without an entry point, device_pointer is left unwritten.
int PVCudaApiDynamic::cuda_malloc(void** device_pointer, size_t size) {
  PV_CUDA_CALL(_runtime, RUNTIME_MALLOC, cuda_malloc_fn, "cudaMalloc", device_pointer, size);
}

int PVCudaApiDynamic::cuda_memset(void* device_pointer, int value, size_t count) {
  PV_CUDA_CALL(_runtime, RUNTIME_MEMSET, cuda_memset_fn, "cudaMemset", device_pointer, value, count);
}

// The kind is passed on as its number, so the values of pv_cuda_memcpy_kind_t have to stay equal
// to those of cudaMemcpyKind.
int PVCudaApiDynamic::cuda_memcpy(void* destination, const void* source, size_t count, pv_cuda_memcpy_kind_t kind) {
  PV_CUDA_CALL(_runtime, RUNTIME_MEMCPY, cuda_memcpy_fn, "cudaMemcpy", destination, source, count,
               static_cast<int>(kind));
}

int PVCudaApiDynamic::cuda_free(void* device_pointer) {
  PV_CUDA_CALL(_runtime, RUNTIME_FREE, cuda_free_fn, "cudaFree", device_pointer);
}
