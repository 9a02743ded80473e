/*
 * Passes protobuf the version of the generated description readers and the oldest runtime they
 * accept, for its own check.
 */
#include "fenn/cuda_impl/assemble/sass_description_runtime.h"

#include <google/protobuf/stubs/common.h>

namespace {
// Major, minor and patch as one number: 3 * 1000000 + 21 * 1000 + 12 = 3021012.
constexpr int kDescriptionHeaderVersion = 3021012;
constexpr int kDescriptionMinRuntimeVersion = 3021000;
}  // namespace

void pv_verify_description_runtime() {
  google::protobuf::internal::VerifyVersion(kDescriptionHeaderVersion, kDescriptionMinRuntimeVersion,
                                            __FILE__);
}
