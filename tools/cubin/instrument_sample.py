#!/usr/bin/env python3
"""Usage: tools/cubin/instrument_sample.py [--pivane PATH] [--cuda-home DIR] [--per-library N]
                                        [--per-cubin M] [--fixtures] [--jobs J] [--keep DIR] [--verbose]

Instruments a fixed sample of the CUDA libraries' sm_90 kernels with each of the library's trace
tasks (`pivane instrument CUBIN --kernel NAME --task TASK --dry-run`) and counts the outcomes:
instrumented, or refused, by the key of the refusal ("refused [KEY]" in the report; a failure
without one is counted by its first warning). The sample: in each of eight libraries
(cuBLAS, cuBLASLt, NCCL, cuRAND, cuFFT, cuSPARSE, cuSOLVER, nvJPEG; those missing are skipped),
its sm_90 cubins in file order, at most M kernels of each (default 2) until N (default 23) are
taken: 184 kernels when all are there (fewer where a library holds fewer sm_90 kernels that its
fat binaries keep readable here). J runs of pivane at a time (default 1). PATH defaults to
build/release/app/pivane/pivane.
With --fixtures, the sample is instead every kernel of the CUDA sources of tests/fixtures/calls
(printf, assert, malloc, recursion, tables of device functions, virtual calls, ...), compiled
for sm_90 and sm_90a at -O3, -G and -O3 -lineinfo, each with and without -rdc=true.
Prints one line per reason with its count, per task and in all, and the runs that took the stack
pointer R1 (there must be none); with --verbose, each refused kernel and its reason.
"""
import argparse
import collections
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sass90"))
import sass90lib  # noqa: E402

LIBRARIES = ["cublas", "cublasLt", "nccl", "curand", "cufft", "cusparse", "cusolver", "nvjpeg"]
TASKS = ["trace_dmem_cycle", "count_control_flow", "trace_control_flow"]

FIXTURES = os.path.join(HERE, "..", "..", "tests", "fixtures", "calls")
FIXTURE_ARCHS = ["sm_90", "sm_90a"]
FIXTURE_MODES = [["-O3"], ["-G"], ["-O3", "-lineinfo"]]


def library_path(cuda_home, name):
    for sub in ("lib64", os.path.join("targets", "x86_64-linux", "lib")):
        folder = os.path.join(cuda_home, sub)
        if not os.path.isdir(folder):
            continue
        for entry in sorted(os.listdir(folder)):
            if re.fullmatch(r"lib%s\.so\.\d+" % re.escape(name), entry):
                return os.path.join(folder, entry)
    return None


def sample(cuda_home, work, per_library, per_cubin, libraries=LIBRARIES, name_part=""):
    """(library, cubin path, kernel name) of the sample of the libraries (kernels whose names hold
    name_part), the cubins written into work."""
    taken = []
    for name in libraries:
        path = library_path(cuda_home, name)
        if path is None:
            print("%s: lib%s not found, skipped" % (os.path.basename(sys.argv[0]), name), file=sys.stderr)
            continue
        count = 0
        for index, cubin in enumerate(sass90lib.library_sm90_cubins(path, {})):
            if count == per_library:
                break
            kernels = sorted(k for k in sass90lib.cubin_kernel_names(cubin) if name_part in k)
            kernels = kernels[:min(per_cubin, per_library - count)]
            if not kernels:
                continue
            cubin_path = os.path.join(work, "%s_%d.cubin" % (name, index))
            with open(cubin_path, "wb") as f:
                f.write(cubin)
            for kernel in kernels:
                taken.append((name, cubin_path, kernel))
            count += len(kernels)
    return taken


def fixture_sample(work):
    """(build, cubin path, kernel name) of every kernel of the fixture sources in every build."""
    taken = []
    for source in sorted(f for f in os.listdir(FIXTURES) if f.endswith(".cu")):
        for arch in FIXTURE_ARCHS:
            for mode in FIXTURE_MODES:
                for rdc in ([], ["-rdc=true"]):
                    label = "%s %s %s" % (source[:-3], arch, " ".join(mode + rdc))
                    cubin_path = os.path.join(work, re.sub(r"[^\w]+", "_", label) + ".cubin")
                    subprocess.run(["nvcc", "-cubin", "-arch=" + arch] + mode + rdc +
                                   ["-o", cubin_path, os.path.join(FIXTURES, source)],
                                   check=True, capture_output=True)
                    with open(cubin_path, "rb") as f:
                        for kernel in sorted(sass90lib.cubin_kernel_names(f.read())):
                            taken.append((label, cubin_path, kernel))
    return taken


def reason_of(stderr):
    match = re.search(r"refused \[(\w+)\]", stderr)
    if match:
        return match.group(1)
    lines = [line for line in stderr.splitlines() if "Warn" in line or "pivane:" in line]
    return "other: " + (lines[0][-160:] if lines else stderr.strip()[-160:])


def sample_arguments(usage, per_library):
    """The arguments of a command that runs pivane on the library sample."""
    parser = argparse.ArgumentParser(usage=usage)
    parser.add_argument("--pivane", default=os.path.join(HERE, "..", "..", "build", "release", "app", "pivane", "pivane"))
    parser.add_argument("--cuda-home")
    parser.add_argument("--per-library", type=int, default=per_library)
    parser.add_argument("--per-cubin", type=int, default=2)
    parser.add_argument("--keep")
    parser.add_argument("--verbose", action="store_true")
    return parser


def sample_setup(args, tool):
    """(cuda_home, work folder) of a run, once pivane is found."""
    if not os.access(args.pivane, os.X_OK):
        sys.exit("%s: not executable: %s (build pivane first)" % (tool, args.pivane))
    cuda_home = sass90lib.find_cuda_home(args.cuda_home)
    work = args.keep or tempfile.mkdtemp(prefix=tool + "_")
    os.makedirs(work, exist_ok=True)
    return cuda_home, work


def main():
    parser = sample_arguments(__doc__, 23)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--fixtures", action="store_true")
    args = parser.parse_args()
    cuda_home, work = sample_setup(args, "instrument_sample")
    if args.fixtures:
        kernels = fixture_sample(work)
    else:
        kernels = sample(cuda_home, work, args.per_library, args.per_cubin)
    counts = collections.Counter()
    by_task = collections.defaultdict(collections.Counter)
    stack_pointer_taken = 0
    runs = [(library, cubin, kernel, task) for library, cubin, kernel in kernels for task in TASKS]

    def instrument(run):
        library, cubin, kernel, task = run
        # A dry run goes through the whole rewrite and meets its refusals.
        return subprocess.run([args.pivane, "instrument", cubin, "--kernel", kernel, "--task", task, "--dry-run"],
                              capture_output=True, text=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for (library, cubin, kernel, task), result in zip(runs, pool.map(instrument, runs)):
            # The zero registers are never listed as taken; the stack pointer must not be.
            stack_pointer_taken += len(re.findall(r"registers taken:.*\bR1\b", result.stdout))
            outcome = "instrumented" if result.returncode == 0 else reason_of(result.stderr)
            counts[outcome] += 1
            by_task[task][outcome] += 1
            if args.verbose and result.returncode != 0:
                print("%s %s %s: %s" % (library, kernel, task, outcome))
    print("%d kernels x %d tasks" % (len(kernels), len(TASKS)))
    for task in TASKS:
        print("%s:" % task)
        for outcome, count in sorted(by_task[task].items(), key=lambda item: (-item[1], item[0])):
            print("  %5d  %s" % (count, outcome))
    print("all tasks:")
    for outcome, count in sorted(counts.items(), key=lambda item: (-item[1], item[0])):
        print("  %5d  %s" % (count, outcome))
    print("runs whose registers taken include R1: %d" % stack_pointer_taken)
    return 0


if __name__ == "__main__":
    sys.exit(main())
