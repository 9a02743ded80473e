#pragma once

// The kernel the snippet and trace-task tests instrument: straight-line code around pcs 0xF0 and
// 0x100, sixteen values held at once (a register allocation with room for snippets), an EXIT
// under a predicate and a plain one.

namespace pv_test {

inline constexpr const char* kProbeKernelSource = R"(
__global__ void probe(float* out, const float* in, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float v[16];
#pragma unroll
  for (int k = 0; k < 16; ++k) v[k] = in[i + k * n];
  float s = 0;
#pragma unroll
  for (int k = 0; k < 16; ++k) s += v[k] * v[(k + 5) % 16];
  out[i] = s;
}
)";

}  // namespace pv_test
