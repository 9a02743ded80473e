#pragma once

// A CUDA driver and runtime made of host memory, installed in place of the library's driver
// seam for the life of the object. The device, its compute capability, clock rate and name are
// settable; a "no context" mode makes every driver call fail as it does on a thread without a
// current context; any call can be made to fail with a chosen code.
//
// Device allocations are host buffers behind addresses that are not mapped on the host (a host
// read through one faults), so code that dereferences a device pointer is caught. A test
// reads and writes an allocation as a kernel would through device_bytes(). Freeing an address
// twice or one never allocated, and copies or fills that leave an allocation, are refused with
// cudaErrorInvalidValue and recorded as faults; allocations still live are leaks. The
// destructor fails the running test for every fault or leak not taken by take_faults() or
// take_leaks() before.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fenn/cuda_impl/driver/cuda_api.h"

namespace pv_test {

// The calls of the seam, for failure injection and counting.
enum class cuda_call_t : size_t {
  ctx_get_device,
  device_get_attribute,
  device_get_name,
  malloc,
  memset,
  memcpy,
  free,
  count_,
};

class CudaStandIn : public PVCudaApi {
 public:
  // The driver's code for a thread without a current context (CUDA_ERROR_INVALID_CONTEXT) and
  // the runtime's for a bad argument (cudaErrorInvalidValue).
  static constexpr int k_no_context = 201;
  static constexpr int k_invalid_value = 1;

  // A compute capability 9.0 device 0 named "Stand-in H100", clock rate 1980000 kHz, with a
  // current context; installed until destruction.
  CudaStandIn();
  ~CudaStandIn() override;
  CudaStandIn(const CudaStandIn&) = delete;
  CudaStandIn& operator=(const CudaStandIn&) = delete;

  void set_device(pv_cu_device_t device) { _device = device; }
  void set_compute_capability(int major, int minor) {
    _major = major;
    _minor = minor;
  }
  void set_clock_rate(int khz) { _clock_rate = khz; }
  void set_name(std::string name) { _name = std::move(name); }
  void set_no_context(bool no_context) { _no_context = no_context; }
  // After nb_ok more successful calls of that kind, every call returns code (0: succeeds
  // again), without any effect.
  void fail(cuda_call_t call, int code, size_t nb_ok = 0) { _failures[static_cast<size_t>(call)] = {code, nb_ok}; }
  // How many times the library made that call.
  size_t nb_calls(cuda_call_t call) const { return _calls[static_cast<size_t>(call)]; }

  // The bytes of the live allocation that holds the device address; empty when none does.
  // The span stays valid until that allocation is freed.
  uint8_t* device_bytes(const void* device_pointer, size_t* available = nullptr);
  size_t nb_live_allocations() const { return _allocations.size(); }
  // Faults found so far ("double free of 0x...", "copy out of bounds ..."), and then forgotten.
  std::vector<std::string> take_faults();
  // Sizes of the allocations still live, which are then forgotten (and released).
  std::vector<size_t> take_leaks();

  PV_CUDA_API_OVERRIDES;

 private:
  // The injected code of call, after counting it.
  int __enter(cuda_call_t call);
  // The allocation bytes for [address, address + count), or null after recording a fault.
  uint8_t* __device_range(const void* address, size_t count, const char* what);

  PVCudaApi* _previous;
  pv_cu_device_t _device = 0;
  int _major = 9;
  int _minor = 0;
  int _clock_rate = 1980000;
  std::string _name = "Stand-in H100";
  bool _no_context = false;
  struct __failure_t {
    int code = 0;
    size_t nb_ok = 0;
  };
  std::array<__failure_t, static_cast<size_t>(cuda_call_t::count_)> _failures{};
  std::array<size_t, static_cast<size_t>(cuda_call_t::count_)> _calls{};
  // Device base address to its bytes. Addresses are spaced far apart in a non-canonical range.
  std::map<uint64_t, std::vector<uint8_t>> _allocations;
  uint64_t _next_address;
  std::set<uint64_t> _freed;  // addresses are never handed out twice, so a second free is known
  std::vector<std::string> _faults;
};

}  // namespace pv_test
