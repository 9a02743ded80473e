// Atomics and reductions on global and shared memory, every scope and width.
#include <cuda_fp16.h>
#include <cuda_bf16.h>

__global__ void global_atomics(int* i, unsigned* u, unsigned long long* ull, float* f, double* d,
                               __half2* h2, __nv_bfloat162* b2, int* out)
{
    int t = threadIdx.x;
    int r = atomicAdd(i, t);
    r += atomicSub(i + 1, t);
    r += atomicExch(i + 2, t);
    r += atomicMin(i + 3, t);
    r += atomicMax(i + 4, t);
    r += (int)atomicInc(u, 100u);
    r += (int)atomicDec(u + 1, 100u);
    r += atomicCAS(i + 5, t, t + 1);
    r += atomicAnd(i + 6, t);
    r += atomicOr(i + 7, t);
    r += atomicXor(i + 8, t);
    r += (int)atomicAdd(ull, 1ull);
    r += (int)atomicCAS(ull + 1, 1ull, 2ull);
    r += (int)atomicMax(ull + 2, (unsigned long long)t);
    r += (int)atomicExch(f + 1, 2.0f);
    r += (int)atomicAdd(f, 1.0f);
    r += (int)atomicAdd(d, 1.0);
    __half2 hv = atomicAdd(h2, __floats2half2_rn(1.0f, 2.0f));
    r += (int)__low2float(hv);
    __nv_bfloat162 bv = atomicAdd(b2, __floats2bfloat162_rn(1.0f, 2.0f));
    r += (int)__low2float(bv);
    r += atomicAdd_block(i + 9, 1) + atomicAdd_system(i + 10, 1);
    r += atomicCAS_block(i + 11, 0, 1);
    out[t] = r;
}

__global__ void global_reductions(int* i, float* f, double* d, unsigned long long* u)
{
    int t = threadIdx.x;
    atomicAdd(i, t);
    atomicOr(i + 1, 1 << (t & 31));
    atomicMin(i + 2, -t);
    atomicAdd(f, 0.5f);
    atomicAdd(d, 0.25);
    atomicAdd(u, 3ull);
    atomicAdd_system(i + 3, 1);
    atomicMax_block(i + 4, t);
}

__global__ void shared_atomics(int* out, float* fout, unsigned long long* uout)
{
    __shared__ int si[32];
    __shared__ float sf[32];
    __shared__ unsigned long long su[32];
    int t = threadIdx.x;
    if (t < 32) { si[t] = 0; sf[t] = 0.0f; su[t] = 0; }
    __syncthreads();
    int r = atomicAdd(&si[t & 31], 1);
    atomicMax(&si[(t + 1) & 31], t);
    r += atomicCAS(&si[(t + 2) & 31], 0, t);
    r += atomicExch(&si[(t + 3) & 31], t);
    atomicAdd(&sf[t & 31], 1.5f);
    atomicAdd(&su[t & 31], 7ull);
    r += (int)atomicCAS(&su[(t + 5) & 31], 7ull, 9ull);
    atomicAnd(&si[(t + 4) & 31], ~t);
    __syncthreads();
    out[t] = si[t & 31] + r;
    fout[t] = sf[t & 31];
    uout[t] = su[t & 31];
}

__global__ void warp_reduce_ops(const unsigned* in, unsigned* out)
{
    unsigned v = in[threadIdx.x];
    out[threadIdx.x] = __reduce_add_sync(0xffffffffu, v) + __reduce_min_sync(0xffffffffu, v) +
                       __reduce_max_sync(0xffffffffu, v) + __reduce_and_sync(0xffffffffu, v) +
                       __reduce_or_sync(0xffffffffu, v) + __reduce_xor_sync(0xffffffffu, v);
}
