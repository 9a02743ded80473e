#include "fenn/cuda_impl/driver/cuda_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/retval.h"
#include "fenn/cuda_impl/driver/cuda_api_dynamic.h"
#include "support/cuda_stand_in.h"

using pv_test::cuda_call_t;
using pv_test::CudaStandIn;

namespace {

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CudaApiDynamic, ArgumentsAndResultsPassThroughTheLoadedLibrary) {
  // The first driver name cannot be loaded, so the calls below succeed only if the search moves on
  // to the second.
  PVCudaApiDynamic api({"libpv-no-such-driver.so", PV_TEST_FAKE_CUDA}, {PV_TEST_FAKE_CUDA}, false);
  pv_cu_device_t device = -1;
  EXPECT_EQ(api.cu_ctx_get_device(&device), 0);
  EXPECT_EQ(device, 7);
  int value = 0;
  EXPECT_EQ(api.cu_device_get_attribute(&value, PV_CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, 2), 0);
  // The fake returns attribute * 100 + device, so 7602 shows attribute 76 and device 2 arriving in
  // the right places.
  EXPECT_EQ(value, 7602);
  char name[16] = {};
  EXPECT_EQ(api.cu_device_get_name(name, sizeof(name), 7), 0);
  EXPECT_STREQ(name, "fake-7");
  // The runtime is resolved at its first call: it has no cudaFree, so that one call will fail
  // and say so while the others work.
  testing::internal::CaptureStderr();
  void* pointer = nullptr;
  EXPECT_EQ(api.cuda_malloc(&pointer, 41), 0);
  // The fake returns size + 1 as the address, here 41 + 1. It points at no memory, which is fine
  // because the fake's memset and memcpy ignore their pointers.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer), 42u);
  // 1000 + 5 + 20: value and count both arrive, and a non-zero code comes back unchanged.
  EXPECT_EQ(api.cuda_memset(pointer, 5, 20), 1025);
  // 2000 + 3 * 10 + 2, where 2 is the copy direction.
  EXPECT_EQ(api.cuda_memcpy(name, pointer, 3, PV_CUDA_MEMCPY_DEVICE_TO_HOST), 2032);

  EXPECT_EQ(api.cuda_free(pointer), PV_FAILED_SDK);
  std::string reports = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(holds(reports, "CUDA runtime has no entry point cudaFree")) << reports;
  EXPECT_TRUE(holds(reports, "cudaFree unavailable")) << reports;
}

TEST(CudaApiDynamic, NoDriverInstalledEveryCallFailsWithSdkCode) {
  PVCudaApiDynamic api({"libpv-no-such-driver.so.1"}, {"libpv-no-such-runtime.so"}, false);
  testing::internal::CaptureStderr();
  // The outputs start with recognisable values, so the checks after the calls can tell that a
  // failing call left them alone.
  pv_cu_device_t device = -1;
  int value = -1;
  char name[8] = "kept";
  void* pointer = nullptr;
  EXPECT_EQ(api.cu_ctx_get_device(&device), PV_FAILED_SDK);
  EXPECT_EQ(api.cu_device_get_attribute(&value, PV_CU_DEVICE_ATTRIBUTE_CLOCK_RATE, 0), PV_FAILED_SDK);
  EXPECT_EQ(api.cu_device_get_name(name, sizeof(name), 0), PV_FAILED_SDK);
  EXPECT_EQ(api.cuda_malloc(&pointer, 16), PV_FAILED_SDK);
  EXPECT_EQ(api.cuda_memset(pointer, 0, 16), PV_FAILED_SDK);
  EXPECT_EQ(api.cuda_memcpy(name, pointer, 1, PV_CUDA_MEMCPY_DEVICE_TO_HOST), PV_FAILED_SDK);
  EXPECT_EQ(api.cuda_free(pointer), PV_FAILED_SDK);
  std::string reports = testing::internal::GetCapturedStderr();
  EXPECT_EQ(device, -1);
  EXPECT_EQ(value, -1);
  EXPECT_STREQ(name, "kept");
  EXPECT_EQ(pointer, nullptr);
  // Driver and runtime are looked up separately, so each has its own report.
  EXPECT_TRUE(holds(reports, "CUDA driver not available")) << reports;
  EXPECT_TRUE(holds(reports, "CUDA runtime not available")) << reports;
  EXPECT_TRUE(holds(reports, "cuDeviceGetName unavailable")) << reports;
}

// The process default: nothing installed here has a driver, and even with one a thread without
// a current context gets a non-zero code; the library must come through either way.
TEST(CudaApiDynamic, DefaultInterfaceWithoutAContextFails) {
  testing::internal::CaptureStderr();
  pv_cu_device_t device = -1;
  EXPECT_NE(PVCudaApi::get().cu_ctx_get_device(&device), 0);
  // The text is dropped because what is reported depends on whether the machine has a driver.
  testing::internal::GetCapturedStderr();
}

TEST(CudaStandIn, InstallsItselfAndRestoresTheDefault) {
  // Identity is compared by address, so the end of the scope has to bring back the very same
  // object and not an equal one.
  PVCudaApi* before = &PVCudaApi::get();
  {
    CudaStandIn cuda;
    EXPECT_EQ(&PVCudaApi::get(), &cuda);
  }
  EXPECT_EQ(&PVCudaApi::get(), before);
}

TEST(CudaStandIn, DeviceMemoryIsHostMemoryBehindUnmappedAddresses) {
  CudaStandIn cuda;
  PVCudaApi& api = PVCudaApi::get();
  void* buffer = nullptr;
  ASSERT_EQ(api.cuda_malloc(&buffer, 64), 0);
  ASSERT_EQ(api.cuda_memset(buffer, 0, 64), 0);
  // What a kernel writes, the host copies back.
  uint8_t* device = cuda.device_bytes(static_cast<uint8_t*>(buffer) + 8);
  ASSERT_NE(device, nullptr);
  device[0] = 0x5a;
  // Filled with 0xff so that a zero in it can only have come from the copy.
  std::vector<uint8_t> host(16, 0xff);
  ASSERT_EQ(api.cuda_memcpy(host.data(), buffer, 16, PV_CUDA_MEMCPY_DEVICE_TO_HOST), 0);
  // Bytes 7 and 8 lie on either side of the write at offset 8, so a copy shifted by one would be
  // noticed.
  EXPECT_EQ(host[7], 0);
  EXPECT_EQ(host[8], 0x5a);

  // Copies and fills that leave the allocation, frees of what is not live, and leaks.
  EXPECT_EQ(api.cuda_memcpy(host.data(), static_cast<uint8_t*>(buffer) + 56, 16, PV_CUDA_MEMCPY_DEVICE_TO_HOST),
            CudaStandIn::k_invalid_value);
  // Offset 64 is the first byte past a 64-byte buffer. The copy above starts inside, at 56, but
  // would end at 72.
  EXPECT_EQ(api.cuda_memset(static_cast<uint8_t*>(buffer) + 64, 0, 1), CudaStandIn::k_invalid_value);
  // Stays allocated to the end on purpose: it is the one leak of 8 bytes expected below.
  void* other = nullptr;
  ASSERT_EQ(api.cuda_malloc(&other, 8), 0);
  EXPECT_EQ(api.cuda_free(buffer), 0);
  EXPECT_EQ(api.cuda_free(buffer), CudaStandIn::k_invalid_value);
  // The address lies inside a live allocation but is not its start, so it counts as never
  // allocated.
  EXPECT_EQ(api.cuda_free(static_cast<uint8_t*>(other) + 1), CudaStandIn::k_invalid_value);
  std::vector<std::string> faults = cuda.take_faults();
  // One fault for each of the four rejected calls, in the order they were made.
  ASSERT_EQ(faults.size(), 4u);
  EXPECT_TRUE(holds(faults[0], "copy source out of bounds: 16 bytes")) << faults[0];
  EXPECT_TRUE(holds(faults[1], "memset out of bounds")) << faults[1];
  EXPECT_TRUE(holds(faults[2], "double free")) << faults[2];
  EXPECT_TRUE(holds(faults[3], "never allocated")) << faults[3];
  EXPECT_EQ(cuda.take_leaks(), std::vector<size_t>{8});
}

TEST(CudaStandIn, InjectedFailureHasNoEffect) {
  CudaStandIn cuda;
  // Lets one malloc succeed and makes the next return 2.
  cuda.fail(cuda_call_t::malloc, 2, 1);
  void* first = nullptr;
  void* second = nullptr;
  EXPECT_EQ(PVCudaApi::get().cuda_malloc(&first, 4), 0);
  EXPECT_EQ(PVCudaApi::get().cuda_malloc(&second, 4), 2);
  EXPECT_EQ(second, nullptr);
  // The failed call must not be counted as an allocation.
  EXPECT_EQ(cuda.nb_live_allocations(), 1u);
  EXPECT_EQ(PVCudaApi::get().cuda_free(first), 0);
}

}  // namespace
