/*
 * Answers the CUDA calls from host memory, with a heap buffer's address serving as the device
 * pointer. _allocations owns the buffers and _sizes keeps the requested lengths under the same
 * keys, so cuda_malloc and cuda_free must change both. Copies and fills pass through __range
 * before they touch memory.
 */
#include "offline_device.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

namespace pivane {

namespace {

class OfflineDevice : public PVCudaApi {
 public:
  PV_CUDA_API_OVERRIDES;

 private:
  // The runtime's code for a bad argument (cudaErrorInvalidValue).
  static constexpr int k_invalid_value = 1;
  // The bytes behind a pointer this device handed out, or null when the range leaves them.
  uint8_t* __range(const void* pointer, size_t count);

  std::map<const void*, std::unique_ptr<uint8_t[]>> _allocations;
  std::map<const void*, size_t> _sizes;
};

int OfflineDevice::cu_ctx_get_device(pv_cu_device_t* device) {
  *device = 0;
  return 0;
}

int OfflineDevice::cu_device_get_attribute(int* value, pv_cu_device_attribute_t attribute, pv_cu_device_t) {
  switch (attribute) {
    case PV_CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: *value = 9; return 0;
    case PV_CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: *value = 0; return 0;
    // An attribute not listed reads as 0 with a success code, so the caller sees no error.
    default: *value = 0; return 0;
  }
}

int OfflineDevice::cu_device_get_name(char* name, int length, pv_cu_device_t) {
  if (length > 0) snprintf(name, static_cast<size_t>(length), "%s", "pivane offline device");
  return 0;
}

int OfflineDevice::cuda_malloc(void** device_pointer, size_t size) {
  // A zero-size request gets a one-byte buffer but is recorded as 0, so __range still refuses a
  // one-byte access to it.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
  *device_pointer = bytes.get();
  // Recorded before the move below, after which bytes.get() would be null.
  _sizes[bytes.get()] = size;
  _allocations[bytes.get()] = std::move(bytes);
  return 0;
}

uint8_t* OfflineDevice::__range(const void* pointer, size_t count) {
  // upper_bound finds the first buffer starting after pointer, so the one before it is the only
  // candidate.
  auto it = _allocations.upper_bound(pointer);
  if (it == _allocations.begin()) return nullptr;
  --it;
  const auto* base = static_cast<const uint8_t*>(it->first);
  const auto* at = static_cast<const uint8_t*>(pointer);
  const size_t offset = static_cast<size_t>(at - base);
  // Subtracting avoids the overflow that offset + count could have. In a 16-byte buffer at offset
  // 10, a count of 6 passes and 7 is refused.
  if (offset > _sizes[it->first] || count > _sizes[it->first] - offset) return nullptr;
  return it->second.get() + offset;
}

int OfflineDevice::cuda_memset(void* device_pointer, int value, size_t count) {
  uint8_t* bytes = __range(device_pointer, count);
  if (bytes == nullptr) return k_invalid_value;
  memset(bytes, value, count);
  return 0;
}

int OfflineDevice::cuda_memcpy(void* destination, const void* source, size_t count, pv_cuda_memcpy_kind_t kind) {
  if (kind != PV_CUDA_MEMCPY_DEVICE_TO_HOST) return k_invalid_value;
  const uint8_t* bytes = __range(source, count);
  if (bytes == nullptr) return k_invalid_value;
  memcpy(destination, bytes, count);
  return 0;
}

int OfflineDevice::cuda_free(void* device_pointer) {
  // Only the address cuda_malloc returned matches a key; one inside a buffer, or already freed, is
  // refused. Erasing the entry frees the buffer.
  if (_allocations.erase(device_pointer) == 0) return k_invalid_value;
  _sizes.erase(device_pointer);
  return 0;
}

}  // namespace

std::unique_ptr<PVCudaApi> make_offline_device() { return std::make_unique<OfflineDevice>(); }

}  // namespace pivane
