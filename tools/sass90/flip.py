#!/usr/bin/env python3
"""Usage: flip.py WORD [BIT[=VALUE] ...] [--set LO-HI=VALUE ...] [--nvdisasm PATH]

Prints the reference's text of a word (hex, as inventory.py writes it) and of each variant: BIT flips
one bit, BIT=VALUE or LO-HI=VALUE sets bits. With no variant given, every bit outside the opcode key
is flipped in turn. A quick probe while reading the solver's proposals.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sass90lib as L  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("word")
    ap.add_argument("variants", nargs="*")
    ap.add_argument("--nvdisasm")
    a = ap.parse_args()
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    w = L.parse_word(a.word)
    names, words = ["base"], [w]
    variants = a.variants or [str(b) for b in range(128) if b not in L.key_bits()]
    for s in variants:
        x = w
        for part in s.split(","):
            if "=" in part:
                rng, val = part.split("=")
                lo, _, hi = rng.partition("-")
                lo = int(lo)
                hi = int(hi) if hi else lo
                mask = ((1 << (hi - lo + 1)) - 1) << lo
                x = (x & ~mask) | ((int(val, 0) << lo) & mask)
            else:
                x ^= 1 << int(part)
        names.append(s)
        words.append(x)
    for n, x, t in zip(names, words, L.disassemble(nvdisasm, words)):
        print("%-12s %s  %s" % (n, L.hexword(x), "<refused>" if t is None else t))


if __name__ == "__main__":
    main()
