// Memory spaces and widths: global, shared, local, constant; 8 to 128 bits; cache hints.
#include <cstdint>

__constant__ float c_coeffs[64];
__constant__ int4 c_vec[4];

struct __align__(16) Rec { int a, b, c, d; };

__global__ void global_widths(const int8_t* i8, const int16_t* i16, const int* i32, const long long* i64,
                              const int4* v4, const int2* v2, int8_t* o8, int16_t* o16, int* o32,
                              long long* o64, int4* ov4, int2* ov2, const uint8_t* u8, const uint16_t* u16)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    o8[i] = i8[i] + (int8_t)u8[i];
    o16[i] = i16[i] + (int16_t)u16[i];
    o32[i] = i32[i] + 1;
    o64[i] = i64[i] + 2;
    int4 v = v4[i];
    v.x += 1; v.w -= 1;
    ov4[i] = v;
    int2 w = v2[i];
    w.y ^= 3;
    ov2[i] = w;
}

__global__ void cache_hints(const float* __restrict__ a, float* b, const float4* c, float4* d)
{
    int i = threadIdx.x;
    float x = __ldg(a + i) + __ldcg(a + i + 1) + __ldca(a + i + 2) + __ldcs(a + i + 3) + __ldlu(a + i + 4) + __ldcv(a + i + 5);
    __stwb(b + i, x);
    __stcg(b + i + 32, x);
    __stcs(b + i + 64, x);
    __stwt(b + i + 96, x);
    float4 v = __ldg(c + i);
    d[i] = v;
    volatile float* vb = b;
    vb[i + 128] = vb[i + 160] + 1.0f;
}

__global__ void shared_widths(const int* in, long long* out, float4* out4)
{
    __shared__ int8_t s8[256];
    __shared__ int16_t s16[256];
    __shared__ int s32[256];
    __shared__ long long s64[256];
    __shared__ float4 s128[256];
    int i = threadIdx.x;
    s8[i] = (int8_t)in[i];
    s16[i] = (int16_t)in[i];
    s32[i] = in[i];
    s64[i] = (long long)in[i] * 3;
    s128[i] = make_float4(in[i], 1.0f, 2.0f, 3.0f);
    __syncthreads();
    int j = 255 - i;
    out[i] = s8[j] + s16[j] + s32[j] + s64[j];
    out4[i] = s128[j];
}

extern __shared__ float dyn_smem[];

__global__ void dynamic_shared(const float* in, float* out, int n)
{
    int i = threadIdx.x;
    dyn_smem[i] = in[i];
    __syncthreads();
    float acc = 0.0f;
    for (int k = 0; k < n; ++k) acc += dyn_smem[(i + k) % blockDim.x];
    out[i] = acc;
}

__global__ void local_memory(const int* idx, int* out)
{
    int buf[64];
    long long wide[16];
    Rec recs[8];
    for (int k = 0; k < 64; ++k) buf[k] = k * idx[k & 7];
    for (int k = 0; k < 16; ++k) wide[k] = (long long)k << 33;
    for (int k = 0; k < 8; ++k) recs[k] = Rec{k, k + 1, k + 2, k + 3};
    int i = threadIdx.x;
    Rec r = recs[idx[i] & 7];
    out[i] = buf[idx[i] & 63] + (int)wide[idx[i] & 15] + r.a + r.d;
}

__global__ void constant_memory(const int* idx, float* out, int4* ov)
{
    int i = threadIdx.x;
    out[i] = c_coeffs[0] * c_coeffs[7] + c_coeffs[idx[i] & 63];
    ov[i] = c_vec[idx[i] & 3];
}

__global__ void generic_pointers(float* g, int sel, float* out)
{
    __shared__ float s[128];
    float l[4] = {1, 2, 3, 4};
    s[threadIdx.x] = g[threadIdx.x];
    __syncthreads();
    float* p = sel == 0 ? g : (sel == 1 ? s : l);
    out[threadIdx.x] = p[threadIdx.x & 3] + (__isShared(p) ? 1.0f : 0.0f) + (__isGlobal(p) ? 2.0f : 0.0f);
}

__global__ void prefetch_and_copy(const float4* a, float4* b, int n)
{
    for (int i = threadIdx.x; i < n; i += blockDim.x) {
        asm volatile("prefetch.global.L2 [%0];" ::"l"(a + i + 64));
        b[i] = a[i];
    }
}

__global__ void async_copy(const float4* g, float4* out)
{
    __shared__ float4 buf[256];
    unsigned saddr = (unsigned)__cvta_generic_to_shared(&buf[threadIdx.x]);
    asm volatile("cp.async.cg.shared.global [%0], [%1], 16;" ::"r"(saddr), "l"(g + threadIdx.x));
    asm volatile("cp.async.ca.shared.global [%0], [%1], 8;" ::"r"(saddr + 2048u), "l"(g + threadIdx.x + 256));
    asm volatile("cp.async.commit_group;");
    asm volatile("cp.async.wait_group 0;");
    __syncthreads();
    out[threadIdx.x] = buf[127 - threadIdx.x];
}
