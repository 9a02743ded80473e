#!/usr/bin/env python3
"""Usage: tools/ptx/ptx_speed.py [--pivane PIVANE] [--runs N] [--libraries NAME,...] [FILE.ptx]

Prints what `pivane ptx` costs on a whole PTX module and what loading the library costs, in CPU
time of the process (user + system, start-up included) and peak resident memory:
  - `pivane ptx FILE` over a large module: statements per CPU second (target: 400k);
  - `pivane ptx` over a module with a header and no kernel: the library's load, from dlopen to
    its registered instruction sets, plus the command's own small start (target: 100 ms);
  - `pivane ptx` over a module of one kernel of one statement: the same, and the PTX instruction
    table, which the first decode parses.
Without FILE the largest PTX entry of the CUDA libraries beside nvcc (cuSPARSE, cuBLAS, cuRAND,
NCCL by default) is extracted into a temporary folder. Each figure is the median of N runs
(default 5); the machine's load makes single runs noisy.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sass90"))
import sass90lib  # noqa: E402

STATEMENTS_TARGET = 400_000
LOAD_TARGET_MS = 100.0
PTX_KIND = 1


def find_cuda_lib_dir():
    nvcc = os.environ.get("PV_NVCC")
    for candidate in [nvcc, "/usr/local/cuda/bin/nvcc", "/usr/bin/nvcc"]:
        if candidate and os.access(candidate, os.X_OK):
            return os.path.join(os.path.dirname(os.path.dirname(candidate)), "lib64")
    sys.exit("ptx_speed: nvcc not found (PV_NVCC, /usr/local/cuda/bin/nvcc, /usr/bin/nvcc)")


def largest_ptx_entry(names, out_dir):
    """Extracts the largest PTX entry of the named libraries; returns its path and origin."""
    lib_dir = find_cuda_lib_dir()
    best = None
    for name in names:
        paths = sorted(p for p in os.listdir(lib_dir) if re.fullmatch(r"lib%s\.so\.\d+" % re.escape(name), p))
        if not paths:
            print("ptx_speed: lib%s.so not found in %s, skipped" % (name, lib_dir), file=sys.stderr)
            continue
        path = os.path.join(lib_dir, paths[0])
        with open(path, "rb") as f:
            blob = sass90lib.fatbin_blob(f.read())
        for entry in sass90lib.fatbin_entries(blob):
            if entry["kind"] != PTX_KIND:
                continue
            size = entry["decompressed_size"] or entry["payload_size"]
            if best is None or size > best[0]:
                best = (size, path, entry, blob)
    if best is None:
        sys.exit("ptx_speed: no PTX entry found in %s" % ", ".join(names))
    _, path, entry, blob = best
    start = entry["payload"]
    if entry["flags"] & 0x8000:
        payload = sass90lib.zstd_decompress(blob[start:start + entry["compressed_size"]])
    elif entry["flags"] & 0x2000:
        payload = sass90lib.lz4_block_decompress(blob[start:start + entry["compressed_size"]],
                                                 entry["decompressed_size"])
    else:
        payload = blob[start:start + entry["payload_size"]]
    if payload is None:
        sys.exit("ptx_speed: the largest PTX entry of %s does not decompress" % path)
    out = os.path.join(out_dir, "largest.ptx")
    with open(out, "wb") as f:
        f.write(payload.rstrip(b"\0"))
    return out, "%s, fat binary at %d, entry %d" % (os.path.basename(path), entry["container"], entry["index"])


def run_measured(argv, stdout):
    """CPU seconds (user + system) and peak resident MB of one run; its exit status."""
    proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, os.waitstatus_to_exitcode(status)


def main():
    parser = argparse.ArgumentParser(usage=__doc__.strip().splitlines()[0][len("Usage: "):])
    parser.add_argument("--pivane", default=os.path.join(HERE, "..", "..", "build", "release", "app", "pivane", "pivane"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--libraries", default="cusparse,cublas,curand,nccl")
    parser.add_argument("--extract-to", help=argparse.SUPPRESS)
    parser.add_argument("file", nargs="?")
    args = parser.parse_args()
    if args.extract_to:
        # Run as a child of the measuring process, so that the libraries it reads do not count
        # in the peak memory of the programs the measuring process starts.
        print("\n".join(largest_ptx_entry(args.libraries.split(","), args.extract_to)))
        return 0
    if not os.access(args.pivane, os.X_OK):
        sys.exit("ptx_speed: %s not found; build pivane (release) first" % args.pivane)

    with tempfile.TemporaryDirectory() as tmp:
        if args.file:
            module, origin = args.file, args.file
        else:
            found = subprocess.run([sys.executable, os.path.abspath(__file__), "--libraries", args.libraries,
                                    "--extract-to", tmp], stdout=subprocess.PIPE, check=True, text=True)
            module, origin = found.stdout.rstrip("\n").split("\n", 1)
        size_mb = os.path.getsize(module) / 1e6
        listing = os.path.join(tmp, "listing.txt")
        with open(listing, "wb") as out:
            _, _, status = run_measured([args.pivane, "ptx", module], out)
        with open(listing, "rb") as f:
            statements = sum(1 for line in f if re.match(rb"^ +\d+ +(\d+|-)  ", line))
        runs = [run_measured([args.pivane, "ptx", module], subprocess.DEVNULL) for _ in range(args.runs)]
        cpu = statistics.median(r[0] for r in runs)
        peak = max(r[1] for r in runs)

        empty = os.path.join(tmp, "empty.ptx")
        with open(empty, "w") as f:
            f.write(".version 9.0\n.target sm_90\n.address_size 64\n")
        loads = [run_measured([args.pivane, "ptx", empty], subprocess.DEVNULL) for _ in range(args.runs)]
        load_ms = statistics.median(r[0] for r in loads) * 1000.0
        one = os.path.join(tmp, "one.ptx")
        with open(one, "w") as f:
            f.write(".version 9.0\n.target sm_90\n.address_size 64\n.visible .entry k()\n{\nret;\n}\n")
        firsts = [run_measured([args.pivane, "ptx", one], subprocess.DEVNULL) for _ in range(args.runs)]
        first_ms = statistics.median(r[0] for r in firsts) * 1000.0

    print("module: %s (%.1f MB), %d statements, exit status %d" % (origin, size_mb, statements, status))
    print("| work | CPU s (median of %d) | peak MB | figure | target |" % args.runs)
    print("|---|---|---|---|---|")
    rate = statements / cpu if cpu > 0 else 0.0
    print("| pivane ptx, whole module | %.2f | %.0f | %.0fk statements/s | %dk/s |" %
          (cpu, peak, rate / 1000.0, STATEMENTS_TARGET // 1000))
    print("| library load (pivane ptx on a module without kernels) | %.3f | %.0f | %.0f ms | %.0f ms |" %
          (load_ms / 1000.0, max(r[1] for r in loads), load_ms, LOAD_TARGET_MS))
    print("| library load and the PTX table (pivane ptx on one statement) | %.3f | %.0f | %.0f ms | - |" %
          (first_ms / 1000.0, max(r[1] for r in firsts), first_ms))
    return 0


if __name__ == "__main__":
    sys.exit(main())
