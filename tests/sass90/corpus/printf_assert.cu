// Device-side printf, assert, trap and the device heap.
#include <cstdio>
#include <cassert>

__global__ void printer(const int* in, float f, double d)
{
    int v = in[threadIdx.x];
    printf("thread %d block %d value %d float %f double %g\n", threadIdx.x, blockIdx.x, v, f, d);
    if (v < 0) printf("negative: %lld\n", (long long)v * 3);
}

__global__ void checker(const int* in, int* out, int n)
{
    int i = threadIdx.x;
    assert(i < n);
    assert(in[i] != 42 && "forbidden value");
    out[i] = in[i] + 1;
}

__global__ void heap_user(int n, int* out)
{
    int* p = (int*)malloc(n * sizeof(int));
    if (!p) { out[threadIdx.x] = -1; return; }
    for (int k = 0; k < n; ++k) p[k] = k * threadIdx.x;
    int s = 0;
    for (int k = 0; k < n; ++k) s += p[k];
    free(p);
    out[threadIdx.x] = s;
}
