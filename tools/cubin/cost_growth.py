#!/usr/bin/env python3
"""Usage: tools/cubin/cost_growth.py [--build DIR | --pivane PATH] [--cuda-home DIR] [--work DIR]
                                 [--limit MIB] [--scale F] [--only CASE,...]

How the time and peak memory of pivane grow with the size of its input, on generated cubins at
doubling sizes; each row gives the wall time and peak resident memory of one run, and the factor
by which both grew over the row before. Doubling the input should not much more than double
either. The cases:
  - unreachable: `pivane cfg` of one kernel whose code after its EXIT is a ring of small blocks
    that the entry cannot reach (PTX assembled by ptxas -O0, which keeps them): 1,600, 3,200 and
    6,400 blocks;
  - kernels: `pivane cfg` and `pivane export` of one cubin of many kernels of a few instructions
    each (PTX assembled by ptxas): 2,500, 5,000 and 10,000 kernels; export should need about
    the memory of cfg on the same file;
  - exits: `pivane instrument --task count_control_flow` of one kernel of many EXITs (CUDA
    compiled by nvcc; every `return` under its own condition keeps an EXIT of its own): 750,
    1,500 and 3,000 EXITs;
  - again: a host that takes every kernel definition of the small-kernels cubin, deletes them
    all, then asks for the map again, or exports every kernel (export "*"), at 250, 500, 1,000
    and 2,000 kernels (the program pivane_take_again of the build, tools/cubin/take_again.cpp);
    the rows give the seconds of the first map and of the step after the deletions, which
    should grow as the first map does;
  - functions: `pivane cfg`, `pivane export` and `pivane instrument --task count_control_flow`
    of one kernel that calls many `__noinline__` device functions, each once (CUDA compiled by
    nvcc, which puts them in the kernel's text): 250, 500 and 1,000 functions. Each return goes
    back to its one caller, so the graph grows with the functions, not with their square.
--scale multiplies every size (0.25 for a quick look). The runs of cfg and export have an
address-space limit of MIB (ulimit -v; 1024 by default, 0 for none): a run that exceeds it fails,
and the row says so. Instrumenting runs without one: the rewritten kernel holds every inserted
instruction as a whole instruction object, about as large as a decoded one, so its peak follows
the kernel plus its snippets (24 instructions an EXIT here).
A Release build is the one to measure (DIR defaults to build/release). The inputs take a while to
make (ptxas and nvcc need about a minute for the largest); --work keeps them for another run.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fatbin"))
sys.path.insert(0, os.path.join(HERE, "..", "sass90"))
import sass90lib as L  # noqa: E402
from speed_table import TIME, add_pivane_arguments, measured_pivane, work_folder  # noqa: E402

PTX_HEAD = [".version 9.0", ".target sm_90", ".address_size 64"]


def unreachable_ptx(blocks):
    """One kernel that stores and leaves; after its EXIT, a ring of blocks nothing enters."""
    lines = PTX_HEAD + [
        ".visible .entry unreached(.param .u64 p)", "{", " .reg .pred %p<2>;", " .reg .b32 %r<2>;",
        " .reg .b64 %rd<2>;", " ld.param.u64 %rd1, [p];", " mov.u32 %r1, %tid.x;",
        " setp.eq.u32 %p1, %r1, 12345;", " st.global.u32 [%rd1], %r1;", " exit;"]
    for i in range(blocks):
        lines += ["U%d:" % i, " add.u32 %%r1, %%r1, %d;" % (i + 1), " st.global.u32 [%rd1], %r1;",
                  " @%%p1 bra U%d;" % ((i + 1) % blocks)]
    return "\n".join(lines + [" exit;", "}"]) + "\n"


def kernels_ptx(kernels):
    lines = list(PTX_HEAD)
    for i in range(kernels):
        lines += [".visible .entry k%d(.param .u64 p)" % i, "{", " .reg .b64 %rd<2>;", " ld.param.u64 %rd1, [p];",
                  " st.global.u32 [%%rd1], %d;" % i, " exit;", "}"]
    return "\n".join(lines) + "\n"


def exits_cuda(exits):
    lines = ['extern "C" __global__ void many_exits(int* out, const int* in) {',
             "  int t = threadIdx.x;", "  int v = in[t];"]
    lines += ["  if (v == %d) { out[t] = %d; return; }" % (i, i) for i in range(exits)]
    return "\n".join(lines + ["  out[t] = -1;", "}"]) + "\n"


def functions_cuda(functions):
    lines = ["__device__ __noinline__ int f%d(int x) { return (x ^ %d) * 3 + %d; }" % (i, i, i)
             for i in range(functions)]
    lines += ['extern "C" __global__ void many_functions(int* out, const int* in) {', "  int v = in[threadIdx.x];"]
    lines += ["  v = f%d(v);" % i for i in range(functions)]
    return "\n".join(lines + ["  out[threadIdx.x] = v;", "}"]) + "\n"


def made(work, name, text, build):
    """The cubin built from text (kept in work under name), made only when it is not there yet."""
    cubin = os.path.join(work, name + ".cubin")
    if os.path.exists(cubin):
        return cubin
    source = os.path.join(work, name + build[0])
    with open(source, "w") as f:
        f.write(text)
    argv = build[1] + [source, "-o", cubin + ".part"]
    print("making %s ..." % os.path.basename(cubin), file=sys.stderr, flush=True)
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("error: %s failed\n%s" % (" ".join(argv), result.stderr[-4000:]))
    os.replace(cubin + ".part", cubin)
    return cubin


def measure(argv, limit_mib):
    """(exit code, wall seconds, peak resident MiB) of one run under the address-space limit;
    GNU time takes the peak, so that the script's own memory does not count."""
    def limit():
        if limit_mib > 0:
            size = limit_mib * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (size, size))
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as figures:
        start = time.monotonic()
        # GNU time exits with the status of the command (128 + the signal that ended it).
        code = subprocess.call([TIME, "-o", figures.name, "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=limit)
        seconds = time.monotonic() - start
        text = figures.read().split()
    peak = int(text[-1]) / 1024.0 if text and text[-1].isdigit() else float("nan")
    return code, seconds, peak


def measure_steps(argv):
    """(exit code, {step: seconds} as the program prints them, peak resident MiB) of one run of a
    program that prints a line "STEP SECONDS" for each of its steps."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as figures:
        result = subprocess.run([TIME, "-o", figures.name, "-f", "%M"] + argv, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        text = figures.read().split()
    peak = int(text[-1]) / 1024.0 if text and text[-1].isdigit() else float("nan")
    steps = {}
    for line in result.stdout.splitlines():
        words = line.split()
        if len(words) == 2:
            steps[words[0]] = float(words[1])
    return result.returncode, steps, peak


def report(label, rows):
    """rows: [(size, code, seconds, peak)], printed with the growth over the row before."""
    print("%s" % label)
    print("  %8s  %9s  %10s  %7s  %7s" % ("size", "seconds", "peak MiB", "x time", "x peak"))
    before = None
    for size, code, seconds, peak in rows:
        growth = ("  %7.2f  %7.2f" % (seconds / before[0], peak / before[1])) if before and code == 0 else ""
        status = "" if code == 0 else "  FAILED (exit %d)" % code
        print("  %8d  %9.2f  %10.1f%s%s" % (size, seconds, peak, growth, status))
        before = (seconds, peak) if code == 0 else None
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_pivane_arguments(ap)
    ap.add_argument("--limit", type=int, default=1024, help="address-space limit of cfg and export, MiB (0: none)")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--only", default="unreachable,kernels,exits,again,functions")
    a = ap.parse_args()

    pivane = measured_pivane(a)
    bin_dir = os.path.join(L.find_cuda_home(a.cuda_home), "bin")
    ptxas, nvcc = os.path.join(bin_dir, "ptxas"), os.path.join(bin_dir, "nvcc")
    for tool in (ptxas, nvcc):
        if not os.access(tool, os.X_OK):
            sys.exit("error: %s not found; pass --cuda-home" % tool)
    work, temporary = work_folder(a)
    cases = a.only.split(",")
    sizes = lambda *base: [max(1, int(n * a.scale)) for n in base]  # noqa: E731

    if "unreachable" in cases:
        rows = []
        for n in sizes(1600, 3200, 6400):
            cubin = made(work, "unreachable_%d" % n, unreachable_ptx(n), (".ptx", [ptxas, "-arch=sm_90", "-O0"]))
            rows.append((n,) + measure([pivane, "cfg", cubin], a.limit))
        report("cfg, blocks the entry cannot reach", rows)

    if "kernels" in cases:
        cfg_rows, export_rows = [], []
        for n in sizes(2500, 5000, 10000):
            cubin = made(work, "kernels_%d" % n, kernels_ptx(n), (".ptx", [ptxas, "-arch=sm_90", "-O3"]))
            cfg_rows.append((n,) + measure([pivane, "cfg", cubin], a.limit))
            folder = os.path.join(work, "export_%d" % n)
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            export_rows.append((n,) + measure([pivane, "export", cubin, folder], a.limit))
            shutil.rmtree(folder, ignore_errors=True)
        report("cfg, small kernels", cfg_rows)
        report("export, small kernels", export_rows)

    if "exits" in cases:
        rows = []
        for n in sizes(750, 1500, 3000):
            cubin = made(work, "exits_%d" % n, exits_cuda(n), (".cu", [nvcc, "-cubin", "-arch=sm_90", "-O3"]))
            out = os.path.join(work, "exits_%d.traced.cubin" % n)
            rows.append((n,) + measure([pivane, "instrument", cubin, "--kernel", "many_exits", "--task",
                                        "count_control_flow", "-o", out], 0))
        report("instrument --task count_control_flow, EXITs", rows)

    if "again" in cases:
        take_again = os.path.join(a.build, "tools", "pivane_take_again")
        if not os.access(take_again, os.X_OK):
            sys.exit("error: %s not found; build the tools first" % take_again)
        first_rows, map_rows, export_rows = [], [], []
        for n in sizes(250, 500, 1000, 2000):
            cubin = made(work, "kernels_%d" % n, kernels_ptx(n), (".ptx", [ptxas, "-arch=sm_90", "-O3"]))
            code, steps, peak = measure_steps([take_again, cubin, "map"])
            first_rows.append((n, code, steps.get("first", float("nan")), peak))
            map_rows.append((n, code, steps.get("again", float("nan")), peak))
            folder = os.path.join(work, "export_again_%d" % n)
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            code, steps, peak = measure_steps([take_again, cubin, "export", folder])
            export_rows.append((n, code, steps.get("again", float("nan")), peak))
            shutil.rmtree(folder, ignore_errors=True)
        report("the first map of every kernel, small kernels", first_rows)
        report("the map again after deleting every definition, small kernels", map_rows)
        report("export \"*\" after deleting every definition, small kernels", export_rows)

    if "functions" in cases:
        rows = {"cfg": [], "export": [], "instrument": []}
        for n in sizes(250, 500, 1000):
            cubin = made(work, "functions_%d" % n, functions_cuda(n), (".cu", [nvcc, "-cubin", "-arch=sm_90", "-O3"]))
            rows["cfg"].append((n,) + measure([pivane, "cfg", cubin], a.limit))
            folder = os.path.join(work, "functions_export_%d" % n)
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            rows["export"].append((n,) + measure([pivane, "export", cubin, folder], a.limit))
            shutil.rmtree(folder, ignore_errors=True)
            out = os.path.join(work, "functions_%d.traced.cubin" % n)
            rows["instrument"].append((n,) + measure([pivane, "instrument", cubin, "--kernel", "many_functions",
                                                      "--task", "count_control_flow", "-o", out], 0))
        report("cfg, device functions called once", rows["cfg"])
        report("export, device functions called once", rows["export"])
        report("instrument --task count_control_flow, device functions called once", rows["instrument"])

    if temporary is not None:
        temporary.cleanup()


if __name__ == "__main__":
    main()
