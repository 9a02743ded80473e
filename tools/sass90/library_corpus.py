#!/usr/bin/env python3
"""Usage: library_corpus.py [--build DIR | --pivane PATH] [--cuda-home DIR] [--libraries NAME ...]
                         [--max-cubins N] [--cache DIR] [--top N] [--words N] [--nvdisasm PATH]
                         [--nvcc PATH] [--report FILE] [--jobs N]

The library corpus: every word of every text section of the sm_90 and sm_90a cubins of the fat
binaries of cuBLAS, cuBLASLt, NCCL, cuRAND and cuFFT (found under the CUDA installation at run
time), decoded by the library and compared with the reference word by word as compare.py does.
Per library: its words (in kernels, in device functions), the words that do not decode (by opcode
key), the words the reference reads, and those that disagree with it (by class, with their counts
and examples).

Library code repeats its words heavily (a library's distinct words are a sixth to a third of its
words), and a word's decoding does not depend on where it stands: each distinct word is decoded
once, through the container kernel of differential.py, and rendered once; the text of a
pc-relative operand keeps its offset and takes its target at each pc where the word stands. The
reference reads each cubin's text sections in one call, laid end to end (so its branch targets
are those of the cubin), kept in --cache by content: runs after the first read the reference's
texts from there. The decoded words are kept there too, by opcode key: a word is decoded again
only when the library program changed or the description of its key did (its classes, the
enumerations they name, the shared parts of the source) or the rendering did, so a run after a
change to a few classes decodes only their keys' words. --jobs processes decode and compare at
once (default 2).

Each library's report is printed, and appended to --report, as soon as the library is done.
Exit status 1 when a word does not decode or disagrees. The library side alone, decoding and
bit-exact re-encoding of every word, is the C++ test tests/sass90/library_words_test.cpp
(PV_SASS90_LIBRARIES=all for every cubin; CI runs a sample).
"""
import argparse
import collections
import hashlib
import io
import json
import multiprocessing
import os
import pickle
import re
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

LIBRARIES = ("curand", "nccl", "cublas", "cublasLt", "cufft")
WORD = CMP.WORD
# The decoding of each distinct word, in the parent before it forks its workers: word bytes ->
# (class, text rendered without a pc), or None where no class decodes the word.
DECODED = {}
# The state a worker process starts from (set before the pool forks).
WORKER = {}


class Library:
    """The tallies of one library."""

    def __init__(self, name):
        self.name = name
        self.nb_cubins = 0
        self.nb_distinct = 0
        self.nb_words = collections.Counter()  # "kernel" or "function" -> words
        self.undecoded = collections.Counter()  # opcode key -> words
        self.tally = CMP.Tally()

    def merge(self, part):
        """Adds the tallies of one cubin (compare_cubin's result)."""
        nb_words, undecoded, unreadable, agreeing, pairs = part
        self.nb_words.update(nb_words)
        self.undecoded.update(undecoded)
        self.tally.unreadable.update(unreadable)
        # The agreeing words count as texts that both sides print alike.
        self.tally.add(None, 0, "", "", agreeing)
        for (cls, word, mine, ref), n in pairs.items():
            self.tally.add(cls, L.word_to_int(word), mine, ref, n)

    def report(self, top, nwords):
        out = io.StringIO()
        out.write("== %s: %d sm_90 cubins, %d words (%d in kernels, %d in device functions), %d distinct\n"
                  % (self.name, self.nb_cubins, sum(self.nb_words.values()), self.nb_words["kernel"],
                     self.nb_words["function"], self.nb_distinct))
        out.write("words that do not decode: %d%s\n" % (sum(self.undecoded.values()), "".join(
            ", 0x%04x x%d" % kv for kv in self.undecoded.most_common())))
        self.tally.report(top, nwords, out)
        return out.getvalue()


class DecodedCache:
    """The decoded words kept in the cache folder between runs, grouped by a digest of what their
    decoding and rendering depend on: the library program, the renderer, the shared parts of the
    description and, per opcode key, the key's classes and the enumerations they name."""

    def __init__(self, folder, pivane, src):
        self.path = os.path.join(folder, "decoded.pickle") if folder else None
        self.digest_of = {}
        if not self.path:
            return
        base = hashlib.sha256()
        for path in (library_file(pivane), os.path.join(HERE, "compare.py")):
            with open(path, "rb") as f:
                base.update(f.read())
        base.update(json.dumps([src["common"], src["arch"], src["special_registers"]], sort_keys=True).encode())
        by_key = collections.defaultdict(list)
        for c in src["classes"]:
            by_key[D.opcode_of(c)].append({k: v for k, v in c.items() if k != "_file"})
        for key, classes in by_key.items():
            names = {n.get("type", "").split("(")[0] for c in classes for _, n, _ in D.leaves(c)}
            h = base.copy()
            h.update(json.dumps([sorted(classes, key=lambda c: c["class"]),
                                 {n: src["enums"][n] for n in sorted(names) if n in src["enums"]}],
                                sort_keys=True).encode())
            self.digest_of[key] = h.hexdigest()

    def load(self):
        """Enters the kept words whose key's digest is today's into DECODED; returns how many."""
        if not self.path or not os.path.isfile(self.path):
            return 0
        with open(self.path, "rb") as f:
            groups = pickle.load(f)
        current = set(self.digest_of.values())
        n = 0
        for digest, words in groups.items():
            if digest in current:
                DECODED.update(words)
                n += len(words)
        return n

    def save(self):
        if not self.path:
            return
        groups = collections.defaultdict(dict)
        for word, got in DECODED.items():
            digest = self.digest_of.get(L.opcode_key(L.word_to_int(word)))
            if digest:
                groups[digest][word] = got
        with open(self.path + ".tmp", "wb") as f:
            pickle.dump(dict(groups), f, protocol=pickle.HIGHEST_PROTOCOL)
        os.replace(self.path + ".tmp", self.path)


def library_file(pivane):
    """The library that pivane loads: $PIVANE_LIBRARY, else the path built into it."""
    path = os.environ.get("PIVANE_LIBRARY")
    if not path:
        with open(pivane, "rb") as f:
            m = re.search(rb"/[^\0]*libpivane_fenn_cuda_x86_64\.so", f.read())
        path = m.group(0).decode() if m else ""
    if not os.path.isfile(path):
        sys.exit("error: the library that %s loads is not found (set PIVANE_LIBRARY)" % pivane)
    return path


def find_nvcc(arg, cuda_home):
    nvcc = arg or os.environ.get("NVCC") or os.path.join(cuda_home, "bin", "nvcc")
    return nvcc if os.path.isfile(nvcc) else shutil.which("nvcc") or sys.exit("error: nvcc not found (--nvcc)")


def text_of(cubin):
    """[(section name without ".text.", whole words of its bytes)] of a cubin."""
    return [(name[len(".text."):], body[:len(body) - len(body) % WORD]) for name, body in L.cubin_text_sections(cubin)]


def start_worker():
    # Each worker lays its chunks into a file of its own.
    raw = WORKER["raw"]
    raw.path = os.path.join(os.path.dirname(raw.path), "chunk-%d.cubin" % os.getpid())


def decode_words(words):
    """(words, [(class, text rendered without a pc) or None]) of a chunk of distinct words."""
    decoded = WORKER["raw"].decode_chunk(b"".join(words))
    renderer = WORKER["renderer"]
    out = []
    for i in range(len(words)):
        ins = decoded.get(i * WORD)
        if ins is None:
            out.append(None)
            continue
        text = renderer.render(ins, pc=None)
        text = CMP.normalise(text) if text is not None else "<class %s not in the source>" % ins.get("name")
        out.append((ins.get("name"), text))
    return words, out


def compare_cubin(cubin):
    """The tallies of one cubin's words against the reference's texts of them at their pcs:
    (words by kind, undecoded words by key, unreadable words by mnemonic, agreeing words,
    {(class, word, text, reference text): count} of the others)."""
    sections = text_of(cubin)
    kernels = L.cubin_kernel_names(cubin)
    refs = CMP.reference_texts(WORKER["nvdisasm"], b"".join(body for _, body in sections), WORKER["cache"])
    normal = {}
    nb_words, undecoded, unreadable = collections.Counter(), collections.Counter(), collections.Counter()
    pairs = collections.Counter()
    agreeing = 0
    pc = 0
    for name, body in sections:
        nb_words["kernel" if name in kernels else "function"] += len(body) // WORD
        for at in range(0, len(body), WORD):
            word = body[at:at + WORD]
            got = DECODED[word]
            if got is None:
                undecoded[L.opcode_key(L.word_to_int(word))] += 1
                continue
            cls, mine = got
            mine = CMP.place_pc(mine, pc + at)
            ref = refs[(pc + at) // WORD]
            if not ref:
                unreadable[CMP.pieces(mine)[0]] += 1
                continue
            text = normal.get(ref)
            if text is None:
                text = normal[ref] = CMP.normalise(ref)
            if mine == text:
                agreeing += 1
            else:
                pairs[(cls, word, mine, text)] += 1
        pc += len(body)
    return nb_words, undecoded, unreadable, agreeing, pairs


def library_cubins(path, nb_max):
    stats = {}
    for i, cubin in enumerate(L.library_sm90_cubins(path, stats)):
        if nb_max and i == nb_max:
            break
        yield cubin
    if stats:
        print("%s: fat-binary entries not read: %s" % (os.path.basename(path), stats), file=sys.stderr)


def run_library(lib_path, a):
    """Tallies one library: decodes its distinct words not yet decoded, then compares its cubins."""
    base = os.path.basename(lib_path)
    lib = Library(base)
    distinct = set()
    for cubin in library_cubins(lib_path, a.max_cubins):
        lib.nb_cubins += 1
        for _, body in text_of(cubin):
            distinct.update(body[at:at + WORD] for at in range(0, len(body), WORD))
    lib.nb_distinct = len(distinct)
    fresh = [w for w in distinct if w not in DECODED]
    del distinct
    started = time.time()
    n = WORKER["raw"].length
    chunks = [fresh[i:i + n] for i in range(0, len(fresh), n)]
    with multiprocessing.Pool(a.jobs, initializer=start_worker) as pool:
        for done, (words, out) in enumerate(pool.imap_unordered(decode_words, chunks), 1):
            DECODED.update(zip(words, out))
            if a.progress:
                print("%s: decoded %d of %d chunks (%.0f s)" % (base, done, len(chunks), time.time() - started),
                      file=sys.stderr, flush=True)
    decoding = time.time() - started
    if fresh:
        WORKER["kept"].save()
    # The workers fork from here and see every decoded word.
    with multiprocessing.Pool(a.jobs) as pool:
        cubins = library_cubins(lib_path, a.max_cubins)
        for done, part in enumerate(pool.imap_unordered(compare_cubin, cubins), 1):
            lib.merge(part)
            if a.progress:
                print("%s: compared %d of %d cubins (%.0f s)" % (base, done, lib.nb_cubins, time.time() - started),
                      file=sys.stderr, flush=True)
    return lib, "(%d distinct words decoded in %.0f s; %.0f s in all)\n" % (len(fresh), decoding, time.time() - started)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(CMP.REPO, "build", "release"))
    ap.add_argument("--pivane")
    ap.add_argument("--desc", default=os.path.join(CMP.REPO, "isa", "sass", "sm_90"))
    ap.add_argument("--cuda-home")
    ap.add_argument("--libraries", nargs="*", default=list(LIBRARIES), help="in the order to run them")
    ap.add_argument("--max-cubins", type=int, default=0, help="cubins per library (0: all)")
    ap.add_argument("--cache", help="folder keeping the reference's texts of each cubin between runs")
    ap.add_argument("--top", type=int, default=40)
    ap.add_argument("--words", type=int, default=3)
    ap.add_argument("--nvdisasm")
    ap.add_argument("--nvcc", help="nvcc, for the container kernel that decodes the words (or $NVCC)")
    ap.add_argument("--report", help="append each library's report to this file as it is done")
    ap.add_argument("--jobs", type=int, default=2, help="processes decoding and comparing at once")
    ap.add_argument("--progress", action="store_true", help="report each chunk and cubin on stderr")
    a = ap.parse_args()
    cuda_home = L.find_cuda_home(a.cuda_home)
    pivane = a.pivane or os.path.join(a.build, "app", "pivane", "pivane")
    if not (os.path.isfile(pivane) and os.access(pivane, os.X_OK)):
        sys.exit("error: pivane not found: %s (build it, or pass --build or --pivane)" % pivane)
    src = D.load(a.desc)
    WORKER.update(nvdisasm=L.find_nvdisasm(a.nvdisasm), cache=a.cache, renderer=CMP.Renderer(src),
                  kept=DecodedCache(a.cache, pivane, src))
    if a.cache:
        os.makedirs(a.cache, exist_ok=True)
        print("decoded words kept from earlier runs: %d" % WORKER["kept"].load(), file=sys.stderr)
    failed = False
    # The workers share the parent's decoded words by forking from it.
    multiprocessing.set_start_method("fork")
    with tempfile.TemporaryDirectory(prefix="pv-library-corpus-") as tmp:
        WORKER["raw"] = DF.RawDecoder(pivane, find_nvcc(a.nvcc, cuda_home), tmp)
        found = {}
        for lib_path in L.cuda_libraries(cuda_home):
            base = os.path.basename(lib_path)
            found.setdefault(base[:base.index(".so") + 3], lib_path)
        # In the order asked for: the small libraries first give their figures early.
        for name in a.libraries:
            lib_path = found.get("lib%s.so" % name)
            if lib_path is None:
                print("lib%s.so not found under %s" % (name, cuda_home), file=sys.stderr)
                failed = True
                continue
            lib, timing = run_library(lib_path, a)
            text = lib.report(a.top, a.words) + timing
            sys.stdout.write(text)
            sys.stdout.flush()
            if a.report:
                with open(a.report, "a") as f:
                    f.write(text)
            failed = failed or bool(lib.undecoded or lib.tally.bad)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
