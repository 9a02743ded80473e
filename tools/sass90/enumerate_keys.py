#!/usr/bin/env python3
"""Usage: enumerate_keys.py OUT.json [--nvdisasm PATH] [--keys KEY ...] [--random N] [--seed S]

Enumerates the instruction set from the reference rather than from a corpus: for every 13-bit
opcode key, finds words that the reference reads and records the forms it prints.

Probes, in order, until the key is read: the key with every other bit zero; the same with the
scoreboard fields at "none"; the key with the register slots at RZ, the predicate slots at PT and
no scoreboard ("filled"); then the filled word with each other bit flipped. Some keys are read only
with bits set that no probe sets (F2I of a 16-bit uniform source, ATOM of key 0x1f8a), so N words a
key with every bit but the key drawn at random (--random, seed --seed) are read too; a key the probes
miss takes its first random word the reference reads. For a key that is read, every single-bit flip
of its first readable word is disassembled too, so that the forms that other bits select (IMAD.MOV,
IMAD.X, ...) are recorded; the random words' forms count as well.

OUT.json: {"keys": {"0x0224": {"word": first readable word, "forms": {"IMAD.X": n, ...},
"syntax": true when the reference prints a text, false when it reads the word but prints no
syntax}}, "mnemonics": [...]}. A form is the mnemonic with its modifiers; n counts the probes that
printed it.
"""
import argparse
import collections
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sass90lib as L  # noqa: E402

OTHER_BITS = [b for b in range(12, 128) if b not in L.key_bits()]
# Register slots at RZ and predicate slots at PT: the commonest valid operand values.
FILL = (0xFF << 16) | (0xFF << 24) | (0xFF << 32) | (0xFF << 64) | (7 << 68) | (7 << 77) | (7 << 81) \
    | (7 << 84) | (7 << 87)
NO_SCOREBOARD = 0x3F << 110
KEY_MASK = 0xFFF | (1 << 91)


def key_word(key):
    return (key & 0xFFF) | (((key >> 12) & 1) << 91)


def form_of(text):
    _, mnemonic, modifiers, _ = L.split_text(text)
    return ".".join([mnemonic] + modifiers)


def first_read(nvdisasm, keys):
    """{key: (word, text)} of the first probe that the reference reads, trying the probes in order."""
    found = {}
    probes = [lambda k: key_word(k), lambda k: key_word(k) | NO_SCOREBOARD,
              lambda k: key_word(k) | FILL | NO_SCOREBOARD]
    for probe in probes:
        todo = [k for k in keys if k not in found]
        texts = L.disassemble(nvdisasm, [probe(k) for k in todo])
        for k, t in zip(todo, texts):
            if t is not None:
                found[k] = (probe(k), t)
    for probe in probes[-1:]:
        todo = [k for k in keys if k not in found]
        words = [probe(k) ^ (1 << b) for k in todo for b in OTHER_BITS]
        texts = L.disassemble(nvdisasm, words)
        for i, k in enumerate(todo):
            for j, b in enumerate(OTHER_BITS):
                t = texts[i * len(OTHER_BITS) + j]
                if t is not None and k not in found:
                    found[k] = (words[i * len(OTHER_BITS) + j], t)
    return found


def random_reads(nvdisasm, keys, per_key, seed):
    """{key: [(word, text)]} of the words, per_key a key with every bit but the key random, that
    the reference reads (text "" where it prints no syntax)."""
    rng = random.Random(seed)
    words = [key_word(k) | (rng.getrandbits(128) & ~KEY_MASK) for k in keys for _ in range(per_key)]
    read = collections.defaultdict(list)
    for w, t in zip(words, L.disassemble(nvdisasm, words)):
        if t is not None:
            read[L.opcode_key(w)].append((w, t))
    return read


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--nvdisasm")
    ap.add_argument("--keys", nargs="*", help="keys to probe (hex); default all 8192")
    ap.add_argument("--random", type=int, default=256, help="random words a key")
    ap.add_argument("--seed", type=int, default=8192)
    a = ap.parse_args()
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    keys = [int(k, 16) for k in a.keys] if a.keys else list(range(1 << 13))
    found = first_read(nvdisasm, keys)
    drawn = random_reads(nvdisasm, keys, a.random, a.seed)
    for k, read in drawn.items():
        if k not in found:
            # A word with a syntax shows the key's forms best.
            found[k] = max(read, key=lambda wt: bool(wt[1]))
    order = sorted(found)
    words = [found[k][0] ^ (1 << b) for k in order for b in OTHER_BITS]
    texts = L.disassemble(nvdisasm, words)
    out = {}
    mnemonics = set()
    for i, k in enumerate(order):
        word, text = found[k]
        forms = collections.Counter()
        for t in [text] + texts[i * len(OTHER_BITS):(i + 1) * len(OTHER_BITS)] + [t for _, t in drawn.get(k, [])]:
            if t:
                forms[form_of(t)] += 1
                mnemonics.add(L.split_text(t)[1])
        out["0x%04x" % k] = {"word": L.hexword(word), "syntax": bool(forms),
                             "forms": dict(sorted(forms.items()))}
    with open(a.out, "w") as f:
        f.write("{\n  \"keys\": {\n")
        f.write(",\n".join("    %s: %s" % (json.dumps(k), json.dumps(v)) for k, v in out.items()))
        f.write("\n  },\n  \"mnemonics\": %s\n}\n" % json.dumps(sorted(mnemonics)))
    print("%d keys read by the reference (%d with syntax), %d mnemonics"
          % (len(out), sum(1 for v in out.values() if v["syntax"]), len(mnemonics)))


if __name__ == "__main__":
    main()
