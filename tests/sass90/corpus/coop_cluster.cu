// Cooperative groups, grid synchronisation, thread-block clusters and distributed shared memory.
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cuda/barrier>
namespace cg = cooperative_groups;

__global__ void grid_sync_kernel(int* data, int n)
{
    cg::grid_group grid = cg::this_grid();
    int i = grid.thread_rank();
    if (i < n) data[i] += 1;
    grid.sync();
    if (i < n) data[i] += data[(i + 1) % n];
}

__global__ void tile_reduce(const int* in, int* out)
{
    cg::thread_block block = cg::this_thread_block();
    cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);
    int v = in[block.thread_rank()];
    int s = cg::reduce(tile, v, cg::plus<int>());
    cg::thread_block_tile<8> small = cg::tiled_partition<8>(block);
    int m = cg::reduce(small, v, cg::greater<int>());
    cg::coalesced_group active = cg::coalesced_threads();
    int r = active.shfl(v, 0);
    block.sync();
    if (tile.thread_rank() == 0) atomicAdd(out, s + m + r);
}

__global__ void __cluster_dims__(2, 1, 1) cluster_kernel(int* out)
{
    __shared__ int smem[128];
    cg::cluster_group cluster = cg::this_cluster();
    unsigned rank = cluster.block_rank();
    smem[threadIdx.x] = rank * 1000 + threadIdx.x;
    cluster.sync();
    int* peer = cluster.map_shared_rank(smem, rank ^ 1);
    int v = peer[threadIdx.x];
    cluster.sync();
    out[blockIdx.x * blockDim.x + threadIdx.x] = v + (int)cluster.num_blocks() + (int)cluster.dim_blocks().x;
}

__global__ void block_barrier(float* data)
{
#pragma nv_diag_suppress static_var_with_dynamic_init
    __shared__ cuda::barrier<cuda::thread_scope_block> bar;
    if (threadIdx.x == 0) init(&bar, blockDim.x);
    __syncthreads();
    data[threadIdx.x] *= 2.0f;
    cuda::barrier<cuda::thread_scope_block>::arrival_token tok = bar.arrive();
    bar.wait(std::move(tok));
    data[threadIdx.x] += data[(threadIdx.x + 1) % blockDim.x];
}

__global__ void mbarrier_ops(unsigned long long* out)
{
    __shared__ unsigned long long mbar;
    unsigned addr = (unsigned)__cvta_generic_to_shared(&mbar);
    if (threadIdx.x == 0) asm volatile("mbarrier.init.shared.b64 [%0], %1;" ::"r"(addr), "r"(blockDim.x));
    __syncthreads();
    unsigned long long state;
    asm volatile("mbarrier.arrive.shared.b64 %0, [%1];" : "=l"(state) : "r"(addr));
    unsigned done = 0;
    while (!done) {
        asm volatile("{ .reg .pred p; mbarrier.test_wait.shared.b64 p, [%1], %2; selp.u32 %0, 1, 0, p; }"
                     : "=r"(done) : "r"(addr), "l"(state));
    }
    unsigned ok;
    asm volatile("{ .reg .pred p; mbarrier.try_wait.parity.shared.b64 p, [%1], %2; selp.u32 %0, 1, 0, p; }"
                 : "=r"(ok) : "r"(addr), "r"(0));
    out[threadIdx.x] = state + ok;
}
