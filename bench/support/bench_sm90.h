#pragma once

// The shipped sm_90 description for the benchmarks that decode real code.

namespace pv_bench {

// The shipped sm_90 description beside the built library, registered for "90" and "90a" as the
// library entry registers it; false when this build ships none.
bool sm90_registered();

}  // namespace pv_bench
