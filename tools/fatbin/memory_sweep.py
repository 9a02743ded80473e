#!/usr/bin/env python3
"""Usage: tools/fatbin/memory_sweep.py [--build DIR | --pivane PATH] [--cuda-home DIR] [--jobs N]
                                    [--limit MIB] [--top N] [--largest N] [--work DIR]

The peak memory of `pivane disasm` and `pivane disasm --json` on every sm_90 cubin held by the
libraries of a CUDA installation (its lib64 or targets folder), each written to a file of its
own, and on every one of those libraries whole (each fat binary it holds, as pivane reads a
library). Prints the N largest peaks (5 by default) and every run over the limit (400 MiB by
default), and exits 1 when there is one, or when pivane fails on a file (a crash or a code other
than 0 and 1). A Release build is the one to measure (DIR defaults to build/release).

The sweep starts pivane about six thousand times (the installation holds about three thousand
sm_90 cubins): N jobs (2 by default) run side by side, the whole libraries first, then the cubins
from the largest down, so that a sweep cut short has seen the largest; each run's peak is
printed on the error stream as it ends. --largest N takes only the
N largest cubins of each library.
"""
import argparse
import concurrent.futures
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sass90"))
sys.path.insert(0, HERE)
import sass90lib as L  # noqa: E402
from speed_table import add_pivane_arguments, measure, measured_pivane, work_folder  # noqa: E402

FORMS = (("disasm", ["disasm"]), ("disasm --json", ["disasm", "--json"]))


def sweep_file(pivane, label, path):
    """[(peak MiB, form, label, exit code)] of both forms on one file."""
    results = []
    for form, args in FORMS:
        code, _, peak, _ = measure([pivane, "-q"] + args + [path])
        results.append((peak, form, label, code))
    return results


def sweep_cubin(pivane, work, label, cubin):
    with tempfile.NamedTemporaryFile(dir=work, suffix=".cubin") as f:
        f.write(cubin)
        f.flush()
        return sweep_file(pivane, label, f.name)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_pivane_arguments(ap)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--limit", type=float, default=400.0, help="largest peak allowed, MiB")
    ap.add_argument("--top", type=int, default=5)
    ap.add_argument("--largest", type=int, help="only the N largest sm_90 cubins of each library")
    a = ap.parse_args()

    pivane = measured_pivane(a)
    libraries = L.cuda_libraries(L.find_cuda_home(a.cuda_home))
    if not libraries:
        sys.exit("error: no libraries found in the CUDA installation")
    work, temporary = work_folder(a)

    files = []  # (size, label, path or cubin bytes)
    for library in libraries:
        name = os.path.basename(library)
        cubins = sorted(((len(c), i, c) for i, c in enumerate(L.library_sm90_cubins(library, {}))), reverse=True)
        if not cubins:
            continue
        files.append((float("inf"), name, library))
        files += [(size, "%s sm_90 cubin %d (%d bytes)" % (name, i, size), c) for size, i, c in cubins[:a.largest]]
        print("%s: %d sm_90 cubins" % (name, len(cubins)), file=sys.stderr)
    files.sort(key=lambda file: -file[0])
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        pending = [pool.submit(sweep_file, pivane, label, item) if isinstance(item, str) else
                   pool.submit(sweep_cubin, pivane, work, label, item) for _, label, item in files]
        for done in pending:
            # Each file's figures as they come, so that a sweep cut short still tells what it saw.
            for peak, form, label, code in done.result():
                print("%.0f MiB pivane %s on %s (exit %s)" % (peak, form, label, code), file=sys.stderr, flush=True)
                results.append((peak, form, label, code))
    if temporary is not None:
        temporary.cleanup()

    results.sort(key=lambda result: -result[0])
    print("| peak MiB | command | file |")
    print("|---|---|---|")
    for peak, form, label, _ in results[:a.top]:
        print("| %.0f | pivane %s | %s |" % (peak, form, label))
    over = [result for result in results if result[0] > a.limit]
    failed = [result for result in results if result[3] not in (0, 1)]
    for peak, form, label, _ in over:
        print("over %.0f MiB: pivane %s on %s: %.0f MiB" % (a.limit, form, label, peak))
    for _, form, label, code in failed:
        print("failed: pivane %s on %s: exit %s" % (form, label, code))
    print("%d runs, %d over %.0f MiB, %d failed" % (len(results), len(over), a.limit, len(failed)))
    return 1 if over or failed else 0


if __name__ == "__main__":
    sys.exit(main())
