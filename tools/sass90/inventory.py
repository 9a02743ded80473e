#!/usr/bin/env python3
"""Usage: inventory.py OUT.json [CUBIN_OR_DIR ...] [--cuda-libs] [--cuda-home DIR] [--max-lib-words N]
                    [--nvdisasm PATH]

Builds the inventory of the instruction words seen in real code: every word of the cubins given
(files, or folders of .cubin files, such as the output of build_corpus.py) and, with --cuda-libs,
the sm_90 cubins inside the fat binaries of the CUDA libraries (found under the CUDA installation
at run time). Each distinct word is disassembled once with the reference disassembler.

OUT.json holds {"words": [{"word", "key", "text", "count", "origin"}], "keys": {key: summary}}:
per 13-bit opcode key the number of words, the distinct words and the mnemonic forms seen
(mnemonic with its modifiers, and the operand count), most frequent first. A summary is printed.
"""
import argparse
import collections
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sass90lib as L  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("inputs", nargs="*")
    ap.add_argument("--cuda-libs", action="store_true")
    ap.add_argument("--cuda-home")
    ap.add_argument("--max-lib-words", type=int, default=400000,
                    help="stop reading library cubins after this many distinct words")
    ap.add_argument("--nvdisasm")
    a = ap.parse_args()
    nvdisasm = L.find_nvdisasm(a.nvdisasm)

    counts = collections.Counter()
    origin = {}
    for src, _, _, w in L.load_corpus_words(a.inputs):
        counts[w] += 1
        origin.setdefault(w, "corpus")
    if a.cuda_libs:
        stats = {}
        seen_lib = 0
        for lib in L.cuda_libraries(L.find_cuda_home(a.cuda_home)):
            nlib = 0
            for cubin in L.library_sm90_cubins(lib, stats):
                try:
                    secs = L.cubin_text_sections(cubin)
                except L.ElfError:
                    continue
                for _, body in secs:
                    for i in range(len(body) // 16):
                        w = L.word_to_int(body[i * 16:i * 16 + 16])
                        if w not in origin:
                            origin[w] = os.path.basename(lib)
                            seen_lib += 1
                        counts[w] += 1
                        nlib += 1
                if seen_lib >= a.max_lib_words:
                    break
            print("%s: %d words" % (os.path.basename(lib), nlib), file=sys.stderr)
            if seen_lib >= a.max_lib_words:
                print("stopping at %d distinct library words" % seen_lib, file=sys.stderr)
                break
        if stats:
            print("fat-binary entries not read (\"zstd\": no zstd command found): %s" % stats, file=sys.stderr)

    words = sorted(counts)
    texts = L.disassemble(nvdisasm, words)
    per_key = collections.defaultdict(lambda: {"words": 0, "distinct": 0, "forms": collections.Counter()})
    rows = []
    for w, t in zip(words, texts):
        k = L.opcode_key(w)
        e = per_key[k]
        e["words"] += counts[w]
        e["distinct"] += 1
        if t is None:
            form = "<invalid>"
        else:
            _, mn, mods, ops = L.split_text(t)
            form = ".".join([mn] + mods) + " /%d" % len(ops)
        e["forms"][form] += counts[w]
        rows.append({"word": L.hexword(w), "key": k, "text": t, "count": counts[w], "origin": origin[w]})
    keys = {}
    for k in sorted(per_key, key=lambda k: -per_key[k]["words"]):
        e = per_key[k]
        keys["0x%04x" % k] = {"words": e["words"], "distinct": e["distinct"],
                              "forms": dict(e["forms"].most_common())}
    with open(a.out, "w") as f:
        json.dump({"words": rows, "keys": keys}, f, indent=1)
    total = sum(counts.values())
    print("%d words, %d distinct, %d opcode keys" % (total, len(words), len(keys)))
    for k, e in list(keys.items())[:60]:
        top = ", ".join("%s x%d" % kv for kv in list(e["forms"].items())[:4])
        print("%s %6d %5d  %s" % (k, e["words"], e["distinct"], top))


if __name__ == "__main__":
    main()
