/*
 * Tests how PVUtilCUDA finds the current device and turns its compute capability into an
 * architecture text. A CudaStandIn takes the place of the driver, so the tests choose the device,
 * its capability and which driver call fails. The failure cases also check that the caller's text
 * is untouched, that the report names the failed call, and that no further attribute is queried.
 */
#include "fenn/cuda_impl/driver/util_cuda.h"

#include <gtest/gtest.h>

#include <string>

#include "support/cuda_stand_in.h"

using pv_test::cuda_call_t;
using pv_test::CudaStandIn;

namespace {

// One capability and the text expected for it: major and minor written together, so 12 and 1 give
// "121". The suffix flag only permits an "a"; 8.9 and 7.5 go without one even when it is set.
struct arch_case_t {
  int major;
  int minor;
  bool with_suffix;
  const char* arch;
};

TEST(UtilCudaArch, ComputeCapabilityOfTheCurrentDevice) {
  const arch_case_t cases[] = {
      {9, 0, false, "90"},    {9, 0, true, "90a"},    {8, 9, true, "89"},     {8, 6, true, "86"},
      {10, 0, true, "100a"},  {10, 3, true, "103a"},  {11, 0, true, "110a"},  {12, 0, true, "120a"},
      {12, 1, true, "121a"},  {12, 1, false, "121"},  {7, 5, true, "75"},
      // A device newer than any table: the text is still formed, without a suffix.
      {13, 0, true, "130"},
  };
  CudaStandIn cuda;
  for (const arch_case_t& c : cases) {
    cuda.set_compute_capability(c.major, c.minor);
    // Reset for each case, so a text left from the previous one cannot pass.
    std::string arch = "unset";
    EXPECT_EQ(PVUtilCUDA::get_arch_of_current_context(arch, c.with_suffix), PV_SUCCESS);
    EXPECT_EQ(arch, c.arch) << c.major << "." << c.minor << " suffix " << c.with_suffix;
  }
}

// One way for the lookup to fail. The field nb_ok is how many calls of the failing kind succeed
// first, and nb_attribute_calls counts attribute queries including the one that failed.
struct failure_case_t {
  cuda_call_t failing;
  size_t nb_ok;
  bool no_context;
  const char* call_text;
  const char* message;
  size_t nb_attribute_calls;
};

TEST(UtilCudaArch, FailingDriverCallLeavesTheTextAndStops) {
  // The last row lets the query for the major number pass and fails the one for the minor, hence
  // two calls. In the first row count_ stands for no injected failure, as the missing context is
  // enough.
  const failure_case_t cases[] = {
      {cuda_call_t::count_, 0, true, "cuCtxGetDevice(&cu_device)", "failed to obtain CUdevice of current context", 0},
      {cuda_call_t::ctx_get_device, 0, false, "cuCtxGetDevice(&cu_device)",
       "failed to obtain CUdevice of current context", 0},
      {cuda_call_t::device_get_attribute, 0, false,
       "cuDeviceGetAttribute(&arch_major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, cu_device)",
       "failed to obtain major architecture of CUdevice of current context", 1},
      {cuda_call_t::device_get_attribute, 1, false,
       "cuDeviceGetAttribute(&arch_minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, cu_device)",
       "failed to obtain minor architecture of CUdevice of current context", 2},
  };
  for (const failure_case_t& c : cases) {
    CudaStandIn cuda;
    cuda.set_no_context(c.no_context);
    if (c.failing != cuda_call_t::count_) cuda.fail(c.failing, 999, c.nb_ok);
    std::string arch = "kept";
    testing::internal::CaptureStderr();
    EXPECT_EQ(PVUtilCUDA::get_arch_of_current_context(arch, true), PV_FAILED_SDK);
    std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_EQ(arch, "kept");
    EXPECT_NE(reports.find(std::string("failed to call ") + c.call_text), std::string::npos) << reports;
    EXPECT_NE(reports.find(c.message), std::string::npos) << reports;
    EXPECT_EQ(cuda.nb_calls(cuda_call_t::device_get_attribute), c.nb_attribute_calls);
  }
}

TEST(UtilCudaDevice, CurrentDevice) {
  CudaStandIn cuda;
  cuda.set_device(5);
  pv_cu_device_t device = -1;
  EXPECT_EQ(PVUtilCUDA::get_current_device(device), PV_SUCCESS);
  EXPECT_EQ(device, 5);
  cuda.set_no_context(true);
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilCUDA::get_current_device(device), PV_FAILED_SDK);
  std::string reports = testing::internal::GetCapturedStderr();
  // The report carries the driver call's own code, 201, while the caller gets PV_FAILED_SDK.
  EXPECT_NE(reports.find("failed to call cuCtxGetDevice(&cu_device): retval(201)"), std::string::npos) << reports;
}

}  // namespace
