#pragma once

// Keeping the reason an operation failed for a caller that shows errors only.

#include <string>

#include "common/base/export.h"

// From now on, until called with null, the message of the first warning or error reported on
// the calling thread is stored in *first (while *first is empty), whether its level is shown or
// not (pv_report_set_max_level). Each thread captures for itself.
PV_EXPORT void pv_report_capture_first(std::string* first);
