#!/usr/bin/env python3
"""Usage: draft_registers.py OUT.json [--cuda-home DIR] [--libraries NAME ...] [--sections N]

Evidence for the register fields of opcode keys that the reference disassembler reads without a
syntax: it names none of their operands, so what a field holds is read from the words themselves
and from the instructions around them, which the described classes decode.

For each key of KEYS, over every word of the sm_90 cubins of the CUDA libraries (every shared
library of the installation with a fat binary, or those named with --libraries):
  - the value range of each candidate field: the largest value, the number of distinct values, and
    how many words set it above 63 (no uniform register) or to the zero register;
  - data flow, in the first N text sections that hold the key (--sections, default 150): each
    candidate reading of a field names a register; in the section's listing order, the script
    looks for the last earlier write of that register and the next access after the word, through
    the classes of the description source (isa/sass/sm_90) of every other word. A source that
    names real data was written earlier; a destination is read next. The words of KEYS are left
    out of the neighbours, since their own classes are what is being judged.

The candidates list both the reading the drafts had and the one the classes now hold. The
neighbours' accesses are the named register alone: a 64-bit or wider operand of a neighbour
covers registers after the one it names, which this count does not see (it understates
"written before" for every reading alike).

OUT.json holds, per key, the counts and for each candidate field its range and its data-flow
shares (percent of the words whose field names a register other than the zero register).
"""
import argparse
import array
import collections
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desc_source as D  # noqa: E402
import sass90lib as L  # noqa: E402

# Candidate readings of each key: (field, kind, lo, hi, role). Kinds: "R" general register (zero
# register 255), "UR" uniform register (63), "P" predicate (7), "imm" an immediate (ranges only).
# Role "r" source, "w" destination. "draft:" marks a reading that the draft proposer had.
R, UR, P, IMM = "R", "UR", "P", "imm"
KEYS = {
    0x1c46: [("Rd", R, 16, 23, "w"), ("Ra", R, 24, 31, "r"), ("draft:URa", UR, 24, 29, "r"),
             ("URb", UR, 32, 37, "r"), ("Rc", R, 64, 71, "r")],
    0x1e46: [("Rd", R, 16, 23, "w"), ("Ra", R, 24, 31, "r"), ("draft:URa", UR, 24, 29, "r"),
             ("URb", UR, 32, 37, "r"), ("Rb?", R, 32, 39, "r"), ("Rc", R, 64, 71, "r"),
             ("draft:URc", UR, 64, 69, "r")],
    0x0246: [("Rd", R, 16, 23, "w"), ("draft:URd", UR, 16, 21, "w"), ("Ra", R, 24, 31, "r"),
             ("Rb", R, 32, 39, "r"), ("Rc", R, 64, 71, "r")],
    0x1c48: [("Rd", R, 16, 23, "w"), ("draft:URd", UR, 16, 21, "w"), ("Ra", R, 24, 31, "r"),
             ("URb", UR, 32, 37, "r")],
    0x0248: [("Rd", R, 16, 23, "w"), ("Ra", R, 24, 31, "r"), ("Rb", R, 32, 39, "r")],
    0x0446: [("Rd", R, 16, 23, "w"), ("Ra", R, 24, 31, "r"), ("draft:Rb", R, 32, 39, "r"),
             ("Sb", IMM, 32, 63, "r"), ("Rc", R, 64, 71, "r")],
    0x0846: [("Rd", R, 16, 23, "w"), ("Ra", R, 24, 31, "r"), ("draft:Rb", R, 32, 39, "r"),
             ("Sb", IMM, 32, 63, "r"), ("Rc", R, 64, 71, "r")],
    0x0848: [("Rd", R, 16, 23, "w"), ("Ra", R, 24, 31, "r"), ("draft:Rb", R, 32, 39, "r"),
             ("Sb", IMM, 32, 63, "r")],
    0x020f: [("Rd", R, 16, 23, "w"), ("Ra", R, 24, 31, "r"), ("Rb", R, 32, 39, "r"), ("Rc", R, 64, 71, "r")],
    0x1c0f: [("Rd", R, 16, 23, "w"), ("Ra", R, 24, 31, "r"), ("URb", UR, 32, 37, "r"), ("Rc", R, 64, 71, "r"),
             ("URc?", UR, 64, 69, "r")],
    0x19f3: [("Rd", R, 16, 23, "w"), ("Rd as source", R, 16, 23, "r"), ("URa", UR, 24, 29, "r"),
             ("Ra?", R, 24, 31, "r"), ("Rc", R, 64, 71, "r"), ("gsb?", IMM, 84, 86, "r")],
    0x1df3: [("Rd", R, 16, 23, "w"), ("Rd as source", R, 16, 23, "r"), ("Ra", R, 24, 31, "r"),
             ("URb", UR, 32, 37, "r"), ("draft:Rb", R, 32, 39, "r"), ("Rc", R, 64, 71, "r"),
             ("draft:Pu", P, 81, 83, "w"), ("draft:Pv", P, 84, 86, "w")],
}
ZERO = {R: 255, UR: 63, P: 7}
LIBRARY_KINDS = {"Register": R, "UniformRegister": UR, "Predicate": P}


def field(word, lo, hi):
    return (word >> lo) & ((1 << (hi - lo + 1)) - 1)


class Neighbours:
    """The register accesses of a word through the description's classes: the first class of its
    key (in decoding order) whose constants the word holds. A word of KEYS, or one no class takes,
    accesses nothing here."""

    def __init__(self, src):
        self.by_key = collections.defaultdict(list)
        for c in src["classes"]:
            self.by_key[D.opcode_of(c)].append(c)
        for cands in self.by_key.values():
            cands.sort(key=lambda c: bool(c.get("alternative")))
        self.memo = {}

    def registers(self, c):
        out = []
        for _, node, _ in D.leaves(c):
            kind = LIBRARY_KINDS.get(node.get("type"))
            if kind is not None and "bits" in node and "combined" not in node:
                out.append((kind, node["bits"], "w" if node.get("optype") == "w" else "r"))
        return out

    def accesses(self, word):
        got = self.memo.get(word)
        if got is not None:
            return got
        got = ()
        key = L.opcode_key(word)
        if key not in KEYS:
            for c in self.by_key.get(key, []):
                if all(D.extract(word, k["bits"])[0] == k["value"] for k in c.get("constants", [])):
                    regs = c.setdefault("_registers", self.registers(c))
                    got = tuple((kind, D.extract(word, bits)[0], role) for kind, bits, role in regs
                                if D.extract(word, bits)[0] != ZERO[kind])
                    break
        self.memo[word] = got
        return got


class Tally:
    def __init__(self):
        self.words = 0
        self.sections = 0
        self.libraries = collections.Counter()
        self.ranges = collections.defaultdict(lambda: {"max": 0, "values": set(), "above_63": 0, "zero": 0})
        self.flow = collections.defaultdict(collections.Counter)
        self.flow_sections = 0


def section_words(body):
    """(index, word) of the words of KEYS in a text section; the opcode key's low bits are the
    low 12 bits of each word's first 16-bit half, so the scan reads those halves at once."""
    halves = array.array("H", body[:len(body) - len(body) % 16])
    lows = {k & 0xFFF for k in KEYS}
    out = []
    for i, half in enumerate(halves[0::8]):
        if half & 0xFFF in lows:
            w = L.word_to_int(body[16 * i:16 * i + 16])
            if L.opcode_key(w) in KEYS:
                out.append((i, w))
    return out


def data_flow(body, hits, neighbours, tallies, max_sections, counted):
    words = [L.word_to_int(body[at:at + 16]) for at in range(0, len(body) - len(body) % 16, 16)]
    per_register = collections.defaultdict(list)  # (kind, reg) -> [(index, role)]
    for i, w in enumerate(words):
        for kind, reg, role in neighbours.accesses(w):
            per_register[(kind, reg)].append((i, role))
    for key in {L.opcode_key(w) for _, w in hits}:
        if counted[key] >= max_sections:
            continue
        counted[key] += 1
        tallies[key].flow_sections += 1
        for index, w in hits:
            if L.opcode_key(w) != key:
                continue
            for name, kind, lo, hi, role in KEYS[key]:
                if kind == IMM:
                    continue
                reg = field(w, lo, hi)
                flow = tallies[key].flow[name]
                if reg == ZERO[kind]:
                    flow["zero"] += 1
                    continue
                flow["named"] += 1
                accesses = per_register.get((kind, reg), [])
                before = [r for i, r in accesses if i < index]
                after = [r for i, r in accesses if i > index]
                if not any(r == "w" for _, r in accesses):
                    flow["never_written"] += 1
                if "w" in before:
                    flow["written_before"] += 1
                if not after:
                    flow["no_access_after"] += 1
                elif after[0] == "r":
                    flow["read_next"] += 1
                else:
                    flow["written_next"] += 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--cuda-home")
    ap.add_argument("--libraries", nargs="*", help="library file names (libcublasLt.so.13, ...); default: all")
    ap.add_argument("--sections", type=int, default=150, help="text sections a key for the data flow")
    ap.add_argument("--desc", default=os.path.join(HERE, "..", "..", "isa", "sass", "sm_90"))
    a = ap.parse_args()

    neighbours = Neighbours(D.load(a.desc))
    tallies = collections.defaultdict(Tally)
    counted = collections.Counter()
    for lib in L.cuda_libraries(L.find_cuda_home(a.cuda_home)):
        name = os.path.basename(lib)
        if a.libraries and name not in a.libraries:
            continue
        for cubin in L.library_sm90_cubins(lib, {}):
            for _, body in L.cubin_text_sections(cubin):
                hits = section_words(body)
                if not hits:
                    continue
                for key in {L.opcode_key(w) for _, w in hits}:
                    tallies[key].sections += 1
                for _, w in hits:
                    t = tallies[L.opcode_key(w)]
                    t.words += 1
                    t.libraries[name] += 1
                    for fname, kind, lo, hi, _ in KEYS[L.opcode_key(w)]:
                        v = field(w, lo, hi)
                        rng = t.ranges[fname]
                        rng["max"] = max(rng["max"], v)
                        rng["values"].add(v)
                        rng["above_63"] += v > 63
                        rng["zero"] += kind in ZERO and v == ZERO[kind]
                data_flow(body, hits, neighbours, tallies, a.sections, counted)
        print("%s done" % name, file=sys.stderr)

    out = {}
    for key in sorted(KEYS):
        t = tallies.get(key)
        if t is None:
            continue
        fields = []
        for name, kind, lo, hi, role in KEYS[key]:
            rng = t.ranges[name]
            entry = {"field": name, "kind": kind, "bits": [lo, hi], "role": role, "max": rng["max"],
                     "distinct": len(rng["values"]), "above_63": rng["above_63"], "zero_register": rng["zero"]}
            if kind == IMM:
                entry["lowest_values"] = ["%#x" % v for v in sorted(rng["values"])[:8]]
            flow = t.flow.get(name)
            if flow and flow["named"]:
                entry["flow_words"] = flow["named"]
                for what in ("written_before", "never_written", "read_next", "written_next", "no_access_after"):
                    entry[what + "_pct"] = round(100.0 * flow[what] / flow["named"], 1)
            fields.append(entry)
        out["0x%04x" % key] = {"words": t.words, "sections": t.sections, "flow_sections": t.flow_sections,
                               "libraries": dict(sorted(t.libraries.items())), "fields": fields}
    # One line a field, so that a change of the figures shows as a change of its lines.
    lines = []
    for key, entry in out.items():
        head = {k: v for k, v in entry.items() if k != "fields"}
        rows = ",\n".join("    " + json.dumps(f) for f in entry["fields"])
        lines.append('  "%s": %s, "fields": [\n%s\n  ]}' % (key, json.dumps(head)[:-1], rows))
    with open(a.out, "w") as f:
        f.write("{\n" + ",\n".join(lines) + "\n}\n")


if __name__ == "__main__":
    main()
