// The load-time run of the library's entry. This file is linked into the shared object only
// and placed after every other object, so that all file statics of the library exist when
// it runs.

#include <exception>

#include "common/base/report.h"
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
}

}  // namespace
