/*
 * Generates CUDA source text for a family of templated kernels and hands it to nvcc_output, which
 * compiles it into a compressed fat binary returned as bytes.
 */
#include "support/bench_inputs.h"

#include <sstream>

#include "support/bench_toolchain.h"

namespace pv_bench {

std::string kernel_family_source() {
  std::ostringstream src;
  src << "template <int K> __global__ void kernel(float* out, const float* in, int n) {\n"
         "  int i = blockIdx.x * blockDim.x + threadIdx.x;\n"
         "  float acc = 0.f;\n"
         "#pragma unroll\n"
         "  for (int j = 0; j < 48; ++j) acc += in[(i + j * K) % n] * (j + K);\n"
         "  if (acc > K) out[i] = acc; else out[(i * K) % n] = acc - K;\n"
         "}\n";
  // The explicit instantiations make nvcc emit a kernel for each K from 1 to 48; the template
  // alone would produce none.
  for (int k = 1; k <= 48; ++k) src << "template __global__ void kernel<" << k << ">(float*, const float*, int);\n";
  return src.str();
}

std::vector<uint8_t> lz4_fatbin(const std::vector<std::string>& target_options) {
  std::vector<std::string> options = {"-fatbin"};
  options.insert(options.end(), target_options.begin(), target_options.end());
  options.insert(options.end(), {"--compress-mode=speed", "-Xfatbin=-compress-all"});
  return nvcc_output(kernel_family_source(), options, ".fatbin");
}

}  // namespace pv_bench
