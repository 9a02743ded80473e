// Calls the graph cannot follow: a table of device-function pointers, recursion, a call with
// more arguments than the argument registers hold, and a kernel mixing FP64, half and 64-bit
// integer arithmetic (whose slow paths a -G build calls by relocation).
#include <cuda_fp16.h>
typedef float (*fn_t)(float);
__device__ __noinline__ float f_a(float x) { return x * x + 1.0f; }
__device__ __noinline__ float f_b(float x) { return x * 2.0f - 3.0f; }
__device__ fn_t table[2] = {f_a, f_b};
__global__ void pointers(float* o, int k, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) o[i] = table[k & 1](o[i]);
}
__device__ __noinline__ int factorial(int n) { return n <= 1 ? 1 : n * factorial(n - 1); }
__global__ void recursion(int* o, int n) { o[threadIdx.x] = factorial(n + threadIdx.x); }
__device__ __noinline__ double many(double a, double b, double c, double d, double e, double f, double g) {
  double s = 0;
  for (int t = 0; t < 16; ++t) s += a * t + b / (c + t) - d * e + f * g;
  return s;
}
__global__ void big_args(double* o) {
  int i = threadIdx.x;
  o[i] = many(o[i], o[i + 1], o[i + 2], o[i + 3], o[i + 4], o[i + 5], o[i + 6]);
}
__global__ void mixed(double* d, __half* h, long long* l) {
  int i = threadIdx.x;
  d[i] = d[i] / (double)l[i] + __half2float(h[i]);
  l[i] = l[i] / (l[i + 1] | 1);
  h[i] = __float2half(sinf((float)d[i]));
}
