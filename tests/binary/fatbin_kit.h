#pragma once

// Fat binaries made by nvcc for the fat-binary tests, and a parsed image that releases the
// child images it made (the host owns them, so the image itself never does).

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fenn/cuda_impl/binary/binary_image_fatbin.h"
#include "support/test_env.h"

namespace pv_fatbin_test {

inline const char* k_kernels = R"(
__global__ void add(float* a, const float* b, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) a[i] += b[i];
}
__global__ void scale(float* a, float s, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) a[i] *= s;
}
)";

inline std::vector<uint8_t> nvcc_output(std::vector<std::string> options, const std::string& extension) {
  return pv_test::read_file(pv_test::compile_cuda(k_kernels, options, extension));
}

inline std::vector<uint8_t> nvcc_fatbin(std::vector<std::string> options) {
  options.insert(options.begin(), "-fatbin");
  return nvcc_output(options, ".fatbin");
}

// Reaches the bytes of any image through a member pointer, which a subclass may form.
struct image_bytes_reader_t : PVBinaryImage {
  static constexpr std::vector<uint8_t> PVBinaryImage::*binary = &image_bytes_reader_t::_binary;
};

inline const std::vector<uint8_t>& bytes_of(const PVBinaryImage* image) {
  return image->*image_bytes_reader_t::binary;
}

inline std::string text_of(const PVBinaryImage* image) {
  const std::vector<uint8_t>& bytes = bytes_of(image);
  return std::string(bytes.begin(), bytes.end());
}

struct ParsedFatbin {
  std::unique_ptr<PVBinaryImage_CUDAFatbin> image = std::make_unique<PVBinaryImage_CUDAFatbin>();
  pv_retval_t retval = PV_FAILED;

  explicit ParsedFatbin(const std::vector<uint8_t>& bytes, std::set<uint32_t> wanted_archs = {}) {
    image->fill(bytes.data(), bytes.size());
    image->params()->set_wanted_archs = std::move(wanted_archs);
    retval = image->parse();
  }
  ~ParsedFatbin() { release(*image); }
  static void release(PVBinaryImage_CUDAFatbin& fatbin) {
    for (PVBinaryImage* child : fatbin.params()->list_cubin_images) delete child;
    for (PVBinaryImage* child : fatbin.params()->list_ptx_images) delete child;
  }
  const pv_binary_image_fatbin_params* params() const { return image->params(); }
};

template <typename T>
void poke(std::vector<uint8_t>& bytes, uint64_t at, T value) {
  memcpy(bytes.data() + at, &value, sizeof(T));
}

}  // namespace pv_fatbin_test
