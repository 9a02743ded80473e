// Control flow: predication, divergent branches, loops, early exits, calls, recursion, indirect calls, switches.

__device__ __noinline__ int helper_add(int a, int b) { return a * 3 + b; }
__device__ __noinline__ int helper_sub(int a, int b) { return a - b * 5; }
__device__ __noinline__ int helper_xor(int a, int b) { return (a ^ b) + 7; }

__device__ __noinline__ int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

__device__ __noinline__ float recursive_sum(const float* p, int n)
{
    if (n <= 0) return 0.0f;
    return p[n - 1] + recursive_sum(p, n - 1);
}

typedef int (*binop_t)(int, int);
__device__ binop_t table_ops[3] = {helper_add, helper_sub, helper_xor};

__global__ void branches(const int* in, int* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    int v = in[i];
    if (v & 1) {
        v = v * 7 + 3;
        if (v > 100) v -= in[(i + 1) % n];
    } else {
        v = v / 3;
    }
    int acc = 0;
    for (int k = 0; k < v % 17; ++k) {
        acc += in[(i + k) % n];
        if (acc > 1000) break;
    }
    while (acc > 5) acc >>= 1;
    out[i] = acc + v;
}

__global__ void calls(const int* in, int* out, const float* f, float* fo)
{
    int i = threadIdx.x;
    int v = in[i];
    out[i] = helper_add(v, i) + helper_sub(v, 3) + fib(v & 15);
    fo[i] = recursive_sum(f, v & 7);
}

__global__ void indirect(const int* sel, const int* in, int* out)
{
    int i = threadIdx.x;
    binop_t fn = table_ops[sel[i] % 3];
    out[i] = fn(in[i], i);
}

__global__ void switches(const int* sel, int* out)
{
    int i = threadIdx.x;
    int r;
    switch (sel[i]) {
    case 0: r = 11; break;
    case 1: r = sel[i + 1] * 3; break;
    case 2: r = sel[i + 2] - 8; break;
    case 3: r = 41; break;
    case 4: r = sel[i] << 4; break;
    case 5: r = 99; break;
    case 6: r = sel[i + 6] ^ 5; break;
    default: r = -1;
    }
    out[i] = r;
}

__global__ void predicated(const float* a, float* out, float t)
{
    int i = threadIdx.x;
    float v = a[i];
    float r = (v > t) ? v * 2.0f : v - t;
    r = (v == 0.0f || r < -t) ? 0.0f : r;
    if (i == 0) out[blockDim.x] = r;
    out[i] = r;
}

__global__ void early_exit(const int* flags, int* out)
{
    if (flags[blockIdx.x] == 0) return;
    int i = threadIdx.x;
    if (flags[i] < 0) { out[i] = -1; return; }
    __syncthreads();
    out[i] = flags[i] * 2;
}

__global__ void unrolled_loop(const float* a, float* out, int n)
{
    float acc = 0.0f;
#pragma unroll 4
    for (int k = threadIdx.x; k < n; k += blockDim.x) acc += a[k] * a[k];
    out[threadIdx.x] = acc;
}

__global__ void trap_on_error(const int* in)
{
    if (in[threadIdx.x] < 0) __trap();
}
