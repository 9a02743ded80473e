#pragma once

#include <cstdint>

#include "common/base/export.h"

// The return code of nearly every operation of the library.
enum pv_retval_t : uint32_t {
  PV_SUCCESS = 0,
  PV_FAILED = 1,
  PV_FAILED_HARDWARE = 2,
  PV_FAILED_SDK = 3,
  PV_FAILED_NOT_READY = 4,
  PV_FAILED_NOT_EXIST = 5,
  PV_FAILED_MISMATCH = 6,
  PV_FAILED_ALREADY_EXIST = 7,
  PV_FAILED_NOT_IMPLEMENTED = 8,
  PV_FAILED_INVALID_INPUT = 9,
};

// The text of a code; any value outside the table ends the process.
PV_EXPORT const char* pv_retval_str(pv_retval_t retval);
