#!/usr/bin/env python3
"""Usage: tools/fatbin/speed_table.py --nvdisasm PATH --ptxas PATH [--build DIR | --pivane PATH]
                                   [--cuda-home DIR] [--runs N] [--work DIR]

The speed and memory of pivane's commands against the 11.8 reference tools on the same words,
printed as one table:
  - `pivane disasm` (text and --json) against `nvdisasm -b SM90 -hex` over the same text
    sections, on the largest sm_90 cubin of cuBLAS (about 230k words), the largest sm_90 fat
    binary of cuBLASLt (about 1M words) and the whole of cuRAND;
  - `pivane cfg --json` against `nvdisasm -bbcfg` on two older-ABI cubins (see
    tools/cubin/older_abi.py) whose kernel keeps about a hundred registers live through many
    branches: one of about 7k instructions compiled from CUDA, one of about 30k instructions
    assembled from generated PTX (nvcc takes far too long on a CUDA source of that size);
  - `pivane cfg --kernel K` for the smallest kernel of the cuBLAS cubin, and of the sm_90 cubin
    of cuDNN's precompiled engines that holds the most kernels (1,265; skipped when that library
    is not installed), against the same command on a cubin of one small kernel: equal figures
    mean that it costs one kernel.
tools/fatbin/memory_sweep.py measures the peak memory of `pivane disasm` over the whole installation.

Every figure is the processor time of the whole process (user + system, start-up included) and
its peak resident memory; the runs of the two tools alternate (A B A B ...) and the table gives
the median time and the largest peak of N runs each (3 by default). A Release build is the one to
measure (DIR defaults to build/release); the ptxas is the 11.8 one of the reference's package.
"""
import argparse
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sass90"))
sys.path.insert(0, os.path.join(HERE, "..", "cubin"))
import sass90lib as L  # noqa: E402
import older_abi  # noqa: E402

# The large kernels: a hundred values live in registers through many branches.
LIVE_VALUES = 96
BRANCHES = 82
LONG_BRANCHES = 420
LONG_BRANCH_OPERATIONS = 32


def large_kernel_source():
    body = []
    for k in range(BRANCHES):
        a = 1.0 + k * 1e-4
        taken = " ".join("v[%d] = v[%d] * %.5ff + v[%d];" % (j, j, a, (j + 1) % LIVE_VALUES)
                         for j in range(0, LIVE_VALUES, 3))
        other = " ".join("v[%d] = v[%d] - v[%d] * %.5ff;" % (j, j, (j + 5) % LIVE_VALUES, a)
                         for j in range(1, LIVE_VALUES, 3))
        body.append("  { int s = sel[(i + %d) %% n]; if (s & 1) { %s } else { %s } }" % (k, taken, other))
    return ("__global__ void large(float* out, const float* in, const int* sel, int n) {\n"
            "  int i = blockIdx.x * blockDim.x + threadIdx.x;\n"
            "  if (i >= n) return;\n"
            "  float v[%d];\n"
            "#pragma unroll\n"
            "  for (int j = 0; j < %d; ++j) v[j] = in[i + j * n];\n" % (LIVE_VALUES, LIVE_VALUES) +
            "\n".join(body) +
            "\n  float acc = 0.f;\n"
            "#pragma unroll\n"
            "  for (int j = 0; j < %d; ++j) acc += v[j];\n"
            "  out[i] = acc;\n"
            "}\n" % LIVE_VALUES)


def float_bits(value):
    return "0f%08X" % struct.unpack("<I", struct.pack("<f", value))[0]


def long_kernel_ptx(operations=LONG_BRANCH_OPERATIONS):
    """PTX of the kernel of about 30k instructions: each branch takes one of two runs of
    `operations` fused multiply-adds over the live values, chosen by a loaded word."""
    body = []
    for j in range(LIVE_VALUES):
        body += ["  ld.global.f32 %%f%d, [%%rd5];" % j, "  add.s64 %rd5, %rd5, %rd7;"]
    for k in range(LONG_BRANCHES):
        a = 1.0 + k * 1e-4
        body += ["  ld.global.u32 %%r6, [%%rd6+%d];" % (4 * k), "  and.b32 %r7, %r6, 1;",
                 "  setp.eq.b32 %p1, %r7, 0;", "  @%%p1 bra ELSE%d;" % k]
        body += ["  fma.rn.f32 %%f%d, %%f%d, %s, %%f%d;" % (j, j, float_bits(a), (j + 1) % LIVE_VALUES)
                 for j in (i % LIVE_VALUES for i in range(3 * k, 3 * k + operations))]
        body += ["  bra.uni JOIN%d;" % k, "ELSE%d:" % k]
        body += ["  fma.rn.f32 %%f%d, %%f%d, %s, %%f%d;" % (j, (j + 5) % LIVE_VALUES, float_bits(-a), j)
                 for j in (i % LIVE_VALUES for i in range(3 * k + 1, 3 * k + 1 + operations))]
        body.append("JOIN%d:" % k)
    body.append("  mov.f32 %%f%d, 0f00000000;" % LIVE_VALUES)
    body += ["  add.f32 %%f%d, %%f%d, %%f%d;" % (LIVE_VALUES, LIVE_VALUES, j) for j in range(LIVE_VALUES)]
    return "\n".join([
        ".version 7.8", ".target sm_90", ".address_size 64",
        ".visible .entry long(.param .u64 out, .param .u64 in, .param .u64 sel, .param .u32 n)", "{",
        "  .reg .pred %p<2>;", "  .reg .b32 %r<8>;", "  .reg .f32 %%f<%d>;" % (LIVE_VALUES + 1),
        "  .reg .b64 %rd<8>;",
        "  ld.param.u64 %rd1, [out];", "  ld.param.u64 %rd2, [in];", "  ld.param.u64 %rd3, [sel];",
        "  ld.param.u32 %r1, [n];",
        "  mov.u32 %r2, %ctaid.x;", "  mov.u32 %r3, %ntid.x;", "  mov.u32 %r4, %tid.x;",
        "  mad.lo.s32 %r5, %r2, %r3, %r4;", "  setp.ge.s32 %p1, %r5, %r1;", "  @%p1 bra DONE;",
        "  cvta.to.global.u64 %rd2, %rd2;", "  cvta.to.global.u64 %rd3, %rd3;", "  mul.wide.s32 %rd4, %r5, 4;",
        "  add.s64 %rd5, %rd2, %rd4;", "  add.s64 %rd6, %rd3, %rd4;", "  mul.wide.s32 %rd7, %r1, 4;"] + body + [
        "  cvta.to.global.u64 %rd1, %rd1;", "  add.s64 %rd1, %rd1, %rd4;",
        "  st.global.f32 [%%rd1], %%f%d;" % LIVE_VALUES, "DONE:", "  ret;", "}", ""])


TIME = "/usr/bin/time"

SMALL_KERNEL_SOURCE = "__global__ void small(float* out, int n) { int i = threadIdx.x; if (i < n) out[i] = i; }\n"


def measure(argv, count_prefix=None):
    """(exit code, processor seconds, peak resident MiB, lines counted) of one run; output is read
    and dropped.

    GNU time measures the command: a process started straight from this script would count the
    script's own memory at the fork as its peak."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as figures:
        process = subprocess.Popen([TIME, "-o", figures.name, "-f", "%x %U %S %M"] + argv,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        counted = 0
        for line in process.stdout:
            if count_prefix is not None and line.startswith(count_prefix):
                counted += 1
        process.wait()
        text = figures.read()
    code, user, system, peak_kib = text.split()[-4:]
    # A command ended by a signal has exit status 0 in the figures; the line before them names it.
    signal = re.search(r"terminated by signal (\d+)", text)
    code = 128 + int(signal.group(1)) if signal else int(code)
    return code, float(user) + float(system), int(peak_kib) / 1024.0, counted


def run_measured(argv, count_prefix=None):
    """(processor seconds, peak resident MiB, lines counted) of one run, which must succeed."""
    code, seconds, peak, counted = measure(argv, count_prefix)
    if code not in (0, 1):
        sys.exit("error: %s exited with %s" % (" ".join(argv), code))
    return seconds, peak, counted


def paired(commands, runs):
    """Runs the commands in turn, runs times over; per command (median seconds, largest peak, count)."""
    results = [[] for _ in commands]
    for _ in range(runs):
        for i, (argv, prefix) in enumerate(commands):
            results[i].append(run_measured(argv, prefix))
    return [(statistics.median(r[0] for r in rs), max(r[1] for r in rs), rs[0][2]) for rs in results]


def text_of_cubins(cubins, path):
    words = 0
    with open(path, "wb") as f:
        for cubin in cubins:
            for _, body in L.cubin_text_sections(cubin):
                f.write(body)
                words += len(body) // L.WORD_BYTES
    return words


def sm90_containers(library):
    """[(sm_90 cubins, container bytes)] of the fat binaries of a library."""
    with open(library, "rb") as f:
        blob = L.fatbin_blob(f.read())
    containers = {}
    for entry in L.fatbin_entries(blob):
        containers.setdefault(entry["container"], [])
    found = []
    for offset in sorted(containers):
        end = offset + int.from_bytes(blob[offset + 6:offset + 8], "little") + \
            int.from_bytes(blob[offset + 8:offset + 16], "little")
        container = blob[offset:end]
        cubins = [c for c in L.fatbin_cubins(container, {}) if L.is_sm90_cubin(c)]
        if cubins:
            found.append((cubins, container))
    return found


def find_library(cuda_home, stem):
    """The path of the library whose file name begins with stem, or None."""
    for path in L.cuda_libraries(cuda_home):
        if os.path.basename(path).startswith(stem):
            return path
    return None


def library_path(cuda_home, stem):
    path = find_library(cuda_home, stem)
    if path is None:
        sys.exit("error: %s not found under %s" % (stem, cuda_home))
    return path


def smallest_kernel(cubin):
    """(name, words) of the kernel with the fewest words in its own text section."""
    sections = dict(L.cubin_text_sections(cubin))
    kernels = [name for name in L.cubin_kernel_names(cubin) if ".text." + name in sections]
    smallest = min(sorted(kernels), key=lambda name: len(sections[".text." + name]))
    return smallest, len(sections[".text." + smallest]) // L.WORD_BYTES


def row(work, tool, words, seconds, peak, reference=None, versus=None):
    rate = words / seconds if seconds > 0 else float("inf")
    ratio = ""
    if reference is not None:
        ratio = "%.2fx the reference's rate" % (rate / (reference[0] / reference[1])) if reference[1] > 0 else ""
    if versus is not None:
        ratio = "%.2fx the text form's time" % (seconds / versus)
    print("| %s | %s | %d | %.2f | %.0f | %.0f | %s |" % (work, tool, words, seconds, rate, peak, ratio))


def add_pivane_arguments(ap):
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build", "release"))
    ap.add_argument("--pivane", help="the pivane program (default: the one of the build)")
    ap.add_argument("--cuda-home")
    ap.add_argument("--work", help="folder for the inputs made (default: a temporary one)")


def measured_pivane(a):
    """The pivane program the arguments name, once it and GNU time are found."""
    pivane = a.pivane or os.path.join(a.build, "app", "pivane", "pivane")
    if not os.access(pivane, os.X_OK):
        sys.exit("error: %s not found; build pivane first" % pivane)
    if not os.access(TIME, os.X_OK):
        sys.exit("error: GNU time (%s) is needed to measure the processes" % TIME)
    return pivane


def work_folder(a):
    """(folder for the inputs made, the temporary folder to clean up or None)."""
    if a.work is not None:
        os.makedirs(a.work, exist_ok=True)
        return a.work, None
    temporary = tempfile.TemporaryDirectory()
    return temporary.name, temporary


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_pivane_arguments(ap)
    ap.add_argument("--nvdisasm", help="the 11.8 reference disassembler (or $PV_NVDISASM)")
    ap.add_argument("--ptxas", help="the 11.8 ptxas of the reference's package (or $PV_PTXAS_11_8)")
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()

    pivane = measured_pivane(a)
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    ptxas = a.ptxas or os.environ.get("PV_PTXAS_11_8")
    if not ptxas or not os.access(ptxas, os.X_OK):
        sys.exit("error: the 11.8 ptxas is needed: pass --ptxas PATH or set PV_PTXAS_11_8")
    cuda_home = L.find_cuda_home(a.cuda_home)
    nvcc = older_abi.find_nvcc()
    work, temporary = work_folder(a)

    # The inputs.
    cublas = max((c for cs, _ in sm90_containers(library_path(cuda_home, "libcublas.so")) for c in cs), key=len)
    cubin_path = os.path.join(work, "cublas_largest_sm90.cubin")
    with open(cubin_path, "wb") as f:
        f.write(cublas)
    group_cubins, group = max(sm90_containers(library_path(cuda_home, "libcublasLt.so")),
                              key=lambda found: sum(len(c) for c in found[0]))
    group_path = os.path.join(work, "cublaslt_largest_sm90.fatbin")
    with open(group_path, "wb") as f:
        f.write(group)
    curand = library_path(cuda_home, "libcurand.so")
    curand_cubins = [c for cs, _ in sm90_containers(curand) for c in cs]

    print("| work | tool | words | cpu s | words/s | peak MiB | ratio |")
    print("|---|---|---|---|---|---|---|")
    for label, path, cubins in (("disasm, cuBLAS's largest sm_90 cubin", cubin_path, [cublas]),
                                ("disasm, cuBLASLt's largest sm_90 fat binary", group_path, group_cubins),
                                ("disasm, cuRAND whole", curand, curand_cubins)):
        text = os.path.join(work, "text.bin")
        words = text_of_cubins(cubins, text)
        ref, plain, json_form = paired([([nvdisasm, "-b", "SM90", "-hex", text], None),
                                        ([pivane, "-q", "disasm", path], b"  /*"),
                                        ([pivane, "-q", "disasm", "--json", path], None)], a.runs)
        row(label, "nvdisasm -hex", words, ref[0], ref[1])
        row(label, "pivane text", plain[2], plain[0], plain[1], reference=(words, ref[0]))
        row(label, "pivane --json", plain[2], json_form[0], json_form[1], versus=plain[0])

    small = older_abi.older_abi_cubin(nvcc, ptxas, work, "small", SMALL_KERNEL_SOURCE)
    for large in (older_abi.older_abi_cubin(nvcc, ptxas, work, "large", large_kernel_source()),
                  older_abi.assemble_ptx(ptxas, work, "long", long_kernel_ptx())):
        with open(large, "rb") as f:
            instructions = sum(len(body) // L.WORD_BYTES for _, body in L.cubin_text_sections(f.read()))
        ref, graph = paired([([nvdisasm, "-bbcfg", large], None), ([pivane, "-q", "cfg", "--json", large], None)],
                            a.runs)
        label = "cfg --json, a %d-instruction older-ABI kernel" % instructions
        row(label, "nvdisasm -bbcfg", instructions, ref[0], ref[1])
        row(label, "pivane cfg --json", instructions, graph[0], graph[1], reference=(instructions, ref[0]))

    # A cubin of many kernels, of which one is asked for: (label, cubin bytes, its file).
    many = [("cuBLAS's largest sm_90 cubin", cublas, cubin_path)]
    engines = find_library(cuda_home, "libcudnn_engines_precompiled.so")
    if engines is None:
        print("(cfg --kernel K on cuDNN's precompiled engines skipped: libcudnn_engines_precompiled is not installed)")
    else:
        crowded = max((c for cs, _ in sm90_containers(engines) for c in cs), key=lambda c: len(L.cubin_kernel_names(c)))
        crowded_path = os.path.join(work, "cudnn_engines_most_kernels_sm90.cubin")
        with open(crowded_path, "wb") as f:
            f.write(crowded)
        many.append(("cuDNN engines' sm_90 cubin of %d kernels" % len(L.cubin_kernel_names(crowded)), crowded,
                     crowded_path))
    with open(small, "rb") as f:
        small_words = sum(len(body) // L.WORD_BYTES for _, body in L.cubin_text_sections(f.read()))
    for label, cubin, path in many:
        smallest, words = smallest_kernel(cubin)
        one, alone = paired([([pivane, "-q", "cfg", "--kernel", smallest, path], None),
                             ([pivane, "-q", "cfg", "--kernel", "small(float*, int)", small], None)], a.runs)
        row("cfg --kernel K, " + label, "pivane", words, one[0], one[1])
        row("cfg --kernel K, a cubin of one small kernel", "pivane", small_words, alone[0], alone[1])

    if temporary is not None:
        temporary.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
