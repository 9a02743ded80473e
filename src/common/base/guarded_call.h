#pragma once

// The library lives inside its host's process, and what the host calls with input answers with
// a code, never with an exception: memory that runs out while a large input is read, or a
// standard container's check tripped by a value from the input, must not unwind into a host
// that was promised return codes. The operations that take input run their work through
// pv_guarded_call.
//
//   return pv_guarded_call(this, "parsing the cubin", [&] { return __parse(); });
//
// An exception that leaves the work is reported as an Error of the object (so that a host that
// shows errors only still learns why) and answered with:
//   - std::bad_alloc: "out of memory while WHAT", code 1 (PV_FAILED);
//   - any other exception: "WHAT failed: REASON", code 9 (PV_FAILED_INVALID_INPUT): only a value
//     that came in can get there.
// A work that returns another type than pv_retval_t gets its empty value instead (no image, no
// kernels).

#include <exception>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "common/base/retval.h"

// Reports the exception being handled (call it inside a catch block only) in the member form of
// type and self, or the plain form when type is null, and returns its code.
pv_retval_t pv_report_escaped_exception(const std::type_info* type, const void* self, const char* what) noexcept;

template <typename Work>
auto pv_guarded_call_as(const std::type_info* type, const void* self, const char* what, Work&& work) noexcept
    -> decltype(work()) {
  using result_t = decltype(work());
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    const pv_retval_t retval = pv_report_escaped_exception(type, self, what);
    if constexpr (std::is_same_v<result_t, pv_retval_t>) {
      return retval;
    } else {
      return result_t{};
    }
  }
}

// A member operation's work, reported as the object's.
template <typename Self, typename Work>
auto pv_guarded_call(const Self* self, const char* what, Work&& work) noexcept -> decltype(work()) {
  return pv_guarded_call_as(&typeid(*self), self, what, std::forward<Work>(work));
}

// A free function's work, reported in the plain form.
template <typename Work>
auto pv_guarded_call(const char* what, Work&& work) noexcept -> decltype(work()) {
  return pv_guarded_call_as(nullptr, nullptr, what, std::forward<Work>(work));
}
