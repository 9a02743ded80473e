#!/usr/bin/env python3
"""Usage: probe_inventory.py OUT.json [--keys KEY ...] [--uncovered DESC_DIR] [--nvdisasm PATH]

An inventory (in inventory.py's format) for opcode keys that no real code holds: for each key, the
first word that the reference reads (tools/sass90/data/reference_keys.json, enumerate_keys.py) and
every single-bit flip of it that the reference still reads. author.py --probe authors classes from
it: the bits that the reference accepts in either value become fields, the others constants.

--uncovered DESC_DIR takes every key of the enumeration that has no class in DESC_DIR; keys that the
reference reads without printing a syntax get words with an empty text, for propose.py's drafts.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desc_source as D  # noqa: E402
import sass90lib as L  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OTHER_BITS = [b for b in range(12, 128) if b not in L.key_bits()]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--keys", nargs="*", default=[])
    ap.add_argument("--uncovered")
    ap.add_argument("--nvdisasm")
    a = ap.parse_args()
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    with open(os.path.join(HERE, "data", "reference_keys.json")) as f:
        ref = json.load(f)["keys"]
    keys = [int(k, 16) for k in a.keys]
    if a.uncovered:
        have = {D.opcode_of(c) for c in D.load(a.uncovered)["classes"]}
        keys += [int(k, 16) for k in ref if int(k, 16) not in have]
    words = []
    for k in sorted(set(keys)):
        entry = ref.get("0x%04x" % k)
        if entry is None:
            sys.exit("error: key 0x%04x is not read by the reference" % k)
        w = L.parse_word(entry["word"])
        words += [w] + [w ^ (1 << b) for b in OTHER_BITS]
    texts = L.disassemble(nvdisasm, words)
    rows, seen = [], set()
    for w, t in zip(words, texts):
        if t is None or w in seen:
            continue
        seen.add(w)
        rows.append({"word": L.hexword(w), "key": L.opcode_key(w), "text": t, "count": 1, "origin": "probe"})
    with open(a.out, "w") as f:
        json.dump({"words": rows, "keys": {}}, f, indent=1)
    print("%d keys, %d words that the reference reads" % (len(set(keys)), len(rows)))


if __name__ == "__main__":
    main()
