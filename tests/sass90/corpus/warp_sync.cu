// Warp-level primitives, barriers, fences, clocks.

__global__ void shuffles(const float* in, float* out, const double* din, double* dout)
{
    int t = threadIdx.x;
    float v = in[t];
    v += __shfl_sync(0xffffffffu, v, 3);
    v += __shfl_up_sync(0xffffffffu, v, 1);
    v += __shfl_down_sync(0xffffffffu, v, 2);
    v += __shfl_xor_sync(0xffffffffu, v, 4);
    v += __shfl_sync(0x0000ffffu, v, t & 7, 16);
    out[t] = v;
    double d = din[t];
    d += __shfl_xor_sync(0xffffffffu, d, 1);
    dout[t] = d;
}

__global__ void votes(const int* in, unsigned* out)
{
    int t = threadIdx.x;
    int v = in[t];
    unsigned r = __ballot_sync(0xffffffffu, v > 0);
    r += __any_sync(0xffffffffu, v == 3) ? 1u : 0u;
    r += __all_sync(0xffffffffu, v != 7) ? 2u : 0u;
    r += __uni_sync(0xffffffffu, v < 9) ? 4u : 0u;
    r += __activemask();
    unsigned lt, ge;
    asm volatile("mov.u32 %0, %%lanemask_lt;" : "=r"(lt));
    asm volatile("mov.u32 %0, %%lanemask_ge;" : "=r"(ge));
    r += lt ^ ge;
    r += __match_any_sync(0xffffffffu, v);
    int pred;
    r += __match_all_sync(0xffffffffu, v, &pred);
    r += (unsigned)pred;
    r += __match_any_sync(0xffffffffu, (long long)v << 20);
    out[t] = r;
}

__global__ void barriers(int* data, int* out)
{
    __shared__ int s[256];
    int t = threadIdx.x;
    s[t] = data[t];
    __syncthreads();
    int c = __syncthreads_count(s[t] > 0);
    int a = __syncthreads_and(s[t] > 1);
    int o = __syncthreads_or(s[t] > 2);
    __syncwarp();
    __syncwarp(0x0000ffffu);
    __threadfence_block();
    __threadfence();
    __threadfence_system();
    asm volatile("bar.sync 1, 128;");
    asm volatile("bar.arrive 2, 64;");
    asm volatile("barrier.sync.aligned 3;");
    out[t] = c + a + o + s[255 - t];
}

__global__ void clocks(long long* out, unsigned* sm)
{
    long long t0 = clock64();
    unsigned c = clock();
    unsigned long long g;
    asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(g));
    unsigned smid, warpid, laneid, nsmid;
    asm volatile("mov.u32 %0, %%smid;" : "=r"(smid));
    asm volatile("mov.u32 %0, %%warpid;" : "=r"(warpid));
    asm volatile("mov.u32 %0, %%laneid;" : "=r"(laneid));
    asm volatile("mov.u32 %0, %%nsmid;" : "=r"(nsmid));
    unsigned gtlo, ctaid_z, nctaid, env0;
    asm volatile("mov.u32 %0, %%globaltimer_lo;" : "=r"(gtlo));
    asm volatile("mov.u32 %0, %%ctaid.z;" : "=r"(ctaid_z));
    asm volatile("mov.u32 %0, %%nctaid.y;" : "=r"(nctaid));
    asm volatile("mov.u32 %0, %%envreg0;" : "=r"(env0));
    unsigned long long gridid;
    asm volatile("mov.u64 %0, %%gridid;" : "=l"(gridid));
    unsigned dsmem, lanemask;
    asm volatile("mov.u32 %0, %%dynamic_smem_size;" : "=r"(dsmem));
    asm volatile("mov.u32 %0, %%lanemask_eq;" : "=r"(lanemask));
    __nanosleep(100);
    long long t1 = clock64();
    out[threadIdx.x] = t1 - t0 + c + (long long)g + gridid;
    sm[threadIdx.x] = smid + warpid + laneid + nsmid + gtlo + ctaid_z + nctaid + env0 + dsmem + lanemask +
                      threadIdx.y + threadIdx.z + blockIdx.y + blockDim.z + gridDim.x;
}
