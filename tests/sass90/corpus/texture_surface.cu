// Texture and surface access through texture and surface objects.

__global__ void textures(cudaTextureObject_t t1, cudaTextureObject_t t2, cudaTextureObject_t t3,
                         cudaTextureObject_t tl, float4* out, float u, float v)
{
    int i = threadIdx.x;
    float x = u + i;
    float4 r = tex1D<float4>(t1, x);
    r.x += tex2D<float>(t2, x, v);
    r.y += tex3D<float>(t3, x, v, 0.5f);
    r.z += tex2DLod<float>(t2, x, v, 1.5f);
    r.w += tex1Dfetch<float>(t1, i);
    float4 g = tex2Dgather<float4>(t2, x, v, 1);
    r.x += g.y;
    r.y += tex2DGrad<float>(t2, x, v, make_float2(1, 0), make_float2(0, 1));
    r.z += tex2DLayered<float>(tl, x, v, 2);
    int4 q = tex2D<int4>(t2, x, v);
    r.w += (float)q.z;
    out[i] = r;
}

__global__ void surfaces(cudaSurfaceObject_t s1, cudaSurfaceObject_t s2, cudaSurfaceObject_t s3, int* out)
{
    int i = threadIdx.x, j = blockIdx.x;
    float v = surf2Dread<float>(s2, i * 4, j);
    surf2Dwrite(v * 2.0f, s2, i * 4, j + 1);
    int w = surf1Dread<int>(s1, i * 4);
    surf1Dwrite(w + 1, s1, i * 4);
    uchar4 c = surf3Dread<uchar4>(s3, i * 4, j, 1);
    surf3Dwrite(c, s3, i * 4, j, 2);
    out[i] = w + c.x;
}

__global__ void texture_queries(cudaTextureObject_t t2, int* out)
{
    int w, h;
    asm volatile("txq.width.b32 %0, [%1];" : "=r"(w) : "l"(t2));
    asm volatile("txq.height.b32 %0, [%1];" : "=r"(h) : "l"(t2));
    out[threadIdx.x] = w * h;
}
