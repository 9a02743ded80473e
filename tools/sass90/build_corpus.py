#!/usr/bin/env python3
"""Usage: build_corpus.py CORPUS_DIR OUT_DIR [--nvcc PATH]

Compiles every CUDA source of the kernel corpus to cubins: NAME.sm_90.cubin and NAME.sm_90a.cubin,
or only the sm_90a one for sources whose name ends in "_sm90a.cu" (they use sm_90a-only features).
nvcc is taken from --nvcc, $NVCC, PATH or $CUDA_HOME/bin, in that order.
"""
import argparse
import os
import shutil
import subprocess
import sys


def find_nvcc(arg):
    for cand in (arg, os.environ.get("NVCC"), shutil.which("nvcc"),
                 os.path.join(os.environ.get("CUDA_HOME", "/usr/local/cuda"), "bin", "nvcc")):
        if cand and os.path.isfile(cand) and os.access(cand, os.X_OK):
            return cand
    sys.exit("error: nvcc not found; pass --nvcc PATH or set NVCC or CUDA_HOME")


def archs_of(source):
    return ["sm_90a"] if source.endswith("_sm90a.cu") else ["sm_90", "sm_90a"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("corpus_dir")
    ap.add_argument("out_dir")
    ap.add_argument("--nvcc")
    a = ap.parse_args()
    nvcc = find_nvcc(a.nvcc)
    os.makedirs(a.out_dir, exist_ok=True)
    sources = sorted(n for n in os.listdir(a.corpus_dir) if n.endswith(".cu"))
    if not sources:
        sys.exit("error: no .cu file in %s" % a.corpus_dir)
    failed = 0
    for n in sources:
        for arch in archs_of(n):
            out = os.path.join(a.out_dir, "%s.%s.cubin" % (n[:-3], arch))
            cmd = [nvcc, "-cubin", "-arch=" + arch, "-o", out, os.path.join(a.corpus_dir, n)]
            p = subprocess.run(cmd, capture_output=True, text=True)
            if p.returncode != 0:
                failed += 1
                sys.stderr.write("error: %s failed:\n%s\n" % (" ".join(cmd), p.stderr))
            else:
                print(out)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
