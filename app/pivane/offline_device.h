#pragma once

// The CUDA calls of a machine without a GPU, for commands that instrument but never launch: a
// compute capability 9.0 device whose memory is host memory. The trace buffer that an
// instrumentation allocates only becomes a launch argument, so nothing reads it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "fenn/cuda_impl/driver/cuda_api.h"

namespace pivane {

class OfflineDevice : public PVCudaApi {
 public:
  int cu_ctx_get_device(pv_cu_device_t* device) override;
  int cu_device_get_attribute(int* value, pv_cu_device_attribute_t attribute, pv_cu_device_t device) override;
  int cu_device_get_name(char* name, int length, pv_cu_device_t device) override;
  int cuda_malloc(void** device_pointer, size_t size) override;
  int cuda_memset(void* device_pointer, int value, size_t count) override;
  int cuda_memcpy(void* destination, const void* source, size_t count, pv_cuda_memcpy_kind_t kind) override;
  int cuda_free(void* device_pointer) override;

 private:
  // The runtime's code for a bad argument (cudaErrorInvalidValue).
  static constexpr int k_invalid_value = 1;
  // The bytes behind a pointer this device handed out, or null when the range leaves them.
  uint8_t* __range(const void* pointer, size_t count);

  std::map<const void*, std::unique_ptr<uint8_t[]>> _allocations;
  std::map<const void*, size_t> _sizes;
};

}  // namespace pivane
