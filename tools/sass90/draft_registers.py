#!/usr/bin/env python3
"""Usage: draft_registers.py OUT.json [--cuda-home DIR] [--libraries NAME ...] [--sections N] [--jobs J]

Evidence for the register fields of opcode keys that the reference disassembler reads without a
syntax: it names none of their operands, so what a field holds is read from the words themselves
and from the instructions around them, which the described classes decode.

For each key of KEYS, over every word of the sm_90 cubins of the CUDA libraries (every shared
library of the installation with a fat binary, or those named with --libraries):
  - the value range of each candidate field: the largest value, the number of distinct values, and
    how many words set it above 63 (no uniform register) or to the zero register;
  - data flow, in every text section that holds the key (or the first N of each library with
    --sections N): each candidate reading of a field names a register; in the section's listing
    order, the script looks for the last earlier write of that register and the next access
    after the word, through the classes of the description source (isa/sass/sm_90) of every
    other word. A source that names real data was written earlier; a destination is read next.
    The words of KEYS are left out of the neighbours, since their own classes are what is being
    judged.

The candidates list both the reading the drafts had and the one the classes now hold. The
neighbours' accesses are the named register alone: a 64-bit or wider operand of a neighbour
covers registers after the one it names, which this count does not see (it understates
"written before" for every reading alike).

Libraries are read in parallel (--jobs, default 3), each in a process of its own; the figures do
not depend on the order. The whole installation, every section, takes some minutes.

OUT.json holds the libraries read and, per key, the counts and for each candidate field its range
and its data-flow shares (percent of the words whose field names a register other than the zero
register).
"""
import argparse
import array
import bisect
import collections
import json
import multiprocessing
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


def single_range(bits):
    """(lo, mask) of a field of one bit range, else None."""
    if len(bits) != 1:
        return None
    lo, hi = min(bits[0]), max(bits[0])
    return lo, (1 << (hi - lo + 1)) - 1


class Neighbours:
    """The register accesses of a word through the description's classes: the first class of its
    key (in decoding order) whose constants the word holds. A word of KEYS, or one no class takes,
    accesses nothing here. Each class is compiled once: its constants into one mask and value of
    the word, its register fields into shifts and masks."""

    def __init__(self, src):
        by_key = collections.defaultdict(list)
        for c in src["classes"]:
            by_key[D.opcode_of(c)].append(c)
        self.by_key = {}
        for key, cands in by_key.items():
            if key in KEYS:
                continue
            cands.sort(key=lambda c: bool(c.get("alternative")))
            self.by_key[key] = [self.compile(c) for c in cands]
        self.memo = {}

    @staticmethod
    def compile(c):
        mask = value = 0
        for k in c.get("constants", []):
            ones = D.insert(0, k["bits"], -1)
            mask |= ones
            value |= D.insert(0, k["bits"], k["value"]) & ones
        regs = []
        for _, node, _ in D.leaves(c):
            kind = LIBRARY_KINDS.get(node.get("type"))
            if kind is not None and "bits" in node and "combined" not in node:
                regs.append((kind, node["bits"], single_range(node["bits"]), "w" if node.get("optype") == "w" else "r"))
        return mask, value, regs

    def accesses(self, word):
        got = self.memo.get(word)
        if got is not None:
            return got
        got = ()
        for mask, value, regs in self.by_key.get(L.opcode_key(word), ()):
            if word & mask != value:
                continue
            out = []
            for kind, bits, simple, role in regs:
                reg = (word >> simple[0]) & simple[1] if simple else D.extract(word, bits)[0]
                if reg != ZERO[kind]:
                    out.append((kind, reg, role))
            got = tuple(out)
            break
        self.memo[word] = got
        return got


class Tally:
    """The figures of one key, over the libraries read so far; two tallies add up (merge)."""

    def __init__(self):
        self.words = 0
        self.sections = 0
        self.libraries = collections.Counter()
        self.ranges = {}  # field name -> [max, set of values, above_63, zero]
        self.flow = collections.defaultdict(collections.Counter)
        self.flow_sections = 0

    def merge(self, other):
        self.words += other.words
        self.sections += other.sections
        self.flow_sections += other.flow_sections
        self.libraries.update(other.libraries)
        for name, (top, values, above, zero) in other.ranges.items():
            rng = self.ranges.setdefault(name, [0, set(), 0, 0])
            rng[0] = max(rng[0], top)
            rng[1] |= values
            rng[2] += above
            rng[3] += zero
        for name, counts in other.flow.items():
            self.flow[name].update(counts)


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


def register_accesses(body, neighbours):
    """(kind, register) -> ([indexes], [roles]) of the section's words in listing order, and for
    each register the index of its first write (None when it is never written)."""
    per_register = collections.defaultdict(lambda: ([], []))
    accesses = neighbours.accesses
    for i, at in enumerate(range(0, len(body) - len(body) % 16, 16)):
        for kind, reg, role in accesses(int.from_bytes(body[at:at + 16], "little")):
            indexes, roles = per_register[(kind, reg)]
            indexes.append(i)
            roles.append(role)
    first_write = {}
    for reg, (indexes, roles) in per_register.items():
        first_write[reg] = next((i for i, r in zip(indexes, roles) if r == "w"), None)
    return per_register, first_write


def data_flow(body, hits, neighbours, tallies, keys):
    """Counts, for the hits of each key of keys, where the register each reading names was written
    last and how it is accessed next."""
    per_register, first_write = register_accesses(body, neighbours)
    empty = ([], [])
    for index, w in hits:
        key = L.opcode_key(w)
        if key not in keys:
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
            indexes, roles = per_register.get((kind, reg), empty)
            first = first_write.get((kind, reg))
            if first is None:
                flow["never_written"] += 1
            elif first < index:
                flow["written_before"] += 1
            # The words of KEYS access nothing here, so no access of a neighbour is at index.
            after = bisect.bisect_right(indexes, index)
            if after == len(indexes):
                flow["no_access_after"] += 1
            elif roles[after] == "r":
                flow["read_next"] += 1
            else:
                flow["written_next"] += 1


def read_library(job):
    """The tallies of one library: {key: Tally}."""
    lib, desc, max_sections = job
    neighbours = Neighbours(D.load(desc))
    tallies = collections.defaultdict(Tally)
    counted = collections.Counter()
    name = os.path.basename(lib)
    for cubin in L.library_sm90_cubins(lib, {}):
        for _, body in L.cubin_text_sections(cubin):
            hits = section_words(body)
            if not hits:
                continue
            keys = {L.opcode_key(w) for _, w in hits}
            flow_keys = set()
            for key in keys:
                tallies[key].sections += 1
                if max_sections == 0 or counted[key] < max_sections:
                    counted[key] += 1
                    tallies[key].flow_sections += 1
                    flow_keys.add(key)
            for _, w in hits:
                t = tallies[L.opcode_key(w)]
                t.words += 1
                t.libraries[name] += 1
                for fname, kind, lo, hi, _ in KEYS[L.opcode_key(w)]:
                    v = field(w, lo, hi)
                    rng = t.ranges.setdefault(fname, [0, set(), 0, 0])
                    rng[0] = max(rng[0], v)
                    rng[1].add(v)
                    rng[2] += v > 63
                    rng[3] += kind in ZERO and v == ZERO[kind]
            if flow_keys:
                data_flow(body, hits, neighbours, tallies, flow_keys)
    print("%s done" % name, file=sys.stderr)
    return name, dict(tallies)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--cuda-home")
    ap.add_argument("--libraries", nargs="*", help="library file names (libcublasLt.so.13, ...); default: all")
    ap.add_argument("--sections", type=int, default=0,
                    help="text sections of each library a key for the data flow; 0 (default) for all")
    ap.add_argument("--jobs", type=int, default=3, help="libraries read at once")
    ap.add_argument("--desc", default=os.path.join(HERE, "..", "..", "isa", "sass", "sm_90"))
    a = ap.parse_args()

    libs = [lib for lib in L.cuda_libraries(L.find_cuda_home(a.cuda_home))
            if not a.libraries or os.path.basename(lib) in a.libraries]
    jobs = [(lib, a.desc, a.sections) for lib in libs]
    with multiprocessing.Pool(max(1, a.jobs)) as pool:
        parts = pool.map(read_library, jobs, chunksize=1)
    tallies = collections.defaultdict(Tally)
    for _, part in parts:
        for key, t in part.items():
            tallies[key].merge(t)

    out = {}
    for key in sorted(KEYS):
        t = tallies.get(key)
        if t is None:
            continue
        fields = []
        for name, kind, lo, hi, role in KEYS[key]:
            top, values, above, zero = t.ranges[name]
            entry = {"field": name, "kind": kind, "bits": [lo, hi], "role": role, "max": top,
                     "distinct": len(values), "above_63": above, "zero_register": zero}
            if kind == IMM:
                entry["lowest_values"] = ["%#x" % v for v in sorted(values)[:8]]
            flow = t.flow.get(name)
            if flow and flow["named"]:
                entry["flow_words"] = flow["named"]
                for what in ("written_before", "never_written", "read_next", "written_next", "no_access_after"):
                    entry[what + "_pct"] = round(100.0 * flow[what] / flow["named"], 1)
            fields.append(entry)
        out["0x%04x" % key] = {"words": t.words, "sections": t.sections, "flow_sections": t.flow_sections,
                               "libraries": dict(sorted(t.libraries.items())), "fields": fields}
    # The libraries read, with the words of KEYS each holds (0 for none), so that the figures say
    # what they cover.
    read = {name: sum(t.words for t in part.values()) for name, part in parts}
    head = {"libraries_read": dict(sorted(read.items())), "sections_per_library": a.sections,
            "words": sum(t.words for t in tallies.values())}
    # One line a field, so that a change of the figures shows as a change of its lines.
    lines = ['  "evidence": %s' % json.dumps(head)]
    for key, entry in out.items():
        meta = {k: v for k, v in entry.items() if k != "fields"}
        rows = ",\n".join("    " + json.dumps(f) for f in entry["fields"])
        lines.append('  "%s": %s, "fields": [\n%s\n  ]}' % (key, json.dumps(meta)[:-1], rows))
    with open(a.out, "w") as f:
        f.write("{\n" + ",\n".join(lines) + "\n}\n")


if __name__ == "__main__":
    main()
