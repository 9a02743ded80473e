#!/usr/bin/env python3
"""Usage: compare_line_tables.py --pivane PATH --ptxas PTXAS_11_8 --nvdisasm NVDISASM_11_8 [--keep DIR]

Compares the line tables the library reads from cubins with those the 11.8 reference
disassembler prints (--print-line-info and --print-line-info-ptx). The cubins are of the older
ELF ABI, which the reference reads whole: nvcc writes PTX with -lineinfo, its .version is
lowered to 7.8, and the 11.8 ptxas assembles it for sm_90. The library's rows come from
`pivane export FILE DIR --content debug_info`.

For every instruction of every kernel, the reference's line is the last "//## File" comment
before it; the library's is the row at the greatest address not above the pc. Prints the
agreement per table and exits 1 when it is not 100%. (The ptxas and nvdisasm paths are those
that ../shared/tools/get-nvdisasm [--ptxas] prints.)
"""
import argparse
import os
import shutil
import sys
import tempfile

from older_abi import compare_lines, find_nvcc, older_abi_cubin, require_executables

SOURCES = {
    "params": r"""
struct triple { int a, b, c; };
__device__ __noinline__ float square_plus_one(float x) { return x * x + 1.0f; }
__global__ void with_struct(float* out, triple t, int n) {
  int i = threadIdx.x;
  if (i < n) out[i] = square_plus_one(t.a + t.b + t.c + i);
}
__global__ void no_params() { }
""",
    "loops": r"""
__global__ void fp64_loop(double* d, int n) {
  double acc = 0;
  for (int i = 0; i < n; ++i) acc += d[i] * 1.5;
  d[0] = acc;
}
__global__ void early_exits(int* p, int n) {
  if (n > 3) return;
  for (int i = 0; i < n; ++i) {
    if (p[i] == 7) return;
    p[i] += i;
  }
}
""",
    "inlined": r"""
__device__ inline int twice(int x) { return 2 * x; }
__device__ inline int thrice(int x) { return twice(x) + x; }
__global__ void nested(int* p, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i] = thrice(p[i]) + twice(i);
  __syncthreads();
  if (i == 0) p[n] = 1;
}
""",
}

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pivane", required=True)
    parser.add_argument("--ptxas", required=True, help="the 11.8 ptxas")
    parser.add_argument("--nvdisasm", required=True, help="the 11.8 nvdisasm")
    parser.add_argument("--keep", help="keep the cubins and exports in this folder")
    args = parser.parse_args()
    nvcc = find_nvcc()
    require_executables(args.pivane, args.ptxas, args.nvdisasm)
    work = args.keep or tempfile.mkdtemp(prefix="line_tables_")
    os.makedirs(work, exist_ok=True)
    totals = {False: [0, 0], True: [0, 0]}
    for name, source in SOURCES.items():
        cubin = older_abi_cubin(nvcc, args.ptxas, work, name, source)
        for ptx in (False, True):
            agree, total = compare_lines(args.nvdisasm, args.pivane, cubin, work, ptx, name, print)
            totals[ptx][0] += agree
            totals[ptx][1] += total
    status = 0
    for ptx, (agree, total) in totals.items():
        share = 100.0 * agree / total if total else 0.0
        print("%s line table: %d of %d instructions agree (%.2f%%)" % ("PTX" if ptx else "SASS", agree, total, share))
        status |= agree != total or total == 0
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
