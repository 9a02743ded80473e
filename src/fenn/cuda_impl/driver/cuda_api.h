#pragma once

// The library's one way to the CUDA driver and runtime. The library has no link-time
// dependency on either: the calls below go through this interface, whose default form
// resolves each entry point from the installed driver and runtime on first use (see
// cuda_api_dynamic.h). Tests install a stand-in that needs no GPU.
//
// Each operation mirrors one CUDA call and returns that call's own result (a CUresult or a
// cudaError_t, 0 for success). When the entry point cannot be resolved, the default form
// reports it and returns 3 (PV_FAILED_SDK) instead.

#include <cstddef>

#include "common/base/export.h"

// A device ordinal (the driver's CUdevice).
using pv_cu_device_t = int;

// The driver's device attributes that the library reads (CUdevice_attribute values).
enum pv_cu_device_attribute_t : int {
  PV_CU_DEVICE_ATTRIBUTE_CLOCK_RATE = 13,
  PV_CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75,
  PV_CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76,
};

// Directions of a runtime copy (cudaMemcpyKind values).
enum pv_cuda_memcpy_kind_t : int {
  PV_CUDA_MEMCPY_HOST_TO_HOST = 0,
  PV_CUDA_MEMCPY_HOST_TO_DEVICE = 1,
  PV_CUDA_MEMCPY_DEVICE_TO_HOST = 2,
  PV_CUDA_MEMCPY_DEVICE_TO_DEVICE = 3,
  PV_CUDA_MEMCPY_DEFAULT = 4,
};

class PV_EXPORT PVCudaApi {
 public:
  // Inline, so that a program that loads the library with dlopen can derive its own.
  virtual ~PVCudaApi() = default;

  // Driver: cuCtxGetDevice, cuDeviceGetAttribute, cuDeviceGetName.
  virtual int cu_ctx_get_device(pv_cu_device_t* device) = 0;
  virtual int cu_device_get_attribute(int* value, pv_cu_device_attribute_t attribute, pv_cu_device_t device) = 0;
  virtual int cu_device_get_name(char* name, int length, pv_cu_device_t device) = 0;

  // Runtime: cudaMalloc, cudaMemset, cudaMemcpy, cudaFree.
  virtual int cuda_malloc(void** device_pointer, size_t size) = 0;
  virtual int cuda_memset(void* device_pointer, int value, size_t count) = 0;
  virtual int cuda_memcpy(void* destination, const void* source, size_t count, pv_cuda_memcpy_kind_t kind) = 0;
  virtual int cuda_free(void* device_pointer) = 0;

  // The interface every CUDA call of the library goes through: the installed one, or else the
  // process-wide dynamically loaded one.
  static PVCudaApi& get();
  // Makes api the interface of every later call (null: back to the dynamically loaded one) and
  // returns the one installed before (null when none was). The caller keeps ownership. Meant
  // for tests and for hosts that instrument without a GPU, which install before the calls they
  // make, not while other threads call.
  static PVCudaApi* install(PVCudaApi* api);
};

// The overrides that every implementation of the interface declares (the installed one, the
// offline device of `pivane`, the tests' stand-in), written once.
#define PV_CUDA_API_OVERRIDES                                                                                  \
  int cu_ctx_get_device(pv_cu_device_t* device) override;                                                      \
  int cu_device_get_attribute(int* value, pv_cu_device_attribute_t attribute, pv_cu_device_t device) override; \
  int cu_device_get_name(char* name, int length, pv_cu_device_t device) override;                              \
  int cuda_malloc(void** device_pointer, size_t size) override;                                                \
  int cuda_memset(void* device_pointer, int value, size_t count) override;                                     \
  int cuda_memcpy(void* destination, const void* source, size_t count, pv_cuda_memcpy_kind_t kind) override;   \
  int cuda_free(void* device_pointer) override
