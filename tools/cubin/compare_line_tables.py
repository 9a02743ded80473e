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
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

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

LINE = re.compile(r'^\s*//## File "([^"]*)", line (\d+)')
PC = re.compile(r"^\s*/\*([0-9a-f]{4,})\*/")
SECTION = re.compile(r"^\.text\.(\S+):")


def run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(argv), result.stdout, result.stderr))
    return result.stdout


def reference_lines(nvdisasm, cubin, ptx):
    """kernel -> {pc: (file, line)} from the reference listing."""
    flag = "--print-line-info-ptx" if ptx else "--print-line-info"
    out = run([nvdisasm, flag, cubin])
    kernels, kernel, current = {}, None, None
    for text in out.splitlines():
        match = SECTION.match(text)
        if match:
            kernel, current = match.group(1), None
            kernels[kernel] = {}
            continue
        match = LINE.match(text)
        if match and kernel:
            current = (match.group(1), int(match.group(2)))
            continue
        match = PC.match(text)
        if match and kernel and current:
            kernels[kernel][int(match.group(1), 16)] = current
    return kernels


def library_lines(pivane, cubin, work, ptx):
    out_dir = os.path.join(work, "export_" + os.path.basename(cubin))
    os.makedirs(out_dir, exist_ok=True)
    run([pivane, "export", "--content", "debug_info", cubin, out_dir])
    prefix = "ptx_debug_info__" if ptx else "debug_info__"
    key = "map_address_to_ptx_line" if ptx else "map_address_to_line"
    kernels = {}
    for path in glob.glob(os.path.join(out_dir, prefix + "*.json")):
        with open(path) as f:
            data = json.load(f)
        kernels[data["mangled_prototype"]] = sorted((a, (l[0], l[1])) for a, l in data.get(key, []))
    return kernels


def line_at(rows, pc):
    found = None
    for address, line in rows:
        if address > pc:
            break
        found = line
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pivane", required=True)
    parser.add_argument("--ptxas", required=True, help="the 11.8 ptxas")
    parser.add_argument("--nvdisasm", required=True, help="the 11.8 nvdisasm")
    parser.add_argument("--keep", help="keep the cubins and exports in this folder")
    args = parser.parse_args()
    nvcc = shutil.which("nvcc")
    if not nvcc:
        sys.exit("nvcc not found on PATH")
    for tool in (args.pivane, args.ptxas, args.nvdisasm):
        if not os.access(tool, os.X_OK):
            sys.exit("not executable: %s" % tool)
    work = args.keep or tempfile.mkdtemp(prefix="line_tables_")
    os.makedirs(work, exist_ok=True)
    totals = {False: [0, 0], True: [0, 0]}
    for name, source in SOURCES.items():
        cu = os.path.join(work, name + ".cu")
        with open(cu, "w") as f:
            f.write(source)
        ptx_path = os.path.join(work, name + ".ptx")
        run([nvcc, "-ptx", "-arch=sm_90", "-lineinfo", "-o", ptx_path, cu])
        with open(ptx_path) as f:
            text = re.sub(r"^\.version .*$", ".version 7.8", f.read(), count=1, flags=re.M)
        with open(ptx_path, "w") as f:
            f.write(text)
        cubin = os.path.join(work, name + ".cubin")
        run([args.ptxas, "-arch=sm_90", "-lineinfo", "-o", cubin, ptx_path])
        for ptx in (False, True):
            reference = reference_lines(args.nvdisasm, cubin, ptx)
            ours = library_lines(args.pivane, cubin, work, ptx)
            for kernel, pcs in sorted(reference.items()):
                rows = ours.get(kernel, [])
                for pc, (path, line) in sorted(pcs.items()):
                    mine = line_at(rows, pc)
                    # PTX rows name the PTX text by its file-table entry; the reference by section.
                    same = mine is not None and mine[1] == line and (ptx or mine[0] == path)
                    totals[ptx][0] += same
                    totals[ptx][1] += 1
                    if not same:
                        print("%s %s %s pc 0x%04x: reference %s:%d, library %s" % (
                            name, "ptx" if ptx else "sass", kernel, pc, path, line, mine))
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
