// The load-time run of the library's entry. This file is linked into the shared object only
// and placed after every other object, so that all file statics of the library exist when
// it runs.

#include <exception>

#include "common/base/report.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_tasks.h"
#include "fenn/cuda_impl/lib/fenn_lib.h"

namespace {

// Nothing may leave a load-time initialiser: an exception here would end the host process.
// A failure is reported and the sets registered before it stay in place.
__attribute__((constructor)) void __pv_fenn_lib_load_time_run() {
  try {
    fenn_lib_loaded();
  } catch (const std::exception& error) {
    PV_ERROR("%s", error.what());
  } catch (...) {
    PV_ERROR("failure occurs in libpivane_fenn.so: unknown exception while loading instruction sets");
  }
  // The trace tasks are registered whatever the entry did: the host creates contexts by name.
  try {
    pv_register_trace_tasks();
  } catch (const std::exception& error) {
    PV_ERROR("failure occurs in libpivane_fenn.so: registering the trace tasks: %s", error.what());
  }
}

}  // namespace
