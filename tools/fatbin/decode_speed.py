#!/usr/bin/env python3
"""Usage: tools/fatbin/decode_speed.py --nvdisasm PATH [--build DIR] [--cuda-home DIR]
                                    [--libraries NAME ...]

Decoding speed and memory on real words: the sm_90 kernels of CUDA libraries (cuRAND by
default), decoded by `pivane -q disasm` (text form) and `pivane -q disasm --json`, and the same
words by the reference disassembler (`nvdisasm -b SM90 -hex` over the kernels' text sections),
all in one run. Prints, per tool, the words, the processor time (user + system, so that other
load on the machine counts less), words per second, the peak resident memory and the ratio to
the reference. pivane's time includes loading the library (see bench/fenn_lib_load_bench).

A Release build is the one to measure (DIR defaults to build/release).
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sass90"))
import sass90lib as L  # noqa: E402


def run_measured(argv, count_lines=None):
    """(processor seconds, peak resident KiB, lines counted) of one run; output is read and dropped."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    counted = 0
    for line in process.stdout:
        if count_lines is not None and count_lines(line):
            counted += 1
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit("error: %s exited with %d" % (argv[0], process.returncode))
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss, counted


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build", "release"))
    ap.add_argument("--nvdisasm", help="the reference disassembler (or $PV_NVDISASM)")
    ap.add_argument("--cuda-home")
    ap.add_argument("--libraries", nargs="+", default=["curand"])
    a = ap.parse_args()

    pivane = os.path.join(a.build, "app", "pivane", "pivane")
    if not os.access(pivane, os.X_OK):
        sys.exit("error: %s not found; build pivane first" % pivane)
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    cuda_home = L.find_cuda_home(a.cuda_home)
    libraries = [p for p in L.cuda_libraries(cuda_home)
                 if any(os.path.basename(p).startswith("lib%s.so" % n) for n in a.libraries)]
    if not libraries:
        sys.exit("error: none of %s found under %s" % (", ".join(a.libraries), cuda_home))

    print("%-22s %-12s %10s %9s %12s %10s %9s" % ("library", "tool", "words", "cpu s", "words/s", "peak MiB",
                                                  "vs ref"))
    for library in libraries:
        stats = {}
        with tempfile.NamedTemporaryFile(suffix=".bin") as text:
            words = 0
            for cubin in L.library_sm90_cubins(library, stats):
                for _, body in L.cubin_text_sections(cubin):
                    text.write(body)
                    words += len(body) // L.WORD_BYTES
            text.flush()
            if words == 0:
                print("%-22s no sm_90 kernels" % os.path.basename(library))
                continue
            ref_seconds, ref_rss, _ = run_measured([nvdisasm, "-b", "SM90", "-hex", text.name])
            rows = [("nvdisasm", ref_seconds, ref_rss, words)]
            seconds, rss, decoded = run_measured([pivane, "-q", "disasm", library],
                                                 lambda line: line.startswith(b"  /*"))
            rows.append(("pivane", seconds, rss, decoded))
            seconds, rss, _ = run_measured([pivane, "-q", "disasm", "--json", library])
            rows.append(("pivane --json", seconds, rss, decoded))
        for tool, seconds, rss, counted in rows:
            rate = counted / seconds if seconds > 0 else float("inf")
            ref_rate = words / ref_seconds if ref_seconds > 0 else float("inf")
            print("%-22s %-12s %10d %9.2f %12.0f %10.0f %8.2fx" % (os.path.basename(library), tool, counted, seconds,
                                                                   rate, rss / 1024.0, rate / ref_rate))
    return 0


if __name__ == "__main__":
    sys.exit(main())
