#include "common/base/guarded_call.h"

#include <cstdio>
#include <new>

#include "common/base/report.h"

namespace {

void report_error(const std::type_info* type, const void* self, const char* message) noexcept {
  // The report itself may find no memory left; the code is answered all the same.
  try {
    if (type != nullptr) {
      pv_report_member(PV_REPORT_ERROR, *type, self, "%s", message);
    } else {
      pv_report(PV_REPORT_ERROR, "%s", message);
    }
  } catch (...) {
  }
}

}  // namespace

pv_retval_t pv_report_escaped_exception(const std::type_info* type, const void* self, const char* what) noexcept {
  // Formatted on the stack: after a failed allocation there may be no memory for a text.
  char message[1024];
  pv_retval_t retval = PV_FAILED_INVALID_INPUT;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    snprintf(message, sizeof(message), "out of memory while %s", what);
    retval = PV_FAILED;
  } catch (const std::exception& error) {
    snprintf(message, sizeof(message), "%s failed: %s", what, error.what());
  } catch (...) {
    snprintf(message, sizeof(message), "%s failed", what);
  }
  report_error(type, self, message);
  return retval;
}
