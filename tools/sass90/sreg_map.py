#!/usr/bin/env python3
"""Usage: sreg_map.py OUT.json [--nvdisasm PATH]

Reads the special-register names of every number (0-255) from the reference disassembler, through
S2R, S2UR and CS2R words whose register field (bits 72-79) takes each value in turn, checks that the
three agree, and writes [{"name", "index"}] in number order: the special-register source of the
description.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sass90lib as L  # noqa: E402

# One real word of each reader (S2R R0, S2UR UR4, CS2R R10); bits 72-79 hold the register number.
READERS = {"S2R": 0x000E2200000000000000000000007919,
           "S2UR": 0x000E22000000250000000000000479C3,
           "CS2R": 0x000FCC000001500000000000000A7805}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--nvdisasm")
    a = ap.parse_args()
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    names = {}
    for reader, w in READERS.items():
        words = [(w & ~(0xFF << 72)) | (v << 72) for v in range(256)]
        for v, t in enumerate(L.disassemble(nvdisasm, words)):
            if not t:
                sys.exit("error: %s with register %d is refused by the reference" % (reader, v))
            name = L.split_text(t)[3][-1]
            if names.setdefault(v, name) != name:
                sys.exit("error: register %d is %s for %s but %s before" % (v, name, reader, names[v]))
    with open(a.out, "w") as f:
        rows = [json.dumps({"name": names[v], "index": v}) for v in range(256)]
        f.write("[\n  " + ",\n  ".join(rows) + "\n]\n")
    print("%d special registers" % len(names))


if __name__ == "__main__":
    main()
