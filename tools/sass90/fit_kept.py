#!/usr/bin/env python3
"""Usage: fit_kept.py [--class NAME ...] [--keys KEY ...] [--bases N] [--seed S] [--words DRAW.txt ...]
                   [--report OUT.json] [--verdicts REPORT.json] [--apply]

Reads, for every class, what the reference makes of each bit that the class holds as a constant
(outside the opcode key): words of the class (its constants set, its fields drawn at random, the
ones the reference reads; with --words, also the words of uniform draws set to the constants of the
class nearest to each) are read again with that bit flipped. A bit is

  - "kept" when every flipped word that the reference reads (at least one) reads as the word did:
    the reference ignores it (where it refuses some values, the library reads them all alike); it
    becomes a field that nothing prints (a modifier "u<lo>_<hi>" of type "/kept"), which a decoded
    word writes back as it was;
  - "reuse" when a flipped word prints ".reuse" on one register source and nothing else changes
    (bits 122-125, the operand reuse flags, printed only with word bit 109 set): it becomes that
    operand's constraint "reuse_src_a" ... "reuse_src_d" (by bit), first among its qualifiers;
  - "refused" when the reference refuses every flipped word: the bit tells the class apart, it stays;
  - "meaning" when the text changes otherwise: a field with a meaning that the class lacks, listed
    with an example for a class of its own or a field written by hand.

The fragments' constants are read the same way: a fixed-latency class whose scoreboard bits
(110-115, 0x3f in compiled code) the reference ignores takes the fragment "sched_fixed_any_sb",
which keeps them. In the classes that the instrumentation builds by name, a kept field takes the
constant it replaces as its "default", which an instruction built by name holds there (and such a
class takes "sched_fixed_built", whose scoreboard bits default to 0x3f).
With --apply, the kept and reuse bits are written into the class files (their layout kept).
"""
import argparse
import collections
import json
import os
import random
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_desc as C  # noqa: E402
import compare as CMP  # noqa: E402
import desc_source as D  # noqa: E402
import differential as DF  # noqa: E402
import fit_fields as FF  # noqa: E402
import sass90lib as L  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
REUSE_BITS = {122: "reuse_src_a", 123: "reuse_src_b", 124: "reuse_src_c", 125: "reuse_src_d"}
YIELD_BIT = 109
KEY_BITS = set(L.key_bits())
# The classes that the instrumentation builds by name, every field it does not set left as the
# empty instruction holds it: their kept fields default to the constants they replace (what
# compiled code holds).
BUILT = set(C.REQUIRED) | {"mov__U_U", "imad_wide__RIR_RIR", "exit_", "nop_"}
# A fragment whose constants the reference ignores for a class gives way to one that keeps them.
FRAGMENT_SWAPS = {"sched_fixed": "sched_fixed_any_sb"}
# In a class built by name the kept scoreboard bits default to what compiled code holds.
BUILT_FRAGMENT_SWAPS = {"sched_fixed": "sched_fixed_built"}
FRAGMENT_BITS = {"sched_fixed": set(range(110, 116))}
# A register marked for reuse, within its absolute-value bars: R4.reuse, |R4|.reuse.
_REUSE = re.compile(r"(R\d+|RZ)\|?\.reuse")


def own_constant_bits(c):
    """{bit: value} of the constants of a class."""
    out = {}
    for k in c.get("constants", []):
        w = D.insert(0, k["bits"], k["value"])
        for b in D.bits_of_ranges(k["bits"]):
            out[b] = w >> b & 1
    return out


def drawn_candidates(src, classes, draws):
    """[(class name, word)]: each word of the draws set to the constants of the class of its key
    that it differs from in the fewest constant bits (a word the reference read, brought into the
    class: it reaches classes whose fields drawn at random the reference seldom reads)."""
    ck = C.Checker(src)
    by_key = collections.defaultdict(list)
    for c in classes:
        _, consts, _ = ck.field_layout(c)
        value = mask = 0
        for bits, v in consts:
            value = D.insert(value, bits, v)
            mask = D.insert(mask, bits, (1 << len(D.bits_of_ranges(bits))) - 1)
        by_key[D.opcode_of(c)].append((c["class"], value, mask))
    out = []
    for path in draws:
        for key, _, w, _, text in DF.read_words(path):
            forms = by_key.get(key) if text != DF.NO_SYNTAX else None
            if forms:
                name, value, mask = min(forms, key=lambda f: bin((w ^ f[1]) & f[2]).count("1"))
                out.append((name, (w & ~mask) | value))
    return out


def class_bases(src, classes, per_class, rng, nvdisasm, draws=()):
    """{class name: [(word, text)]}: words of each class that the reference reads, half with the
    yield bit set (the reference prints reuse flags only then), and those of the draws."""
    ck = C.Checker(src)
    cands = drawn_candidates(src, classes, draws)
    for c in classes:
        base, fields = DF.class_word(ck, c)
        for i in range(per_class * 4):
            w = base | (rng.getrandbits(128) & fields)
            if fields >> YIELD_BIT & 1:
                w = w | (1 << YIELD_BIT) if i % 2 == 0 else w & ~(1 << YIELD_BIT)
            cands.append((c["class"], w))
    texts = L.disassemble(nvdisasm, [w for _, w in cands])
    out = collections.defaultdict(list)
    for (name, w), t in zip(cands, texts):
        if t and len(out[name]) < per_class and w not in (x for x, _ in out[name]):
            out[name].append((w, CMP.normalise(t)))
    return out


def register_leaves(src, c, word):
    """{path: register number} of the class's register operands read from a word."""
    codec = D.Codec(src, c)
    try:
        vals = codec.decode(word)
    except ValueError:
        return {}
    return {p: vals[p] for p, n, role in D.leaves(c) if role == "operand" and n.get("type") == "Register"
            and "bits" in n and p in vals}


def reuse_operand(src, c, base, flipped_text, base_text):
    """The register operand that a flipped reuse bit marks: the one whose number is the register
    that gained ".reuse"; None when the change is anything else."""
    if flipped_text.replace(".reuse", "", 1) != base_text or ".reuse" not in flipped_text:
        return None
    marked = {m.start() for m in _REUSE.finditer(flipped_text)} - {m.start() for m in _REUSE.finditer(base_text)}
    if len(marked) != 1:
        return None
    reg = _REUSE.match(flipped_text, marked.pop()).group(1)
    num = 255 if reg == "RZ" else int(reg[1:])
    return {p for p, v in register_leaves(src, c, base).items() if v == num}


def verdicts(src, classes, bases, nvdisasm):
    """{class name: {bit: (verdict, detail)}} of every bit that a class holds as a constant, its
    own or its fragments'."""
    jobs = []
    for c in classes:
        for b in sorted(own_constant_bits(c)):
            if b in KEY_BITS:
                continue
            for w, _ in bases.get(c["class"], []):
                jobs.append((c, b, w))
    # Each flipped word is compared with its word read at the same pc (pc-relative operands).
    texts = L.disassemble(nvdisasm, [w ^ (1 << b) for _, b, w in jobs])
    again = L.disassemble(nvdisasm, [w for _, _, w in jobs])
    seen = collections.defaultdict(list)
    for (c, b, w), t, ft in zip(jobs, again, texts):
        if t:
            seen[(c["class"], b)].append((w, CMP.normalise(t), None if ft is None else CMP.normalise(ft) if ft else ""))
    out = collections.defaultdict(dict)
    by_name = {c["class"]: c for c in classes}
    for (name, b), rows in seen.items():
        c = by_name[name]
        read = [(w, t, ft) for w, t, ft in rows if ft]
        if not read:
            out[name][b] = ("refused", None)
            continue
        changed = [(w, t, ft) for w, t, ft in read if ft != t]
        if not changed:
            out[name][b] = ("kept", None)
            continue
        if b in REUSE_BITS:
            cands = None
            for w, t, ft in changed:
                ops = reuse_operand(src, c, w, ft, t)
                cands = ops if cands is None or ops is None else cands & ops
                if not cands:
                    break
            if cands and len(cands) == 1:
                out[name][b] = ("reuse", cands.pop())
                continue
        w, t, ft = changed[0]
        out[name][b] = ("meaning", "%s: %s -> %s" % (L.hexword(w), t, ft))
    return out


def apply_to_class(c, verdict, with_defaults=False):
    """Turns the class's kept bits into kept fields and its reuse bits into its operands' reuse
    constraints, the kept fields with the constants' bits as their "default" when with_defaults;
    True when the class changed."""
    kept = {b for b, (v, _) in verdict.items() if v == "kept"}
    reuse = {b: d for b, (v, d) in verdict.items() if v == "reuse"}
    swapped = False
    uses = c.get("uses", [])
    for strict, free in (BUILT_FRAGMENT_SWAPS if with_defaults else FRAGMENT_SWAPS).items():
        if strict in uses and FRAGMENT_BITS[strict] <= kept:
            c["uses"] = [free if u == strict else u for u in uses]
            swapped = True
    own = set(own_constant_bits(c))
    kept &= own
    reuse = {b: d for b, d in reuse.items() if b in own}
    by_path = {p: n for p, n, _ in D.leaves(c)}
    names = {n["name"] for _, n, _ in D.leaves(c)}
    for b, path in list(reuse.items()):
        node = by_path.get(path)
        if node is None or REUSE_BITS[b] in names:
            del reuse[b]
            kept.add(b)
    if not kept and not reuse:
        return swapped
    moved = kept | set(reuse)
    held = 0
    for k in c.get("constants", []):
        held = D.insert(held, k["bits"], k["value"])
    constants = []
    for k in c.get("constants", []):
        bits = D.bits_of_ranges(k["bits"])
        if not moved & set(bits):
            constants.append(k)
            continue
        w = D.insert(0, k["bits"], k["value"])
        for lo, hi in FF.merged_ranges(set(bits) - moved):
            constants.append({"name": "c_%d_%d" % (lo, hi) if lo != hi else "c_%d" % lo, "bits": [[lo, hi]],
                              "value": (w >> lo) & ((1 << (hi - lo + 1)) - 1)})
    taken = {n["name"] for _, n, _ in D.leaves(c)}
    for k in constants:
        while k["name"] in taken:
            k["name"] += "_"
        taken.add(k["name"])
    c["constants"] = constants
    for b, path in sorted(reuse.items()):
        node = by_path[path]
        node["constraints"] = [{"name": REUSE_BITS[b], "type": "REUSE", "bits": [[b, b]]}] + node.get("constraints", [])
    mods = c.setdefault("modifiers", [])
    for lo, hi in FF.merged_ranges(kept):
        # A field holds at most 64 bits.
        for start in range(lo, hi + 1, 64):
            end = min(start + 63, hi)
            mod = {"name": "u%d_%d" % (start, end), "type": "/kept", "bits": [[start, end]]}
            if with_defaults:
                mod["default"] = held >> start & ((1 << (end - start + 1)) - 1)
            mods.append(mod)
    if not mods:
        del c["modifiers"]
    return True


def write_classes(path, classes):
    """Writes a class file in the layout it has: the tools' layout, or one class a line."""
    with open(path) as f:
        text = f.read()
    before = json.loads(text)
    one_a_line = text == "[\n" + ",\n".join("  " + json.dumps(c) for c in before) + "\n]\n"
    with open(path, "w") as f:
        if one_a_line:
            f.write("[\n" + ",\n".join("  " + json.dumps(c) for c in classes) + "\n]\n")
        else:
            f.write(D.dump_classes(classes))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[2:]))
    ap.add_argument("--desc", default=os.path.join(REPO, "isa", "sass", "sm_90"))
    ap.add_argument("--class", dest="classes", nargs="*")
    ap.add_argument("--keys", nargs="*")
    ap.add_argument("--bases", type=int, default=8, help="words of each class to flip the bits of")
    ap.add_argument("--words", nargs="*", default=[], help="draws (uniform.py) whose words serve as bases too")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--nvdisasm")
    ap.add_argument("--report", help="write every verdict as JSON")
    ap.add_argument("--verdicts", help="take the verdicts of an earlier --report instead of asking the reference")
    ap.add_argument("--apply", action="store_true")
    a = ap.parse_args()
    src = D.load(a.desc)
    keys = {int(k, 16) for k in a.keys or []}
    chosen = [c for c in src["classes"] if (not a.classes or c["class"] in a.classes)
              and (not keys or D.opcode_of(c) in keys)]
    # The verdicts read the class as its file holds it (its own constants, not its fragments').
    cdir = os.path.join(a.desc, "classes")
    raw = {}
    for fn in sorted(os.listdir(cdir)):
        if fn.endswith(".json"):
            with open(os.path.join(cdir, fn)) as f:
                raw[fn] = json.load(f)
    expanded = {c["class"]: c for c in chosen}
    if a.verdicts:
        with open(a.verdicts) as f:
            result = {n: {int(b): tuple(v) for b, v in r.items()} for n, r in json.load(f).items() if n in expanded}
        bases = {n: None for n in result}
    else:
        bases = class_bases(src, chosen, a.bases, random.Random(a.seed), L.find_nvdisasm(a.nvdisasm), a.words)
        result = verdicts(src, chosen, bases, L.find_nvdisasm(a.nvdisasm))
    tally = collections.Counter(v for r in result.values() for v, _ in r.values())
    print("%d classes, %d with words the reference reads; constant bits: %s"
          % (len(chosen), len(bases), ", ".join("%s %d" % kv for kv in sorted(tally.items()))))
    for name in sorted(result):
        meaning = {b: d for b, (v, d) in result[name].items() if v == "meaning"}
        if meaning:
            print("%s: bits with a meaning: %s" % (name, "; ".join("%d %s" % (b, d) for b, d in sorted(meaning.items())[:3])))
    no_words = sorted(c["class"] for c in chosen if c["class"] not in bases)
    if no_words:
        print("classes without words the reference reads: %s" % " ".join(no_words))
    if a.report:
        with open(a.report, "w") as f:
            json.dump({n: {str(b): v for b, v in r.items()} for n, r in result.items()}, f, indent=1)
    if a.apply:
        changed = 0
        for fn, classes in raw.items():
            touched = False
            out = []
            for c in classes:
                out.append(c)
                if c["class"] not in result or c["class"] not in expanded:
                    continue
                changed += 1
                touched |= apply_to_class(c, result[c["class"]], c["class"] in BUILT)
            if touched:
                write_classes(os.path.join(cdir, fn), out)
        print("classes read again: %d" % changed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
