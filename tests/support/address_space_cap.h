#pragma once

// The process's address space limited to what it uses now and some headroom more, for the life
// of the object: allocations past it fail as when memory runs out. A sanitizer's runtime
// reserves terabytes of address space and ends the process itself when an allocation fails, so
// tests that use it skip under AddressSanitizer (and run in the Release tests).

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace pv_test {

class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(uint64_t headroom) {
    getrlimit(RLIMIT_AS, &_saved);
    uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit capped = _saved;
    capped.rlim_cur = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + headroom;
    _set = setrlimit(RLIMIT_AS, &capped) == 0;
  }
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &_saved); }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;
  bool set() const { return _set; }

 private:
  rlimit _saved{};
  bool _set = false;
};

}  // namespace pv_test
