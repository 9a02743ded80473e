#!/usr/bin/env python3
"""Usage: library_corpus.py [--build DIR | --pivane PATH] [--cuda-home DIR] [--libraries NAME ...]
                         [--max-cubins N] [--cache DIR] [--top N] [--words N] [--nvdisasm PATH]
                         [--nvcc PATH] [--report FILE]

The library corpus: every word of every text section of the sm_90 and sm_90a cubins of the fat
binaries of cuBLAS, cuBLASLt, NCCL, cuRAND and cuFFT (found under the CUDA installation at run
time), decoded by the library and compared with the reference word by word as compare.py does.
`pivane disasm --json` decodes the kernels; the device functions, which it does not list (NCCL's
largest cubin holds 847 of them), are decoded through the container kernel of differential.py.
Per library: its words (in kernels, in device functions), the words that do not decode (by opcode
key) and the words that disagree with the reference (by class). The library side alone, decoding
and bit-exact re-encoding of every word, is the C++ test tests/sass90/library_words_test.cpp
(PV_SASS90_LIBRARIES=all for every cubin; CI runs a sample).

Cubins are written one at a time into a temporary folder and compared there, so memory and disk
stay flat in the number of cubins. Each library's report is printed, and appended to --report,
as soon as the library is done. Exit status 1 when a word does not decode or disagrees.
"""
import argparse
import collections
import io
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare as CMP  # noqa: E402
import desc_source as D  # noqa: E402
import differential as DF  # noqa: E402
import sass90lib as L  # noqa: E402

LIBRARIES = ("cublas", "cublasLt", "nccl", "curand", "cufft")


class Library:
    """The tallies of one library."""

    def __init__(self, name):
        self.name = name
        self.nb_cubins = 0
        self.nb_words = collections.Counter()  # "kernel" or "function" -> words
        self.undecoded = collections.Counter()  # opcode key -> words
        self.tally = CMP.Tally()

    def report(self, top, nwords):
        out = io.StringIO()
        out.write("== %s: %d sm_90 cubins, %d words (%d in kernels, %d in device functions)\n"
                  % (self.name, self.nb_cubins, sum(self.nb_words.values()), self.nb_words["kernel"],
                     self.nb_words["function"]))
        out.write("words that do not decode: %d%s\n" % (sum(self.undecoded.values()), "".join(
            ", 0x%04x x%d" % kv for kv in self.undecoded.most_common())))
        self.tally.report(top, nwords, out)
        return out.getvalue()


def find_nvcc(arg, cuda_home):
    nvcc = arg or os.environ.get("NVCC") or os.path.join(cuda_home, "bin", "nvcc")
    return nvcc if os.path.isfile(nvcc) else shutil.which("nvcc") or sys.exit("error: nvcc not found (--nvcc)")


def compare_cubin(cubin, path, run, lib):
    """Tallies every word of one cubin into lib."""
    with open(path, "wb") as f:
        f.write(cubin)
    kernels = L.cubin_kernel_names(cubin)
    for name, body in L.cubin_text_sections(cubin):
        lib.nb_words["kernel" if name[len(".text."):] in kernels else "function"] += len(body) // CMP.WORD
    for word, ins, ref in CMP.samples(path, run["pivane"], run["nvdisasm"], run["cache"], run["raw"].decode_text):
        if ins is None:
            lib.undecoded[L.opcode_key(word)] += 1
            continue
        mine = run["renderer"].render(ins)
        mine = CMP.normalise(mine) if mine is not None else "<class %s not in the source>" % ins.get("name")
        if not ref:
            lib.tally.unreadable[CMP.pieces(mine)[0]] += 1
            continue
        lib.tally.add(ins.get("name"), word, mine, ref)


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
    ap.add_argument("--nvcc", help="nvcc, for the container kernel of device functions (or $NVCC)")
    ap.add_argument("--report", help="append each library's report to this file as it is done")
    a = ap.parse_args()
    cuda_home = L.find_cuda_home(a.cuda_home)
    run = {"nvdisasm": L.find_nvdisasm(a.nvdisasm), "cache": a.cache, "renderer": CMP.Renderer(D.load(a.desc)),
           "pivane": a.pivane or os.path.join(a.build, "app", "pivane", "pivane")}
    if not (os.path.isfile(run["pivane"]) and os.access(run["pivane"], os.X_OK)):
        sys.exit("error: pivane not found: %s (build it, or pass --build or --pivane)" % run["pivane"])
    wanted = {"lib%s.so" % n for n in a.libraries}
    stats = {}
    failed = False
    with tempfile.TemporaryDirectory(prefix="pv-library-corpus-") as tmp:
        run["raw"] = DF.RawDecoder(run["pivane"], find_nvcc(a.nvcc, cuda_home), tmp)
        path = os.path.join(tmp, "entry.cubin")
        for lib_path in L.cuda_libraries(cuda_home):
            base = os.path.basename(lib_path)
            if base[:base.index(".so") + 3] not in wanted:
                continue
            lib = Library(base)
            started = time.time()
            for cubin in L.library_sm90_cubins(lib_path, stats):
                if a.max_cubins and lib.nb_cubins == a.max_cubins:
                    break
                lib.nb_cubins += 1
                compare_cubin(cubin, path, run, lib)
            text = lib.report(a.top, a.words) + "(%.0f s)\n" % (time.time() - started)
            sys.stdout.write(text)
            sys.stdout.flush()
            if a.report:
                with open(a.report, "a") as f:
                    f.write(text)
            failed = failed or bool(lib.undecoded or lib.tally.bad)
    if stats:
        print("fat-binary entries not read: %s" % stats, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
