#include "support/cuda_stand_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace pv_test {

namespace {

// Above the canonical x86-64 address range: any host access through such a pointer faults.
constexpr uint64_t k_device_base = 0xD000'0000'0000'0000ull;
// Each allocation gets its own 4 GiB window, so an address past its end belongs to no other.
constexpr uint64_t k_device_stride = 1ull << 32;

std::string hex(uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

CudaStandIn::CudaStandIn() : _next_address(k_device_base) { _previous = PVCudaApi::install(this); }

// The previous API is back in place before anything is reported. ADD_FAILURE() does not stop the
// function, so one run shows all remaining faults and leaks.
CudaStandIn::~CudaStandIn() {
  PVCudaApi::install(_previous);
  for (const std::string& fault : _faults) ADD_FAILURE() << "CUDA stand-in: " << fault;
  for (const auto& [address, bytes] : _allocations) {
    ADD_FAILURE() << "CUDA stand-in: leaked " << bytes.size() << " bytes at " << hex(address);
  }
}

// A call is counted even when it then fails. After fail(call, 5, 2), two calls return 0 while
// nb_ok falls to 0, and the third and later ones return 5 until fail() is called again. The
// default entry holds code 0 and lets calls through.
int CudaStandIn::__enter(cuda_call_t call) {
  ++_calls[static_cast<size_t>(call)];
  __failure_t& failure = _failures[static_cast<size_t>(call)];
  if (failure.nb_ok > 0) {
    --failure.nb_ok;
    return 0;
  }
  return failure.code;
}

int CudaStandIn::cu_ctx_get_device(pv_cu_device_t* device) {
  if (int code = __enter(cuda_call_t::ctx_get_device)) return code;
  if (_no_context) return k_no_context;
  *device = _device;
  return 0;
}

int CudaStandIn::cu_device_get_attribute(int* value, pv_cu_device_attribute_t attribute, pv_cu_device_t device) {
  if (int code = __enter(cuda_call_t::device_get_attribute)) return code;
  if (device != _device) return k_invalid_value;
  switch (attribute) {
    case PV_CU_DEVICE_ATTRIBUTE_CLOCK_RATE: *value = _clock_rate; return 0;
    case PV_CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: *value = _major; return 0;
    case PV_CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: *value = _minor; return 0;
  }
  return k_invalid_value;
}

int CudaStandIn::cu_device_get_name(char* name, int length, pv_cu_device_t device) {
  if (int code = __enter(cuda_call_t::device_get_name)) return code;
  if (device != _device || name == nullptr || length <= 0) return k_invalid_value;
  // One byte is kept for the terminator: with length 4 the default name is cut to "Sta" and
  // name[3] holds the zero.
  size_t n = std::min(_name.size(), static_cast<size_t>(length) - 1);
  memcpy(name, _name.data(), n);
  name[n] = '\0';
  return 0;
}

int CudaStandIn::cuda_malloc(void** device_pointer, size_t size) {
  if (int code = __enter(cuda_call_t::malloc)) return code;
  // A size equal to the stride still fits its window; one byte more would reach into the next
  // allocation's addresses.
  if (device_pointer == nullptr || size > k_device_stride) return k_invalid_value;
  uint64_t address = _next_address;
  _next_address += k_device_stride;
  _allocations.emplace(address, std::vector<uint8_t>(size, 0xA5));  // not zeroed, as on a device
  *device_pointer = reinterpret_cast<void*>(address);
  return 0;
}

uint8_t* CudaStandIn::device_bytes(const void* device_pointer, size_t* available) {
  uint64_t address = reinterpret_cast<uint64_t>(device_pointer);
  // upper_bound() gives the first base above the address, so only the entry before it can hold the
  // address. For base B, the address B + 16 steps back to B and gets offset 16.
  auto it = _allocations.upper_bound(address);
  if (it == _allocations.begin()) return nullptr;
  --it;
  uint64_t offset = address - it->first;
  // An offset equal to the size is already outside, so an allocation of zero bytes never yields a
  // pointer here.
  if (offset >= it->second.size()) return nullptr;
  if (available != nullptr) *available = it->second.size() - offset;
  return it->second.data() + offset;
}

// A count of 0 still needs an address inside a live allocation; one just past the end is recorded
// as a fault.
uint8_t* CudaStandIn::__device_range(const void* address, size_t count, const char* what) {
  size_t available = 0;
  uint8_t* bytes = device_bytes(address, &available);
  if (bytes == nullptr || count > available) {
    _faults.push_back(std::string(what) + " out of bounds: " + std::to_string(count) + " bytes at " +
                      hex(reinterpret_cast<uint64_t>(address)));
    return nullptr;
  }
  return bytes;
}

int CudaStandIn::cuda_memset(void* device_pointer, int value, size_t count) {
  if (int code = __enter(cuda_call_t::memset)) return code;
  uint8_t* bytes = __device_range(device_pointer, count, "memset");
  if (bytes == nullptr) return k_invalid_value;
  memset(bytes, value, count);
  return 0;
}

int CudaStandIn::cuda_memcpy(void* destination, const void* source, size_t count, pv_cuda_memcpy_kind_t kind) {
  if (int code = __enter(cuda_call_t::memcpy)) return code;
  const uint8_t* from = static_cast<const uint8_t*>(source);
  uint8_t* to = static_cast<uint8_t*>(destination);
  // Device ends are replaced by host bytes while host ends stay as passed. Both ends of a
  // device-to-device copy are looked up before returning, so one bad call can record two faults.
  if (kind == PV_CUDA_MEMCPY_DEVICE_TO_HOST || kind == PV_CUDA_MEMCPY_DEVICE_TO_DEVICE) {
    from = __device_range(source, count, "copy source");
  }
  if (kind == PV_CUDA_MEMCPY_HOST_TO_DEVICE || kind == PV_CUDA_MEMCPY_DEVICE_TO_DEVICE) {
    to = __device_range(destination, count, "copy destination");
  }
  if (kind == PV_CUDA_MEMCPY_DEFAULT) {
    _faults.push_back("copy with cudaMemcpyDefault: the stand-in needs the direction");
    return k_invalid_value;
  }
  if (from == nullptr || to == nullptr) return k_invalid_value;
  // Both ranges may overlap inside one allocation, which memcpy() would not allow.
  memmove(to, from, count);
  return 0;
}

int CudaStandIn::cuda_free(void* device_pointer) {
  if (int code = __enter(cuda_call_t::free)) return code;
  if (device_pointer == nullptr) return 0;  // as cudaFree(nullptr)
  // Only the exact base address matches, so a pointer into the middle of an allocation is recorded
  // as never allocated.
  auto it = _allocations.find(reinterpret_cast<uint64_t>(device_pointer));
  if (it == _allocations.end()) {
    uint64_t address = reinterpret_cast<uint64_t>(device_pointer);
    _faults.push_back((_freed.count(address) != 0 ? "double free of " : "free of a never allocated ") + hex(address));
    return k_invalid_value;
  }
  // The address must be noted before erase() invalidates the iterator.
  _freed.insert(it->first);
  _allocations.erase(it);
  return 0;
}

std::vector<std::string> CudaStandIn::take_faults() { return std::exchange(_faults, {}); }

std::vector<size_t> CudaStandIn::take_leaks() {
  std::vector<size_t> sizes;
  for (const auto& [address, bytes] : _allocations) sizes.push_back(bytes.size());
  // The addresses do not enter _freed, so freeing one of them later is recorded as never allocated
  // rather than as a double free.
  _allocations.clear();
  return sizes;
}

}  // namespace pv_test
