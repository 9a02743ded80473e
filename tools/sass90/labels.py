#!/usr/bin/env python3
"""Usage: labels.py WORD LO-HI[,LO-HI ...] [--skip-before N] [--skip-after N | --operand I] [--nvdisasm PATH]

Writes the enumeration of one field as JSON ({value: label}), read from the reference: every value
of the field (ranges as the description writes them: value bit 0 in the highest range) is set in
WORD and disassembled. Without --operand the label is the run of modifiers that the field owns:
the modifiers of each text with the first N (--skip-before) and the last M (--skip-after) left
out, the counts of the other fields' modifiers in WORD. With --operand I it is the text of operand
I (an operand that prints a name, such as a texture dimension). Values the reference refuses, or
prints without syntax, are left out.
"""
import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desc_source as D  # noqa: E402
import sass90lib as L  # noqa: E402

PM = re.compile(r"\s*\?PM\d$")


def field_labels(nvdisasm, word, ranges, before=0, after=0, operand=None):
    width = sum(hi - lo + 1 for lo, hi in ranges)
    words = [D.insert(word, ranges, v) for v in range(1 << width)]
    out = {}
    for v, text in enumerate(L.disassemble(nvdisasm, words)):
        if not text:
            continue
        _, _, mods, ops = L.split_text(PM.sub("", text))
        if operand is not None:
            if operand < len(ops):
                out[str(v)] = ops[operand]
            continue
        out[str(v)] = ".".join(mods[before:len(mods) - after])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("word")
    ap.add_argument("ranges")
    ap.add_argument("--skip-before", type=int, default=0)
    ap.add_argument("--skip-after", type=int, default=0)
    ap.add_argument("--operand", type=int)
    ap.add_argument("--nvdisasm")
    a = ap.parse_args()
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    ranges = []
    for part in a.ranges.split(","):
        lo, _, hi = part.partition("-")
        ranges.append([int(lo), int(hi or lo)])
    if sum(hi - lo + 1 for lo, hi in ranges) > 12:
        sys.exit("error: a field of more than 12 bits has too many values to disassemble one by one")
    print(json.dumps(field_labels(nvdisasm, L.parse_word(a.word), ranges, a.skip_before, a.skip_after, a.operand)))


if __name__ == "__main__":
    main()
