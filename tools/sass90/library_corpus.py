#!/usr/bin/env python3
"""Usage: library_corpus.py [--build DIR | --pivane PATH] [--cuda-home DIR] [--libraries NAME ...]
                         [--max-cubins N] [--cache DIR] [--top N] [--words N] [--nvdisasm PATH]

The library corpus: every sm_90 and sm_90a kernel of the fat binaries of cuBLAS, cuBLASLt, NCCL,
cuRAND and cuFFT (found under the CUDA installation at run time), decoded by `pivane disasm
--json` and compared with the reference word by word as compare.py does. Reports the words that
do not decode (by opcode key) and the words that disagree with the reference (by class). The
library side alone, decoding and bit-exact re-encoding of every word, is the C++ test
tests/sass90/library_words_test.cpp (PV_SASS90_LIBRARIES=all for every cubin; CI runs a sample).

Cubins are written one at a time into a temporary folder and compared there, so memory and disk
stay flat whatever the libraries' size. Exit status 1 when a word does not decode or disagrees.
"""
import argparse
import collections
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare as CMP  # noqa: E402
import desc_source as D  # noqa: E402
import sass90lib as L  # noqa: E402

LIBRARIES = ("cublas", "cublasLt", "nccl", "curand", "cufft")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(CMP.REPO, "build", "release"))
    ap.add_argument("--pivane")
    ap.add_argument("--desc", default=os.path.join(CMP.REPO, "isa", "sass", "sm_90"))
    ap.add_argument("--cuda-home")
    ap.add_argument("--libraries", nargs="*", default=list(LIBRARIES))
    ap.add_argument("--max-cubins", type=int, default=0, help="cubins per library (0: all)")
    ap.add_argument("--cache")
    ap.add_argument("--top", type=int, default=40)
    ap.add_argument("--words", type=int, default=3)
    ap.add_argument("--nvdisasm")
    a = ap.parse_args()
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    pivane = a.pivane or os.path.join(a.build, "app", "pivane", "pivane")
    if not (os.path.isfile(pivane) and os.access(pivane, os.X_OK)):
        sys.exit("error: pivane not found: %s (build it, or pass --build or --pivane)" % pivane)
    renderer = CMP.Renderer(D.load(a.desc))
    tally = CMP.Tally()
    undecoded = collections.Counter()
    wanted = {"lib%s.so" % n for n in a.libraries}
    stats = {}
    with tempfile.TemporaryDirectory(prefix="pv-library-corpus-") as tmp:
        path = os.path.join(tmp, "entry.cubin")
        for lib in L.cuda_libraries(L.find_cuda_home(a.cuda_home)):
            base = os.path.basename(lib)
            if base[:base.index(".so") + 3] not in wanted:
                continue
            nb = 0
            for cubin in L.library_sm90_cubins(lib, stats):
                if a.max_cubins and nb == a.max_cubins:
                    break
                nb += 1
                with open(path, "wb") as f:
                    f.write(cubin)
                for word, ins, ref in CMP.samples(path, pivane, nvdisasm, a.cache):
                    if ins is None:
                        undecoded[L.opcode_key(word)] += 1
                        continue
                    mine = renderer.render(ins)
                    mine = CMP.normalise(mine) if mine is not None else "<class %s not in the source>" % ins.get("name")
                    if not ref:
                        tally.unreadable[CMP.pieces(mine)[0]] += 1
                        continue
                    tally.add(ins.get("name"), word, mine, ref)
            print("%s: %d sm_90 cubins" % (base, nb), file=sys.stderr)
    if stats:
        print("fat-binary entries not read: %s" % stats, file=sys.stderr)
    tally.report(a.top, a.words)
    if undecoded:
        print("words that do not decode, by opcode key: %s" % ", ".join(
            "0x%04x x%d" % kv for kv in undecoded.most_common()))
    return 1 if undecoded or tally.bad else 0


if __name__ == "__main__":
    sys.exit(main())
