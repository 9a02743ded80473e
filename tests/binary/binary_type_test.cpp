// Kinds of buffers: real PTX, fat binaries and cubins from nvcc, and the short and textual
// buffers around them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "binary/cubin_corpus.h"
#include "binary/fatbin_kit.h"
#include "fenn/cuda_impl/binary/binary_utility_cuda.h"

namespace {

using U = PVBinaryUtility_CUDA;

// Copies just the characters, with no terminating zero, so a buffer ends exactly where its text
// does and the size passed on is the only bound.
std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Type and return code are checked as separate answers, since an unknown type can come with
// success or with a refusal. The nvcc rows are produced while the test runs, so it needs a working
// nvcc.
TEST(BinaryUtilityType, KindsOfBuffers) {
  std::vector<uint8_t> ptx = pv_fatbin_test::nvcc_output({"-ptx", "-arch=sm_90"}, ".ptx");
  std::vector<uint8_t> leading_blank_ptx = bytes_of("\n\t.version 9.0\n.target sm_90\n");
  std::vector<uint8_t> fatbin = pv_fatbin_test::nvcc_fatbin({"-arch=sm_90"});
  std::vector<uint8_t> cubin = cubin_corpus::cubin(cubin_corpus::variants().front());
  // A wrapper record whose address points nowhere: it is never followed.
  std::vector<uint8_t> wrapper = {0xB1, 0x43, 0x62, 0x46, 1, 0, 0, 0, 0xef, 0xbe, 0xad, 0xde, 0xef, 0xbe, 0xad, 0xde};
  struct row_t {
    const char* what;
    std::vector<uint8_t> bytes;
    U::pv_cuda_binary_t type;
    pv_retval_t code;
  };
  // ".versio" is one character short of the eight in ".version": too short a buffer gives an
  // unknown type but counts as success. Longer text that does not open with PTX, once blanks and
  // closed comments are passed over, is refused. The cut cubin keeps 40 bytes, fewer than the 64
  // of a 64-bit ELF header.
  const row_t rows[] = {
      {"nvcc PTX", ptx, U::PV_CUDA_BINARY_PTX, PV_SUCCESS},
      {"PTX after blanks", leading_blank_ptx, U::PV_CUDA_BINARY_PTX, PV_SUCCESS},
      {"fat binary", fatbin, U::PV_CUDA_BINARY_FATBIN, PV_SUCCESS},
      {"wrapper record", wrapper, U::PV_CUDA_BINARY_FATBIN, PV_SUCCESS},
      {"cubin", cubin, U::PV_CUDA_BINARY_CUBIN, PV_SUCCESS},
      {"seven bytes", bytes_of(".versio"), U::PV_CUDA_BINARY_UNKNOWN, PV_SUCCESS},
      {"PTX after comments", bytes_of("// made by hand\n/* .target */ .version 9.0\n"), U::PV_CUDA_BINARY_PTX, PV_SUCCESS},
      {"other text", bytes_of("some text, then .version 9.0"), U::PV_CUDA_BINARY_UNKNOWN, PV_FAILED_INVALID_INPUT},
      {"unclosed comment", bytes_of("/* .version 9.0"), U::PV_CUDA_BINARY_UNKNOWN, PV_FAILED_INVALID_INPUT},
      {"cut cubin", std::vector<uint8_t>(cubin.begin(), cubin.begin() + 40), U::PV_CUDA_BINARY_UNKNOWN,
       PV_FAILED_INVALID_INPUT},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    // Starts from a real kind, so the rows that expect UNKNOWN pass only if the call writes its
    // output even when it refuses the buffer.
    U::pv_cuda_binary_t type = U::PV_CUDA_BINARY_CUBIN;
    testing::internal::CaptureStderr();
    EXPECT_EQ(U::get_binary_type(row.bytes.data(), row.bytes.size(), type), row.code);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(type, row.type);
    // Ties the two channels together: a refusal must print something, and a success, including the
    // seven-byte buffer, must print nothing.
    EXPECT_EQ(err.empty(), row.code == PV_SUCCESS) << err;
  }
}

}  // namespace
