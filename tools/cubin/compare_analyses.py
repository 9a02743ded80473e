#!/usr/bin/env python3
"""Usage: compare_analyses.py --pivane PATH --ptxas PTXAS_11_8 --nvdisasm NVDISASM_11_8 [--keep DIR] [--verbose]

Compares the library's analyses of older-ABI cubins (made as older_abi.py describes) with the
11.8 reference disassembler, which reads such cubins whole:

- basic blocks and edges: `nvdisasm -bbcfg -poff` against `pivane cfg --json`;
- registers live when each instruction starts: `nvdisasm -plr` against the per-instruction
  live-in sets of `pivane export --content instructions,liveness` (R<n> is general register n,
  UR<n> uniform register n; RZ and URZ, which the reference does not track, are left out, and
  so is R1, the stack pointer, which the reference keeps live throughout by convention);
- registers live into each device function of a kernel's section: those live at the function's
  first instruction by the marks of `nvdisasm -plr` over the reference's graph, against the
  live-in set of the block that starts there in `pivane cfg --json` (it must hold them all: a
  function that calls through a pointer, virtual calls or relocations enter is reached by no edge
  of the library's graph, and has live into it what the calling convention lets its caller hand
  it);
- line rows of the SASS and PTX line tables: for every instruction, the reference's line is the
  last "//## File" comment before it (--print-line-info, --print-line-info-ptx), the library's
  the row of `pivane export --content debug_info` at the greatest address not above the pc.

Three differences of model are mapped before blocks and edges are compared. The reference keeps a
CALL inside its block and draws each callee as a function of its own, while the library ends the
block at the CALL, draws an edge to the callee's entry and one from each RET to the instruction
after each CALL of its function (and after each CALL it cannot follow; a RET of a function that
no followed CALL enters goes back after every CALL): the reference's blocks are cut after each
CALL and given those edges, a RET's function being the reference's function that holds it.
The reference also ends a block after a BSYNC (a convergence point, which transfers no control)
and after the ENDCOLLECTIVE of a collective fallback (WARPSYNC.COLLECTIVE R, L; ...; ENDCOLLECTIVE;
L:, which goes on at the next instruction): such a block is joined with the block after it when
that one is entered only from it. The
library ends a block at a branch to the next instruction, which the reference does not: such a
block of the library is joined with the next one when that one is entered only from it. Blocks
are keyed by their first instruction that the reference lists (it leaves out a word here and
there). The reference leaves out the branch-to-itself and the padding after the last EXIT; the
library's blocks there are counted apart and its edges into its synthetic exit block are left out.

The edges of a BRX are compared apart, with the words its table holds, not with the reference:
the 11.8 ptxas writes the record of a BRX's targets with 0 for every target, and the reference
draws such a BRX's edges to the start of its section. The script reads the words itself: the
LDC of bank 2 before the BRX (in the reference's listing) that writes the BRX's register names
their offset in ".nv.constant2.<kernel>", and the BRX lands at each word plus its next pc plus
its immediate. A kernel with a BRX whose reference edges all go to the section start is set
apart: its blocks, edges and live registers are not compared (the reference's graph leaves its
cases unreachable, and would count a graph that does the same as agreeing), only its BRX edges.

Registers live into instructions between a CALL and the callee's RET differ by model as well:
the reference sees a call as the callee's calling convention (arguments read, results and
scratch registers written) and the callee alone, the library follows the call and return
edges. Instructions of kernels with calls are therefore counted apart.

Prints the figures, and each disagreement with --verbose; exits 1 unless blocks, edges, BRX edges, live
registers (of kernels without calls) and line rows agree 100% and every function entry's live-in
set holds what the reference shows there. (The ptxas and nvdisasm paths are
those that tools/reference/fetch_tools.sh [--ptxas] prints.)
"""
import argparse
import json
import os
import re
import shutil
import struct
import sys
import tempfile

from older_abi import (compare_lines, find_nvcc, library_exports, older_abi_cubin, pivane_complaints,
                       ptx_entries, require_executables, run)

SOURCES = {
    "wide": r"""
__global__ void vectors(float4* out, const float4* in, double2* d, int n) {
  __shared__ float4 tile[128];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  tile[threadIdx.x % 128] = in[i];
  __syncthreads();
  float4 v = tile[(threadIdx.x + 1) % 128];
  out[i] = make_float4(v.w, v.z, v.y, v.x);
  double2 e = d[i];
  d[i] = make_double2(e.y * 2.0, e.x + 1.0);
}
__global__ void atomics(unsigned long long* c, double* s, int* h, long long* t) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned long long old = atomicAdd(c, 1ull);
  atomicAdd(s, (double)old);
  atomicCAS(c + 1, old, old + 2);
  atomicMax(t, (long long)old);
  atomicAdd(&h[i & 15], 1);
  __shared__ unsigned long long shared_count;
  if (threadIdx.x == 0) shared_count = 0;
  __syncthreads();
  atomicAdd(&shared_count, (unsigned long long)i);
  __syncthreads();
  if (threadIdx.x == 0) c[2] = shared_count;
}
__global__ void clocks(long long* out, int n) {
  long long start = clock64();
  float x = n;
  for (int i = 0; i < n; ++i) x = x * 1.0001f + 0.5f;
  long long stop = clock64();
  out[threadIdx.x] = stop - start + (long long)x;
}
""",
    "real": r"""
#define TILE 16
__global__ void sgemm(const float* A, const float* B, float* C, int M, int N, int K, float alpha, float beta) {
  __shared__ float As[TILE][TILE];
  __shared__ float Bs[TILE][TILE];
  int row = blockIdx.y * TILE + threadIdx.y, col = blockIdx.x * TILE + threadIdx.x;
  float acc = 0.0f;
  for (int t = 0; t < (K + TILE - 1) / TILE; ++t) {
    int ak = t * TILE + threadIdx.x, bk = t * TILE + threadIdx.y;
    As[threadIdx.y][threadIdx.x] = (row < M && ak < K) ? A[row * K + ak] : 0.0f;
    Bs[threadIdx.y][threadIdx.x] = (bk < K && col < N) ? B[bk * N + col] : 0.0f;
    __syncthreads();
#pragma unroll
    for (int k = 0; k < TILE; ++k) acc += As[threadIdx.y][k] * Bs[k][threadIdx.x];
    __syncthreads();
  }
  if (row < M && col < N) C[row * N + col] = alpha * acc + beta * C[row * N + col];
}
__global__ void reduce(const float* in, float* out, int n) {
  __shared__ float partial[32];
  float s = 0;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) s += in[i];
  for (int o = 16; o > 0; o >>= 1) s += __shfl_down_sync(0xffffffff, s, o);
  if ((threadIdx.x & 31) == 0) partial[threadIdx.x >> 5] = s;
  __syncthreads();
  if (threadIdx.x < 32) {
    s = threadIdx.x < (blockDim.x + 31) / 32 ? partial[threadIdx.x] : 0;
    for (int o = 16; o > 0; o >>= 1) s += __shfl_down_sync(0xffffffff, s, o);
    if (threadIdx.x == 0) atomicAdd(out, s);
  }
}
__global__ void physics(const double* x, const float* y, double* out, float* fout, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  double v = x[i];
  out[i] = sqrt(v) / (v + 3.0) + exp(-v) * sin(v);
  float f = y[i];
  fout[i] = f / (f * f + 0.25f) + rsqrtf(f + 2.0f) + powf(f, 1.5f);
}
__global__ void histogram(const unsigned char* in, unsigned int* bins, int n) {
  __shared__ unsigned int local[256];
  for (int b = threadIdx.x; b < 256; b += blockDim.x) local[b] = 0;
  __syncthreads();
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    atomicAdd(&local[in[i]], 1u);
  }
  __syncthreads();
  for (int b = threadIdx.x; b < 256; b += blockDim.x) atomicAdd(&bins[b], local[b]);
}
__global__ void scan(int* data, int n) {
  __shared__ int tmp[512];
  int t = threadIdx.x;
  tmp[t] = t < n ? data[t] : 0;
  __syncthreads();
  for (int off = 1; off < 512; off <<= 1) {
    int v = t >= off ? tmp[t - off] : 0;
    __syncthreads();
    tmp[t] += v;
    __syncthreads();
  }
  if (t < n) data[t] = tmp[t];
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

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures")


def fixture(path):
    with open(os.path.join(FIXTURES, path)) as f:
        return f.read()


# The plain kernels the library's tests compile too (with a few more), and the kernels that call
# out (printf, assert, malloc, recursion, tables of device functions, virtual calls, stack-heavy
# callees, slow paths, shuffles in divergent code, early exits), each also as a -G build and as a
# relocatable (-rdc) build, in both of which every device function is a section of its own,
# called by relocation (CALL.ABS), and tables of functions are relocated global data.
SOURCES["kernels"] = fixture("kernels.cu") + r"""
__device__ __noinline__ float twice_square(float x) { return 2.0f * square_plus_one(x); }
__global__ void two_calls(float* out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = twice_square(out[i]) + square_plus_one(i);
}
__global__ void nested_loops(float* a, const float* b, int n, int m) {
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    float s = 0;
    for (int j = 0; j < m; ++j) {
      if (b[j] < 0) continue;
      s += b[j] * a[i];
    }
    a[i] = s;
  }
}
"""
# Dense switches, which nvcc makes jumps through tables of constant bank 2 (BRX).
SOURCES["switches"] = "".join(r"""
extern "C" __global__ void sw%d(int* out, const int* in, int n) {
  int i = threadIdx.x + blockIdx.x * blockDim.x;
  if (i >= n) return;
  int v = in[i], r;
  switch (v) {
%s    default: r = -1;
  }
  out[i] = r;
}
""" % (count, "".join("    case %d: r = v * %d + %d; break;\n" % (k, 3 * k + 1, k) for k in range(count)))
    for count in (16, 250))
# How a build other than the plain one is made: the flags of older_abi_cubin.
BUILDS = {}
CALL_SOURCES = sorted(name[:-3] for name in os.listdir(os.path.join(FIXTURES, "calls")) if name.endswith(".cu"))
for _name in CALL_SOURCES:
    SOURCES[_name] = fixture(os.path.join("calls", _name + ".cu"))
    SOURCES[_name + "_debug"] = SOURCES[_name]
    BUILDS[_name + "_debug"] = {"debug": True}
for _name in ["kernels"] + CALL_SOURCES:
    SOURCES[_name + "_rdc"] = SOURCES[_name]
    BUILDS[_name + "_rdc"] = {"relocatable": True}

# -bbcfg: a node's name, its label, and the edges between nodes.
CLUSTER = re.compile(r'^subgraph "cluster_(.*)" \{$')
NODE = re.compile(r'^"([^"]+)"$')
EDGE = re.compile(r'^"([^"]+)":\w+:\w+ -> "([^"]+)":\w+:\w+')
OFFSET = re.compile(r"(?:\\l|>)([0-9a-f]{4,}):\\ \\ \\ ")
CALL = re.compile(r"\\ CALL\.")
BRX = re.compile(r"\\ BRX\\ ")
CALL_TARGET = re.compile(r"CALL\.REL\S*\\ `\(([^)]+)\)")
# A call in a listing row whose callee is code of the same section, which the graph follows.
FOLLOWED_CALL = re.compile(r"CALL\.REL\S*\s+`\(")


def reference_cfg(nvdisasm, cubin):
    """section -> (blocks {first pc: [pcs]}, edges {(from first pc, to first pc)}, has calls, entries
    [first pc of each device function in the section], {pc of each BRX}), with the reference's
    CALLs cut into the library's call and return edges."""
    out = run([nvdisasm, "-bbcfg", "-poff", cubin])
    functions = {}  # function name -> [node names in order]
    nodes = {}  # node name -> (function, [pcs], [(pc, callee)], ends with RET)
    raw_edges = []
    bsyncs = set()
    brx_pcs = set()  # (function, pc)
    function = None
    lines = out.splitlines()
    for index, text in enumerate(lines):
        match = CLUSTER.match(text)
        if match:
            function = match.group(1)
            functions[function] = []
            continue
        match = NODE.match(text)
        if match and index + 1 < len(lines) and lines[index + 1].startswith("[label="):
            label = lines[index + 1]
            pcs = [int(pc, 16) for pc in OFFSET.findall(label)]
            for item in label.split("\\l"):
                offset = OFFSET.search("\\l" + item)
                if offset and re.search(r"\\ (BSYNC|ENDCOLLECTIVE)\\ ", item):
                    bsyncs.add(int(offset.group(1), 16))
            calls = []
            for item in label.split("\\l"):
                offset = OFFSET.search("\\l" + item)
                call = CALL_TARGET.search(item)
                if offset and CALL.search(item):
                    calls.append((int(offset.group(1), 16), call.group(1) if call else None))
            last = label.split("\\l")[-2] if "\\l" in label else ""
            if BRX.search(last) and pcs:
                brx_pcs.add((function, pcs[-1]))
            nodes[match.group(1)] = (function, pcs, calls, "RET" in last)
            functions[function].append(match.group(1))
            continue
        match = EDGE.match(text)
        if match:
            raw_edges.append((match.group(1), match.group(2)))

    # The kernel of each function: the callee's code lies in its caller's section, at the pcs the
    # library numbers from the section's start. Callees of several kernels are copied into each.
    sections = {}
    for function, names in functions.items():
        if function.startswith("$"):
            continue
        sections[function] = names
    result = {}
    for kernel, names in sections.items():
        members = list(names)
        for function, others in functions.items():
            if function.startswith("$" + kernel + "$"):
                members.extend(others)
        blocks, edges = {}, set()
        first_of = {}
        callee_entry = {}
        for function, others in functions.items():
            if others and nodes[others[0]][1]:
                callee_entry[function] = nodes[others[0]][1][0]
        return_sites, returns = [], []
        for name in members:
            _, pcs, calls, is_ret = nodes[name]
            if not pcs:
                continue
            first_of[name] = pcs[0]
            start = 0
            for pc, callee in calls:
                cut = pcs.index(pc) + 1
                blocks[pcs[start]] = pcs[start:cut]
                if callee in callee_entry:
                    edges.add((pcs[start], callee_entry[callee]))
                else:
                    # A callee the library cannot follow (through a register, or absolute): the
                    # call's block falls through to its return site.
                    edges.add((pcs[start], pc + 16))
                # The return site may begin the next node of the listing.
                return_sites.append((pc + 16, callee if callee in callee_entry else None))
                last = start
                start = cut
            if start < len(pcs):
                blocks[pcs[start]] = pcs[start:]
                last = start
            if is_ret:
                returns.append((pcs[last], nodes[name][0]))
            # A node that ends with its CALL falls through to the return site only in the
            # reference's drawing; the return edges above stand for it.
            nodes[name] = nodes[name] + (None if calls and start == len(pcs) else pcs[last],)
        for a, b in raw_edges:
            if a in first_of and b in first_of and nodes[a][4] is not None:
                edges.add((nodes[a][4], first_of[b]))
        every = [site for site, _ in return_sites]
        unfollowed = [site for site, callee in return_sites if callee is None]
        for ret, function in returns:
            own = [site for site, callee in return_sites if callee == function]
            for site in own + unfollowed if own and function != kernel else every:
                if site in first_of.values() or site in blocks:
                    edges.add((ret, site))
        merge_after_bsync(blocks, edges, bsyncs)
        entries = sorted(callee_entry[function] for function in functions
                         if function.startswith("$" + kernel + "$") and function in callee_entry)
        members_of = {nodes[name][0] for name in members}
        brx = {pc for function, pc in brx_pcs if function in members_of}
        result[kernel] = (blocks, edges, bool(return_sites or returns), entries, brx)
    return result


def join_blocks(blocks, edges, may_join):
    """Joins each block with the block after it while may_join(block's first pc, next block's first
    pc) holds and the next block is entered only from it, which has no other successor."""
    for first in sorted(blocks):
        while first in blocks:
            after = blocks[first][-1] + 16
            if after not in blocks or not may_join(first, after):
                break
            into = [edge for edge in edges if edge[1] == after]
            out = [edge for edge in edges if edge[0] == first]
            if into != [(first, after)] or out != [(first, after)]:
                break
            edges.discard((first, after))
            for edge in [edge for edge in edges if edge[0] == after]:
                edges.discard(edge)
                edges.add((first, edge[1]))
            blocks[first] = blocks[first] + blocks.pop(after)


def merge_after_bsync(blocks, edges, bsyncs):
    """Joins a block that ends at a BSYNC (or an ENDCOLLECTIVE) with the block after it: the
    reference ends blocks there, where control goes on to the next instruction; the library does
    not."""
    join_blocks(blocks, edges, lambda first, after: blocks[first][-1] in bsyncs)


def library_cfg(pivane, cubin):
    """kernel -> (blocks {first pc: [pcs]}, edges, live-in {first pc: set of "R<n>" / "UR<n>"}) from
    `pivane cfg --json`, without the exit block."""
    graphs = json.loads(run([pivane, "cfg", "--json", cubin], tolerate=pivane_complaints))
    result = {}
    for graph in graphs:
        blocks, first_of, live_in = {}, {}, {}
        for block in graph["blocks"]:
            pcs = [instruction["pc"] for instruction in block["instructions"]]
            if pcs:
                blocks[pcs[0]] = pcs
                first_of[block["id"]] = pcs[0]
                live_in[pcs[0]] = named_registers(block["map_registers_in"])
        edges = set()
        for block in graph["blocks"]:
            for edge in block["outgoing_edges"]:
                if block["id"] in first_of and edge["to_bb_id"] in first_of:
                    edges.add((first_of[block["id"]], first_of[edge["to_bb_id"]]))
        result[graph["mangled_prototype"]] = (blocks, edges, live_in)
    return result


# The stack pointer, which the reference keeps live from its load to the end of the kernel as
# the calling convention has it, read or not.
IGNORED = {"R1"}


def reference_liveness(nvdisasm, cubin):
    """section -> {pc: row}, a row being (text of the instruction, {register: mark}) with the
    marks of `nvdisasm -plr`: "^" written, "v" read, "x" read and written, ":" occupied."""
    out = run([nvdisasm, "-plr", cubin])
    kernels, kernel, columns, groups = {}, None, None, None
    for text in out.splitlines():
        match = re.match(r"^\.text\.(\S+):", text)
        if match:
            kernel = match.group(1)
            kernels[kernel] = {}
            continue
        at = text.find("// |")
        if at < 0:
            continue
        cells = text[at + 3:]
        if "GPR" in cells and "PRED" in cells:
            groups = []
            for match in re.finditer(r"\|([^|]*)", cells):
                groups.append((match.start(1), match.end(1), match.group(1).strip()))
            continue
        if groups and re.search(r"\|\s+#\s+0\b", cells):
            columns = []
            for start, end, group in groups:
                prefix = {"GPR": "R", "UGPR": "UR"}.get(group)
                if prefix is None:
                    continue
                for match in re.finditer(r"\S+", cells[start:end]):
                    if match.group(0) != "#":
                        columns.append((start + match.start(), start + match.end(), prefix + match.group(0)))
            continue
        match = re.match(r"^\s*/\*([0-9a-f]{4,})\*/\s*(.*?)\s*;", text)
        if match and kernel and columns:
            marks = {}
            for start, end, name in columns:
                mark = cells[start:end].strip()
                if mark and name not in IGNORED:
                    marks[name] = mark
            kernels[kernel][int(match.group(1), 16)] = (match.group(2), marks)
    return kernels


def occupied(row):
    """Registers the reference shows in use when the instruction starts."""
    return {name for name, mark in row[1].items() if mark in "v:x"}


def recomputed_liveness(rows, blocks, edges):
    """{pc: live-in} by backward data flow over the reference's blocks and edges, from the
    registers its marks say each instruction reads and writes, under the library's conventions: an
    instruction reads before it writes, and a guarded write (@P0, not @PT) keeps the old value
    alive, so it counts as a read."""
    use_def = {}
    for pc, (text, marks) in rows.items():
        if FOLLOWED_CALL.search(text):
            # The reference marks a call by the calling convention; the graph goes into the
            # callee, whose own instructions say what it reads and writes.
            use_def[pc] = (set(), set())
            continue
        guarded = text.startswith("@") and not text.startswith("@PT ")
        use = {name for name, mark in marks.items() if mark in "vx"}
        written = {name for name, mark in marks.items() if mark in "^x"}
        use_def[pc] = (use | written, set()) if guarded else (use, written)
    successors = {first: [] for first in blocks}
    for a, b in edges:
        successors.setdefault(a, []).append(b)
    live_in = {first: set() for first in blocks}
    per_pc = {}
    changed = True
    while changed:
        changed = False
        for first in sorted(blocks, reverse=True):
            live = set()
            for target in successors.get(first, []):
                live |= live_in.get(target, set())
            for pc in reversed(blocks[first]):
                use, written = use_def.get(pc, (set(), set()))
                live = (live - written) | use
                per_pc[pc] = live
            if live != live_in[first]:
                live_in[first] = live
                changed = True
    return per_pc


def named_registers(sets):
    """The registers of a live set's JSON form (class -> ids) by name, as the reference's columns
    name them, without RZ, URZ and IGNORED."""
    live = {"R%d" % r for r in sets.get("general", []) if r != 255}
    live |= {"UR%d" % r for r in sets.get("uniform_general", []) if r != 63}
    return live - IGNORED


def library_liveness(pivane, cubin, work):
    """kernel -> {pc: set of "R<n>" / "UR<n>"} from the instructions export after liveness."""
    exports = library_exports(pivane, cubin, work, "instructions,liveness", "instructions__")
    kernels = {}
    for name, data in exports.items():
        per_pc = {}
        for instruction in data["instructions"]:
            per_pc[instruction["pc"]] = named_registers(instruction.get("map_register_set_IN", {}))
        kernels[name] = per_pc
    return kernels


class Tally:
    def __init__(self):
        self.figures = {}

    def add(self, key, agree, total=1):
        pair = self.figures.setdefault(key, [0, 0])
        pair[0] += agree
        pair[1] += total

    def line(self, key, what):
        agree, total = self.figures.get(key, [0, 0])
        share = 100.0 * agree / total if total else 0.0
        return "%s: %d of %d agree (%.2f%%)" % (what, agree, total, share)

    def complete(self, key):
        agree, total = self.figures.get(key, [0, 0])
        return total > 0 and agree == total


def as_listed(blocks, edges, listed, ref_blocks):
    """The library's blocks and edges keyed by their first instruction that the reference lists (it
    leaves out a word here and there, also at the start of a function), with a block joined to the
    one before it where the reference does not cut: after a branch to the next instruction, which
    the library ends a block with and the reference does not, the block after it being entered
    only from it."""
    first_listed = {}
    for first, pcs in blocks.items():
        shown = [pc for pc in pcs if pc in listed]
        first_listed[first] = shown[0] if shown else first
    blocks = {first_listed[first]: pcs for first, pcs in blocks.items()}
    edges = {(first_listed.get(a, a), first_listed.get(b, b)) for a, b in edges}
    join_blocks(blocks, edges, lambda first, after: after not in ref_blocks and after in listed)
    return blocks, edges


def elf_sections(cubin):
    """{name: bytes} of the sections of a 64-bit little-endian ELF file."""
    with open(cubin, "rb") as f:
        data = f.read()
    (offset,) = struct.unpack_from("<Q", data, 0x28)
    size, count, names = struct.unpack_from("<HHH", data, 0x3a)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, offset + i * size) for i in range(count)]
    table = headers[names][4]
    sections = {}
    for header in headers:
        start = table + header[0]
        sections[data[start:data.index(b"\0", start)].decode()] = data[header[4]:header[4] + header[5]]
    return sections


def branch_record_counts(info):
    """{pc of a BRX: number of targets} of the records of attribute 0x34 of a kernel's .nv.info."""
    counts, at = {}, 0
    while at + 4 <= len(info):
        form, attribute = info[at], info[at + 1]
        size = struct.unpack_from("<H", info, at + 2)[0] if form == 4 else 0
        if form == 4 and attribute == 0x34:
            record = at + 4
            while record + 12 <= at + 4 + size:
                pc, _, count = struct.unpack_from("<III", info, record)
                counts[pc] = count
                record += 12 + 4 * count
        at += 4 + size
    return counts


# Rows of the -plr listing: the instruction a BRX jumps with, and one that writes a register.
BRX_ROW = re.compile(r"^(?:@!?P\d\s+)?BRX\s+R(\d+)\s+(-?0x[0-9a-f]+)")
WRITES = re.compile(r"^(?:@!?U?P\w+\s+)?(\S+)\s+R(\d+)\b")
TABLE_LOAD = re.compile(r"^LDC\s+R\d+,\s*c\[0x2\]\[(?:U?R\w+)?\+?(0x[0-9a-f]+)?\]$")


def table_targets(rows, sections, kernel, pc):
    """The pcs the BRX at pc of kernel lands at, read from the words of its table; (None, why) when
    they cannot be read."""
    brx = BRX_ROW.match(rows.get(pc, ("",))[0])
    count = branch_record_counts(sections.get(".nv.info." + kernel, b"")).get(pc)
    bank = sections.get(".nv.constant2." + kernel)
    if not brx or count is None or bank is None:
        return None, "no BRX row, record or constant bank 2"
    register, immediate = brx.group(1), int(brx.group(2), 16)
    for before in sorted((p for p in rows if p < pc), reverse=True):
        writes = WRITES.match(rows[before][0])
        if not writes or writes.group(2) != register or writes.group(1).startswith(("ST", "BRA", "BRX")):
            continue
        load = TABLE_LOAD.match(rows[before][0])
        if not load:
            return None, "its register is written by %s at 0x%x" % (rows[before][0], before)
        offset = int(load.group(1) or "0", 16)
        if offset + 4 * count > len(bank):
            return None, "its words lie beyond constant bank 2"
        words = struct.unpack_from("<%di" % count, bank, offset)
        return {pc + 16 + immediate + word for word in words}, None
    return None, "no instruction before it writes its register"


def compare_brx(name, kernel, brx, rows, sections, ref_blocks, ref_edges, blocks, edges, tally, report):
    """The library's edges of each BRX against the words of its table; true when the reference sends
    a BRX to the section start only, as it does after the older ABI's record of 0 targets."""
    to_start = False
    for pc in sorted(brx):
        ref_first = next((first for first, pcs in ref_blocks.items() if pcs[-1] == pc), None)
        mine_first = next((first for first, pcs in blocks.items() if pcs and pcs[-1] == pc), None)
        ref_targets = {b for a, b in ref_edges if a == ref_first}
        if ref_targets and ref_targets <= {min(ref_blocks)}:
            to_start = True
            tally.add("BRX to the section start", 1)
            report("%s %s: the reference sends the BRX at 0x%x to the section start (an older-ABI record)" % (
                name, kernel, pc))
        expected, why = table_targets(rows, sections, kernel, pc)
        got = {b for a, b in edges if a == mine_first}
        same = expected is not None and got == expected
        tally.add("BRX edges", same)
        if not same:
            report("%s %s: the BRX at 0x%x: %s, library %s" % (
                name, kernel, pc, why or "table words %s" % ["0x%x" % t for t in sorted(expected)],
                ["0x%x" % t for t in sorted(got)]))
    return to_start


def compare_cfg(name, reference, ours, rows, sections, tally, report):
    """Compares blocks and edges; returns the kernels set apart, whose reference graph follows an
    older-ABI record of 0 targets."""
    apart = set()
    for kernel, (ref_blocks, ref_edges, _, _, brx) in sorted(reference.items()):
        if kernel not in ours:
            report("%s %s: the library lists no graph" % (name, kernel))
            tally.add("blocks", 0, len(ref_blocks))
            tally.add("edges", 0, len(ref_edges))
            continue
        listed = {pc for pcs in ref_blocks.values() for pc in pcs}
        blocks, edges = as_listed(ours[kernel][0], ours[kernel][1], listed, ref_blocks)
        tally.add("kernels", 1)
        if compare_brx(name, kernel, brx, rows.get(kernel, {}), sections, ref_blocks, ref_edges, blocks, edges, tally,
                       report):
            apart.add(kernel)
            continue
        # The edges of a BRX are the table's, compared above.
        ref_edges = {(a, b) for a, b in ref_edges if a not in ref_blocks or ref_blocks[a][-1] not in brx}
        edges = {(a, b) for a, b in edges if a not in blocks or blocks[a][-1] not in brx}
        for first, pcs in sorted(ref_blocks.items()):
            # A word the reference does not print (it skips one in each of a few kernels) stays in
            # the library's block; the blocks agree when the printed instructions do.
            mine = blocks.get(first)
            same = mine is not None and [pc for pc in mine if pc in listed] == pcs
            tally.add("blocks", same)
            if not same:
                report("%s %s: reference block %s, library %s" % (
                    name, kernel, ["0x%x" % p for p in pcs], ["0x%x" % p for p in blocks.get(first, [])]))
        for first, pcs in sorted(blocks.items()):
            if first not in listed:
                tally.add("unlisted blocks", 1)
            elif first not in ref_blocks:
                tally.add("blocks", 0)
                report("%s %s: library block at 0x%x, none in the reference" % (name, kernel, first))
        for edge in sorted(ref_edges):
            tally.add("edges", edge in edges)
            if edge not in edges:
                report("%s %s: reference edge 0x%x -> 0x%x, not in the library" % ((name, kernel) + edge))
        for edge in sorted(edges):
            if edge[0] in listed and edge not in ref_edges:
                tally.add("edges", 0)
                report("%s %s: library edge 0x%x -> 0x%x, not in the reference" % ((name, kernel) + edge))
    return apart


def compare_liveness(name, rows, reference_graph, ours, tally, report):
    """Per instruction, the library's live-in set against the liveness recomputed from the
    reference's marks and graph ("live"), and against what the reference shows occupied
    ("occupied", a looser notion: ptxas's live ranges join all the writes that reach one read)."""
    for kernel, per_pc in sorted(rows.items()):
        mine = ours.get(kernel, {})
        blocks, edges, has_calls, _, _ = reference_graph.get(kernel, ({}, set(), False, [], set()))
        recomputed = recomputed_liveness(per_pc, blocks, edges)
        suffix = " (calls)" if has_calls else ""
        for pc, row in sorted(per_pc.items()):
            if pc not in recomputed:
                continue  # after the last EXIT: in no block of the reference
            got = mine.get(pc, set())
            for key, expected in (("live", recomputed[pc]), ("occupied", occupied(row))):
                same = got == expected
                tally.add(key + suffix, same)
                tally.add(key + suffix + " registers", len(expected & got), len(expected | got))
                tally.add(key + " held", expected <= got)
                if (not same and key == "live" and not has_calls) or not expected <= got:
                    report("%s %s pc 0x%04x %s: %s reference-only %s, library-only %s" % (
                        name, kernel, pc, row[0], key, sorted(expected - got), sorted(got - expected)))


def compare_entries(name, rows, reference_graph, ours, tally, report):
    """At the first instruction of each device function of a kernel's section, the library's live-in
    set of the block there against the registers live there by the reference's marks and graph
    (what the function reads before it writes, and what flows back from the return sites): a
    function that a call through a pointer, a virtual call or a relocation enters is reached by no
    edge of the library's graph, and must still have them all live into it. The library's block is
    keyed by its first instruction that the reference lists."""
    for kernel, (blocks, edges, _, entries, _) in sorted(reference_graph.items()):
        per_pc = rows.get(kernel, {})
        recomputed = recomputed_liveness(per_pc, blocks, edges)
        live_in = {}
        for first, pcs in ours.get(kernel, ({}, set(), {}))[0].items():
            shown = [pc for pc in pcs if pc in per_pc]
            if shown:
                live_in[shown[0]] = ours[kernel][2][first]
        for pc in entries:
            if pc not in recomputed:
                continue
            expected, got = recomputed[pc], live_in.get(pc)
            held = got is not None and expected <= got
            tally.add("entries held", held)
            if not held:
                report("%s %s function entry 0x%04x %s: %s" % (
                    name, kernel, pc, per_pc[pc][0], "no block starts there" if got is None else
                    "reference-only %s" % sorted(expected - got)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pivane", required=True)
    parser.add_argument("--ptxas", required=True, help="the 11.8 ptxas")
    parser.add_argument("--nvdisasm", required=True, help="the 11.8 nvdisasm")
    parser.add_argument("--keep", help="keep the cubins and exports in this folder")
    parser.add_argument("--verbose", action="store_true", help="print every disagreement")
    parser.add_argument("--only", action="append", choices=sorted(SOURCES), help="compare this source only")
    args = parser.parse_args()
    nvcc = find_nvcc()
    require_executables(args.pivane, args.ptxas, args.nvdisasm)
    work = args.keep or tempfile.mkdtemp(prefix="analyses_")
    os.makedirs(work, exist_ok=True)
    tally = Tally()
    report = print if args.verbose else (lambda text: None)
    instructions = 0
    for name, source in SOURCES.items():
        if args.only and name not in args.only:
            continue
        flags = BUILDS.get(name, {})
        lines = not flags.get("debug")  # -G keeps its own line tables, not the subject here
        try:
            cubin = older_abi_cubin(nvcc, args.ptxas, work, name, source, **flags)
        except SystemExit as failure:
            # The 11.8 ptxas crashes on the line information of some PTX of nvcc 13 (device-side
            # new and virtual calls): such a source is compared without it.
            print("%s: no older-ABI cubin with line information (%s)" % (name, str(failure).splitlines()[0]))
            try:
                cubin = older_abi_cubin(nvcc, args.ptxas, work, name, source, lineinfo=False, **flags)
            except SystemExit as again:
                print("%s: no older-ABI cubin, skipped (%s)" % (name, str(again).splitlines()[0]))
                continue
            lines = False
        entries = ptx_entries(cubin)
        reference = {k: v for k, v in reference_cfg(args.nvdisasm, cubin).items() if k in entries}
        ours = library_cfg(args.pivane, cubin)
        rows = {k: v for k, v in reference_liveness(args.nvdisasm, cubin).items() if k in entries}
        apart = compare_cfg(name, reference, ours, rows, elf_sections(cubin), tally, report)
        tally.add("kernels apart", 0, len(apart))
        reference = {k: v for k, v in reference.items() if k not in apart}
        rows = {k: v for k, v in rows.items() if k not in apart}
        instructions += sum(len(pcs) for pcs in rows.values())
        compare_liveness(name, rows, reference, library_liveness(args.pivane, cubin, work), tally, report)
        compare_entries(name, rows, reference, ours, tally, report)
        for ptx in (False, True) if lines else ():
            agree, total = compare_lines(args.nvdisasm, args.pivane, cubin, work, ptx, name, report)
            tally.add("PTX lines" if ptx else "SASS lines", agree, total)
    print("%d kernels, %d instructions" % (tally.figures.get("kernels", [0, 0])[1], instructions))
    print(tally.line("blocks", "basic blocks"))
    print(tally.line("edges", "edges"))
    print(tally.line("BRX edges", "BRX whose edges are the words of their tables"))
    print("BRX whose reference edges all go to the section start (an older-ABI record of 0 targets): %d, in %d "
          "kernels set apart (their blocks, edges and live registers not compared)" % (
              tally.figures.get("BRX to the section start", [0, 0])[1],
              tally.figures.get("kernels apart", [0, 0])[1]))
    print("library blocks after the last EXIT (the reference lists none): %d" %
          tally.figures.get("unlisted blocks", [0, 0])[1])
    for suffix, which in (("", "kernels without calls"), (" (calls)", "kernels with calls")):
        print(tally.line("live" + suffix, "live-in sets of instructions, %s, against the reference's marks" % which))
        print(tally.line("live%s registers" % suffix, "  live registers in them"))
        print(tally.line("occupied" + suffix, "  the same against what the reference shows occupied"))
        print(tally.line("occupied%s registers" % suffix, "  occupied registers in them"))
    print(tally.line("live held", "live-in sets of all instructions that hold every register the reference's marks "
                                  "make live"))
    print(tally.line("occupied held", "  the same for what the reference shows occupied"))
    print(tally.line("entries held", "live-in sets of the blocks at device functions' entries that hold every register "
                                     "the reference's marks make live there"))
    print(tally.line("SASS lines", "SASS line rows"))
    print(tally.line("PTX lines", "PTX line rows"))
    status = 0
    for key in ("blocks", "edges", "live", "live held", "SASS lines", "PTX lines"):
        status |= not tally.complete(key)
    agree, total = tally.figures.get("BRX edges", [0, 0])
    status |= agree != total
    # Sources without device functions have no entries to hold.
    agree, total = tally.figures.get("entries held", [0, 0])
    status |= agree != total
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
