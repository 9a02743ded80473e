#pragma once

// Helpers of the planner tests: sm_90 kernels made by nvcc at test time, opened through the
// cubin image (which records each kernel's register count), with their graphs and liveness.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "sass90/sm90_kit.h"
#include "support/test_env.h"

namespace planner_kit {

// Kernels with the shapes the planner must handle: diamonds whose sides write different
// registers, loops that overwrite registers, divergent regions closed by BSSY/BSYNC around
// warp-wide operations, joins of several paths, a call through a table of function pointers
// (a CALL through a register, to callees that the graph does not enter and that overwrite
// registers the caller does not name), and a switch that nvcc turns into a jump table (BRX).
inline const char* k_source = R"(
__device__ __noinline__ int twist(int x) { return (x * 2654435761u) ^ (x >> 7); }
extern "C" __global__ void k_diamond(int* out, const int* in, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  int v = in[i];
  if (v > n) {
    atomicAdd(out + 1, v);
    v = in[i + 7] * 3 + v;
  } else {
    atomicMax(out + 2, v);
    v = in[i + 3] - n * v;
  }
  out[i] = v;
}
extern "C" __global__ void k_loop(int* out, const int* in, int n) {
  int acc = 0;
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    if (in[i] & 1) acc += in[i] * in[i + 1]; else acc ^= i;
  }
  out[threadIdx.x] = acc;
}
extern "C" __global__ void k_region(int* out, const int* in, int n) {
  int i = threadIdx.x;
  int v = in[i];
  if (i < n) {
    for (int k = 0; k < v; ++k) v = twist(v + k);
  }
  v = __shfl_sync(0xffffffffu, v, 3);
  if (v & 4) v = __reduce_add_sync(0xffffffffu, v);
  out[i] = v;
}
extern "C" __global__ void k_join(int* out, const int* in, int n) {
  int i = threadIdx.x;
  int v = in[i];
  switch (v & 3) {
    case 0: v = in[v & 255] + 1; break;
    case 1: atomicAdd(out, v); v = 5; break;
    case 2: v = twist(v); break;
    default: v = in[i + 1] * n; break;
  }
  out[i] = v;
}
typedef int (*op_t)(int, int);
__device__ __noinline__ int op_add(int a, int b) { return a * 3 + b; }
__device__ __noinline__ int op_mix(int a, int b) { return (a ^ b) * 5 - (a >> 2); }
__device__ __noinline__ int op_sub(int a, int b) { return a - b * b; }
__device__ op_t k_ops[3] = {op_add, op_mix, op_sub};
extern "C" __global__ void k_call(int* out, const int* in, int n) {
  int i = threadIdx.x;
  int v = in[i];
  int r = k_ops[(v & 0x7fffffff) % 3](v, n);
  out[i] = r + v * n;
}
extern "C" __global__ void k_switch(int* out, const int* in, int n) {
  int i = threadIdx.x;
  int v = in[i];
  int r;
  switch (v) {
    case 0: r = in[i + 1] * 3; break;
    case 1: r = n - v; break;
    case 2: r = in[v + n] ^ n; break;
    case 3: r = v * n + 7; break;
    case 4: r = in[i + 2] + in[i + 3]; break;
    default: r = n; break;
  }
  out[i] = r + v;
}
)";

// sm_90a kernels that change their warps' register count (setmaxnreg). In k_warp_spec the
// first warp group lowers its count to 40 and the others raise theirs to 232, branching on the
// group's index; nvcc puts a WARPSYNC before each switch, so the block that holds one starts an
// instruction earlier. In k_release every warp lowers its count to 40 after heavy work: one
// switch alone, which no warp role describes. k_wgmma runs a two-stage pipeline of warpgroup
// matrix words with A in registers: two groups in flight, wait_group 1 retires the older, and
// the A fragments and accumulators stay in flight until their group is retired.
inline const char* k_switch_source = R"(
#define WGMMA_F16(d, a, b)                                                                                  \
  asm volatile("{ .reg .pred p; setp.ne.b32 p, %13, 0; wgmma.mma_async.sync.aligned.m64n16k16.f32.f16.f16 " \
               "{%0,%1,%2,%3,%4,%5,%6,%7}, {%8,%9,%10,%11}, %12, p, 1, 1, 0; }"                            \
               : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3]), "+f"(d[4]), "+f"(d[5]), "+f"(d[6]), "+f"(d[7]) \
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "l"(b), "r"(1))
extern "C" __global__ void __launch_bounds__(128, 1) k_wgmma(float* out, const unsigned* ain,
                                                             unsigned long long bdesc, int n) {
  float d0[8], d1[8];
  const unsigned t = threadIdx.x;
  for (int j = 0; j < 8; ++j) {
    d0[j] = out[t + 128 * j];
    d1[j] = out[t + 128 * j + 1024];
  }
#pragma unroll 1
  for (int k = 0; k < n; ++k) {
    const unsigned* a = ain + t + 1024 * k;
    unsigned a0[4] = {a[0], a[128], a[256], a[384]};
    unsigned a1[4] = {a[512], a[640], a[768], a[896]};
    asm volatile("wgmma.fence.sync.aligned;");
    WGMMA_F16(d0, a0, bdesc + 2 * k);
    asm volatile("wgmma.commit_group.sync.aligned;");
    // Read while the first group runs.
    unsigned c0;
    asm volatile("mov.u32 %0, %%clock;" : "=r"(c0));
    asm volatile("wgmma.fence.sync.aligned;");
    WGMMA_F16(d1, a1, bdesc + 2 * k + 1);
    asm volatile("wgmma.commit_group.sync.aligned;");
    asm volatile("wgmma.wait_group.sync.aligned 1;");
    out[t + 4096 + k] = d0[k & 7] + __uint_as_float(c0);
    asm volatile("wgmma.wait_group.sync.aligned 0;");
  }
  for (int j = 0; j < 8; ++j) out[t + 128 * j] = d0[j] + d1[j];
}
extern "C" __global__ void __launch_bounds__(384, 1) k_warp_spec(float* out, const float* in, int n) {
  if (threadIdx.x / 128 == 0) {
    asm volatile("setmaxnreg.dec.sync.aligned.u32 40;");
    for (int i = threadIdx.x; i < n; i += 128) out[i] = in[i] * 2.0f;
  } else {
    asm volatile("setmaxnreg.inc.sync.aligned.u32 232;");
    float acc[24];
#pragma unroll
    for (int k = 0; k < 24; ++k) acc[k] = in[threadIdx.x + k * 384];
    for (int i = 0; i < n; ++i) {
#pragma unroll
      for (int k = 0; k < 24; ++k) acc[k] = acc[k] * acc[(k + 1) % 24] + in[i + k];
    }
#pragma unroll
    for (int k = 0; k < 24; ++k) out[threadIdx.x + k * 384] = acc[k];
  }
}
extern "C" __global__ void __launch_bounds__(128, 1) k_release(float* out, const float* in, int n) {
  float acc[48];
#pragma unroll
  for (int k = 0; k < 48; ++k) acc[k] = in[threadIdx.x + k * 128];
  for (int i = 0; i < n; ++i) {
#pragma unroll
    for (int k = 0; k < 48; ++k) acc[k] = acc[k] * acc[(k + 1) % 48] + in[i + k];
  }
  float sum = 0.f;
#pragma unroll
  for (int k = 0; k < 48; ++k) sum += acc[k];
  asm volatile("setmaxnreg.dec.sync.aligned.u32 40;");
  for (int i = threadIdx.x; i < n; i += 128) out[i] = sum * in[i];
}
)";

// Where k_wgmma's pipeline stands, by instruction index in pc order: its fences
// (WARPGROUP.ARRIVE), its matrix words and its waits (WARPGROUP.DEPBAR), read from the names
// the instructions print with.
struct matrix_pipeline_t {
  std::vector<uint64_t> fences, words, waits;
};

inline matrix_pipeline_t matrix_pipeline(const PVKernelDef& def) {
  matrix_pipeline_t pipeline;
  for (uint64_t i = 0; i < def.list_instructions.size(); ++i) {
    const std::string& name = def.list_instructions[i]->get_def()->readable_name;
    if (name == "WARPGROUP") pipeline.fences.push_back(i);
    if (name == "HGMMA") pipeline.words.push_back(i);
    if (name.rfind("WARPGROUP.depbar", 0) == 0) pipeline.waits.push_back(i);
  }
  return pipeline;
}

// The host owns the definitions an image hands out.
struct kernels_t {
  std::map<std::string, PVKernelDef*> defs;
  kernels_t() = default;
  kernels_t(const kernels_t&) = delete;
  kernels_t& operator=(const kernels_t&) = delete;
  ~kernels_t() {
    for (auto& [name, def] : defs) delete def;
  }
};

// Every kernel of k_source and k_switch_source, with its graph and liveness; empty after a
// test failure.
inline std::shared_ptr<kernels_t> kernels() {
  static std::shared_ptr<kernels_t> made = [] {
    auto all = std::make_shared<kernels_t>();
    PVInstructionSet_SASS* set = sm90_kit::sm90_set();
    if (set == nullptr) return all;
    PVKernelDef_CUDA_SASS::register_instruction_set("90a", set);
    for (const auto& [source, arch] : {std::pair{k_source, "-arch=sm_90"}, std::pair{k_switch_source, "-arch=sm_90a"}}) {
      const std::vector<uint8_t> bytes =
          pv_test::read_file(pv_test::compile_cuda(source, {"-cubin", arch, "-O3"}, ".cubin"));
      PVBinaryImage_CUDACubin image;
      image.fill(bytes.data(), bytes.size());
      EXPECT_EQ(image.parse(), PV_SUCCESS);
      for (auto& [name, def] : image.get_map_kernel_def()) {
        EXPECT_EQ(def->parse_cfg(), PV_SUCCESS) << name;
        EXPECT_EQ(def->parse_register_liveness(), PV_SUCCESS) << name;
        all->defs[name] = def;
      }
    }
    return all;
  }();
  return made;
}

inline PVKernelDef_CUDA_SASS* kernel(const std::string& name) {
  auto found = kernels()->defs.find(name);
  if (found == kernels()->defs.end()) {
    ADD_FAILURE() << "no kernel " << name;
    return nullptr;
  }
  return dynamic_cast<PVKernelDef_CUDA_SASS*>(found->second);
}

}  // namespace planner_kit
