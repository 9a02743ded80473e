/*
 * Maps each return code to a fixed English text; the results are string literals, so a caller may
 * keep the pointer and must not free it.
 */
#include "common/base/retval.h"

#include "common/base/report.h"

const char* pv_retval_str(pv_retval_t retval) {
  switch (retval) {
    case PV_SUCCESS: return "no error";
    case PV_FAILED: return "unknown reason";
    case PV_FAILED_HARDWARE: return "hardware failure";
    case PV_FAILED_SDK: return "underlying sdk failure";
    case PV_FAILED_NOT_READY: return "resource not ready";
    case PV_FAILED_NOT_EXIST: return "resource not exist";
    case PV_FAILED_MISMATCH: return "not match";
    case PV_FAILED_ALREADY_EXIST: return "resource already exist";
    case PV_FAILED_NOT_IMPLEMENTED: return "not implemented";
    case PV_FAILED_INVALID_INPUT: return "invalid input";
  }
  // The switch has no default, so compilers can flag an enumerator without a case.
  PV_FATAL_DETAIL("shouldn't be here");
}
