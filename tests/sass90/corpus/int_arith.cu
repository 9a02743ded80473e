// Integer arithmetic: 32- and 64-bit, signed and unsigned, bit operations, division.
#include <cstdint>

__global__ void int32_ops(const int* a, const int* b, int* out, unsigned s)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    int x = a[i], y = b[i];
    unsigned ux = (unsigned)x, uy = (unsigned)y;
    int r = 0;
    r += x + y;
    r ^= x - y;
    r += x * y;
    r += __mulhi(x, y);
    r += (int)__umulhi(ux, uy);
    r += x / (y | 1);
    r += x % (y | 3);
    r += (int)(ux / (uy | 1));
    r += (int)(ux % (uy | 5));
    r += x << (s & 31);
    r += x >> (s & 31);
    r += (int)(ux >> (s & 31));
    r += __funnelshift_l(ux, uy, s);
    r += __funnelshift_r(ux, uy, s);
    r += __funnelshift_lc(ux, uy, s);
    r += __popc(ux) + __clz(x) + __ffs(x) + (int)__brev(ux);
    r += min(x, y) + max(x, y) + (int)umin(ux, uy) + (int)umax(ux, uy);
    r += abs(x);
    r += (int)__byte_perm(ux, uy, 0x5140);
    r += (int)__sad(x, y, 7u);
    r += __mul24(x, y) + (int)__umul24(ux, uy);
    r += __hadd(x, y) + __rhadd(x, y);
    r += (x & ~y) | (x ^ 0x5a5a5a5a);
    r += (int)__vabsdiffu4(ux, uy) + (int)__vadd4(ux, uy);
    r += __dp4a(x, y, r);
    r += __dp2a_lo(x, y, r);
    out[i] = r;
}

__global__ void int64_ops(const long long* a, const long long* b, long long* out, int s)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    long long x = a[i], y = b[i];
    unsigned long long ux = (unsigned long long)x, uy = (unsigned long long)y;
    long long r = x + y;
    r ^= x - y;
    r += x * y;
    r += __mul64hi(x, y);
    r += (long long)__umul64hi(ux, uy);
    r += x / (y | 1);
    r += x % (y | 3);
    r += (long long)(ux / (uy | 1));
    r += (long long)(ux % (uy | 7));
    r += x << (s & 63);
    r += x >> (s & 63);
    r += (long long)(ux >> (s & 63));
    r += __popcll(ux) + __clzll(x) + __ffsll(x) + (long long)__brevll(ux);
    r += min(x, y) + max(x, y) + llabs(x);
    r += (x < y) ? x : y;
    out[i] = r;
}

__global__ void int_narrow(const int8_t* a, const uint16_t* b, int16_t* c, uint8_t* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    int v = a[i] * (int)b[i] + c[i];
    c[i] = (int16_t)(v >> 3);
    out[i] = (uint8_t)(v & 0xff);
}

__global__ void int_compare(const unsigned* a, int* out, unsigned lo, unsigned hi)
{
    int i = threadIdx.x;
    unsigned v = a[i];
    int r = (v >= lo) + 2 * (v <= hi) + 4 * ((int)v < (int)lo) + 8 * (v != hi);
    long long w = (long long)v * lo;
    r += (w > (long long)hi) ? 16 : 0;
    out[i] = r;
}
