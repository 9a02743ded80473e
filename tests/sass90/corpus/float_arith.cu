// Floating-point arithmetic, transcendental functions and conversions: float, double, half, bf16.
#include <cuda_fp16.h>
#include <cuda_bf16.h>

__global__ void f32_ops(const float* a, const float* b, float* out, int* iout)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    float x = a[i], y = b[i];
    float r = x + y;
    r *= x - y;
    r = fmaf(x, y, r);
    r += x / y;
    r += __fdividef(x, y);
    r += sqrtf(x) + rsqrtf(y) + __frcp_rn(x);
    r += sinf(x) + cosf(y) + __sinf(x) + __cosf(y) + tanf(x);
    r += expf(x) + __expf(y) + exp2f(x) + logf(y) + __logf(x) + log2f(y);
    r += powf(x, y) + atan2f(x, y);
    r += fminf(x, y) + fmaxf(x, y) + fabsf(x) + copysignf(x, y);
    r += floorf(x) + ceilf(y) + truncf(x) + rintf(y) + roundf(x);
    r += __fadd_rz(x, y) + __fmul_ru(x, y) + __fmaf_rd(x, y, r);
    r += __saturatef(x);
    r += isnan(x) ? 1.0f : 0.0f;
    r += isinf(y) ? 2.0f : 0.0f;
    out[i] = r;
    iout[i] = __float2int_rn(x) + (int)__float2uint_rz(y) + (int)__float2ll_rd(x) + __float_as_int(r);
}

__global__ void f64_ops(const double* a, const double* b, double* out, long long* iout)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    double x = a[i], y = b[i];
    double r = x + y;
    r *= x - y;
    r = fma(x, y, r);
    r += x / y;
    r += sqrt(x) + rsqrt(y);
    r += sin(x) + exp(y) + log(x);
    r += fmin(x, y) + fmax(x, y) + fabs(x);
    r += floor(x) + ceil(y) + trunc(x) + rint(y);
    r += __dadd_rz(x, y) + __dmul_ru(x, y);
    r += (x < y) ? 1.0 : 0.0;
    out[i] = r;
    iout[i] = __double2ll_rn(x) + (long long)__double2uint_rz(y) + __double2int_rd(r);
}

__global__ void conversions(const int* ia, const long long* la, const float* fa, const double* da,
                            float* fo, double* dout, int* io, unsigned long long* lo)
{
    int i = threadIdx.x;
    fo[i] = (float)ia[i] + (float)la[i] + (float)da[i] + __int2float_rz(ia[i]) + __ull2float_rn(lo[i]);
    dout[i] = (double)ia[i] + (double)la[i] + (double)fa[i] + __uint2double_rn((unsigned)ia[i]);
    io[i] = (int)fa[i] + (int)da[i] + (int)(short)ia[i] + (int)(signed char)la[i];
    lo[i] = (unsigned long long)da[i] + (unsigned long long)fa[i];
}

__global__ void f16_ops(const __half* a, const __half* b, __half* out, const __half2* a2, __half2* out2, float* fo)
{
    int i = threadIdx.x;
    __half x = a[i], y = b[i];
    __half r = __hadd(x, y);
    r = __hmul(r, x);
    r = __hfma(x, y, r);
    r = __hsub(r, __hdiv(x, y));
    r = hsqrt(r);
    r = __hmax(r, hexp(x));
    out[i] = __hlt(x, y) ? r : __hneg(r);
    __half2 p = a2[i];
    __half2 q = __hfma2(p, p, __hmul2(p, p));
    q = __hadd2_sat(q, p);
    q = h2exp(q);
    out2[i] = __hmin2(q, p);
    fo[i] = __half2float(x) + __low2float(q) + __high2float(q);
    out[i + 64] = __float2half_rn(fo[i]) ;
    out[i + 128] = __int2half_rn(i);
}

__global__ void bf16_ops(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out,
                         const __nv_bfloat162* a2, __nv_bfloat162* out2, float* fo)
{
    int i = threadIdx.x;
    __nv_bfloat16 x = a[i], y = b[i];
    __nv_bfloat16 r = __hadd(x, y);
    r = __hfma(x, y, r);
    r = __hmul(r, y);
    r = __hmax(r, x);
    out[i] = r;
    __nv_bfloat162 p = a2[i];
    __nv_bfloat162 q = __hfma2(p, p, p);
    q = __hmul2(q, p);
    out2[i] = __hmax2(q, p);
    fo[i] = __bfloat162float(x) + __low2float(q);
    out[i + 64] = __float2bfloat16_rn(fo[i] * 3.0f);
    out[i + 128] = __float2bfloat16_rz(fo[i]);
}
