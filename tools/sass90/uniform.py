#!/usr/bin/env python3
"""Usage: uniform.py OUT.txt [--per-key N] [--seed S] [--keys KEY ...] [--nvdisasm PATH] [--jobs J]

The uniform draw of the sm_90 instruction set: for every opcode key that the reference reads
(data/reference_keys.json), words with the key's bits set and every other bit of the 128-bit word
drawn uniformly at random; the reference keeps, up to N a key, the words it reads with a syntax, and
of a key it reads without one (instructions newer than the reference), the words it reads at all.
Unlike `differential.py draw`, which draws inside the fields of the description's classes, this draw
knows nothing of the description, so it shows what the classes leave out: bits they hold as
constants that the reference ignores or reads as flags, and forms no class describes.

OUT.txt has the format of a differential draw ("KEY PC WORD TEXT" a line, the text of a word without
a syntax "(no syntax)"), so `differential.py check OUT.txt` decodes and compares it and
`differential.py sample` cuts a committed sample from it.
The seed makes a draw repeatable; fit the description on some seeds and judge it on others.
Keys where fewer than N words are read within the rounds are listed at the end.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import differential as DF  # noqa: E402
import sass90lib as L  # noqa: E402

KEY_MASK = 0xFFF | (1 << 91)


def key_word(k):
    return (k & 0xFFF) | (((k >> 12) & 1) << 91)


def reference_keys(selected):
    """{key: True when the reference reads it with a syntax} of the keys it reads."""
    with open(os.path.join(HERE, "data", "reference_keys.json")) as f:
        ref = json.load(f)["keys"]
    keys = [int(k, 16) for k in (selected or ref)]
    return {k: ref["0x%04x" % k]["syntax"] for k in sorted(keys) if "0x%04x" % k in ref}


def uniform_words(keys, per_key, seed, rounds, nvdisasm, jobs):
    """{key: [word]}: up to per_key distinct words a key that the reference reads, with a syntax
    where the key has one (keys: {key: has a syntax})."""
    rng = random.Random(seed)
    kept = collections.defaultdict(list)
    todo = list(keys)
    # A key that the reference reads rarely is drawn more often in later rounds.
    factor = collections.Counter({k: 3 for k in keys})
    for _ in range(rounds):
        if not todo:
            break
        words = []
        for k in todo:
            need = per_key - len(kept[k])
            for _ in range(need * factor[k]):
                words.append(key_word(k) | (rng.getrandbits(128) & ~KEY_MASK))
        parts = [words[i:i + 20000] for i in range(0, len(words), 20000)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
            texts = [t for part in pool.map(lambda p: L.disassemble(nvdisasm, p), parts) for t in part]
        for w, t in zip(words, texts):
            k = L.opcode_key(w)
            if t is not None and bool(t) == keys[k] and len(kept[k]) < per_key and w not in kept[k]:
                kept[k].append(w)
        todo = [k for k in todo if len(kept[k]) < per_key]
        for k in todo:
            factor[k] = min(factor[k] * 4, 400)
    return kept


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[2:]))
    ap.add_argument("out")
    ap.add_argument("--per-key", type=int, default=30)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=4, help="draws per key before giving up on more words")
    ap.add_argument("--keys", nargs="*")
    ap.add_argument("--nvdisasm")
    ap.add_argument("--jobs", type=int, default=2, help="reference processes at once")
    ap.add_argument("--chunk", type=int, default=4096, help="words per container kernel")
    a = ap.parse_args()
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    keys = reference_keys(a.keys)
    kept = uniform_words(keys, a.per_key, a.seed, a.rounds, nvdisasm, a.jobs)
    DF.write_draw(nvdisasm, list(keys), kept, a.per_key, a.chunk, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
