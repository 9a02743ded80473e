#!/usr/bin/env python3
"""Usage: solve.py INVENTORY.json KEY [KEY ...] [--samples N] [--enum-bits N] [--out FILE] [--nvdisasm PATH]

The bit-flip solver. For each opcode key (hex, e.g. 0x0919) it takes up to N distinct real words of
the key from the inventory (inventory.py), flips every bit outside the opcode key one at a time,
disassembles all variants in batches with the reference disassembler and reads what each bit moves:

  - "guard", an operand part ("op2.1": operand 2, its second atom, such as the offset inside
    c[0x0][0x28]) or a set of modifiers: the bit belongs to that field; for numeric atoms the change of
    value gives the bit's weight, so the field's ranges come out in value order;
  - "invalid": the reference refuses the variant (the bit is part of the class or of a value that
    has no meaning);
  - "silent": the text does not change (scheduling control bits, unused bits).

Bits that move modifiers are then grouped; for groups of up to --enum-bits bits every value is
disassembled to give the enumeration (value -> modifier labels). Bits that are silent or invalid in
every sample and hold the same value in every word of the key are proposed as constant fields.

The result (printed, or written as JSON with --out) lists per key: the forms seen, the proposed
fields with ranges (low bit first, value bit 0 in the lowest range unless stated), their role and
the samples that show them, the enumerations, and the constant bits.
"""
import argparse
import collections
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sass90lib as L  # noqa: E402

ATOM = re.compile(r"rel[-+]\d+|U?R\d+|U?RZ|U?P[0-6T]|SR_[A-Z0-9_.]+|0x[0-9a-f]+|\d+\.\d*(?:e[-+]?\d+)?|\d+|"
                  r"\.reuse|\.64|\.U32|\.X4|\.X8|\.X16|[-!|~]|[A-Za-z_][A-Za-z0-9_.]*")

KEY_BITS = set(L.key_bits())
BATCH = 20000


def address(index):
    """Address at which the reference saw job number index (jobs run in batches of BATCH words)."""
    return (index % BATCH) * L.WORD_BYTES
SCHED_BITS = set(range(105, 122))  # stall/yield, scoreboards and wait mask: never printed


def atoms(op):
    return ATOM.findall(op)


def atom_value(a):
    if a in ("RZ",):
        return 255
    if a in ("URZ",):
        return 63
    if a in ("PT", "UPT"):
        return 7
    m = re.match(r"^U?[RP](\d+)$", a)
    if m:
        return int(m.group(1))
    if a.startswith("0x"):
        return int(a, 16)
    if a.startswith("rel"):
        return int(a[3:])
    if re.match(r"^\d+$", a):
        return int(a)
    return None


BRANCHES = ("BRA", "BSSY", "LEPC", "CALL", "BREAK", "BPT", "JMP", "JMX", "BRX", "RET", "BRK", "CONT", "WARPSYNC")
TARGET = re.compile(r"\s*(-?0x[0-9a-f]+)$")
PM = re.compile(r"\s*\?PM(\d)$")


def describe(text, address):
    """Parsed text; branch targets become offsets from the next word so that variants at different
    addresses compare, and the trailing ?PMn mark (bits 102-103) becomes its own item."""
    pm = "0"
    m = PM.search(text)
    if m:
        pm = m.group(1)
        text = text[:m.start()]
    g, mn, mods, ops = L.split_text(text)
    if mn in BRANCHES and ops:
        m = TARGET.search(ops[-1])
        if m:
            rel = int(m.group(1), 16) - address - L.WORD_BYTES
            ops = ops[:-1] + [ops[-1][:m.start()] + " rel%+d" % rel]
    parsed = [atoms(o) for o in ops]
    return {"guard": g, "mn": mn, "mods": mods, "ops": parsed, "pm": pm}


def effect(base, var):
    """What changed between two parsed texts: a signature and, for one numeric atom, the delta."""
    if var is None:
        return ("invalid",), None
    if var == base:
        return ("silent",), None
    out = []
    delta = None
    if var["guard"] != base["guard"]:
        out.append("guard")
    if var["pm"] != base["pm"]:
        out.append("pm")
    if var["mn"] != base["mn"]:
        out.append("mnemonic:%s" % var["mn"])
    if var["mods"] != base["mods"]:
        out.append("mods")
    if len(var["ops"]) != len(base["ops"]):
        out.append("shape")
    else:
        for i, (a, b) in enumerate(zip(base["ops"], var["ops"])):
            if a == b:
                continue
            if len(a) != len(b):
                out.append("op%d" % i)
                continue
            for j, (x, y) in enumerate(zip(a, b)):
                if x != y:
                    out.append("op%d.%d" % (i, j))
                    vx, vy = atom_value(x), atom_value(y)
                    if vx is not None and vy is not None:
                        delta = vy - vx
    return tuple(out), delta


def weight(delta):
    if delta is None or delta == 0:
        return None
    d = abs(delta)
    if d & (d - 1):
        return None
    return d.bit_length() - 1


def ranges_in_value_order(bits_weights):
    """[(bit, value_bit)] -> list of (lo, hi) word ranges, lowest value bits first."""
    items = sorted(bits_weights, key=lambda t: (t[1] if t[1] is not None else 1000, t[0]))
    out = []
    for bit, vb in items:
        if out and bit == out[-1][1] + 1 and (vb is None or out[-1][2] is None or vb == out[-1][3] + 1):
            out[-1] = (out[-1][0], bit, out[-1][2], vb)
        else:
            out.append((bit, bit, vb, vb))
    return [(lo, hi) for lo, hi, _, _ in out]


def solve_keys(nvdisasm, inv_words, keys, samples, enum_bits):
    by_key = collections.defaultdict(list)
    for r in inv_words:
        if r["text"]:
            by_key[r["key"]].append(r)
    # Deterministic, diverse samples: the most frequent words of each distinct form first.
    picks = {}
    for k in keys:
        rows = sorted(by_key.get(k, []), key=lambda r: (-r["count"], r["word"]))
        seen_forms = set()
        chosen = []
        for r in rows:
            _, mn, mods, ops = L.split_text(r["text"])
            form = (mn, tuple(mods), len(ops))
            if form not in seen_forms:
                seen_forms.add(form)
                chosen.append(r)
        for r in rows:
            if len(chosen) >= samples:
                break
            if r not in chosen:
                chosen.append(r)
        picks[k] = chosen[:samples]

    flip_bits = [b for b in range(128) if b not in KEY_BITS]
    jobs = []
    for k in keys:
        for r in picks[k]:
            w = L.parse_word(r["word"])
            jobs.append(w)
            for b in flip_bits:
                jobs.append(w ^ (1 << b))
    texts = L.disassemble(nvdisasm, jobs, batch=BATCH)

    results = {}
    pos = 0
    for k in keys:
        per_sample = []
        for r in picks[k]:
            w = L.parse_word(r["word"])
            base_text = texts[pos]
            base = describe(base_text, address(pos)) if base_text else None
            pos += 1
            bits = {}
            for b in flip_bits:
                t = texts[pos]
                pos += 1
                if base is None:
                    continue
                sig, delta = effect(base, describe(t, address(pos - 1)) if t else None)
                bits[b] = (sig, weight(delta), t)
            per_sample.append((w, base_text, bits))
        results[k] = per_sample

    # Enumerations: every value of each group of bits that moves modifiers (small groups only).
    enum_jobs = []
    enum_index = []
    for k in keys:
        for si, (w, base_text, bits) in enumerate(results[k]):
            groups = collections.defaultdict(list)
            for b, (sig, _, _) in bits.items():
                if "mods" in sig or any(s.startswith("mnemonic") for s in sig):
                    groups[sig].append(b)
            # Adjacent modifier bits with different signatures usually form one field.
            mod_bits = sorted(b for g in groups.values() for b in g)
            runs = []
            for b in mod_bits:
                if runs and b == runs[-1][-1] + 1:
                    runs[-1].append(b)
                else:
                    runs.append([b])
            for run in runs:
                if len(run) > enum_bits:
                    continue
                base_field = sum(((w >> b) & 1) << i for i, b in enumerate(run))
                for v in range(1 << len(run)):
                    x = w
                    for i, b in enumerate(run):
                        x = (x & ~(1 << b)) | (((v >> i) & 1) << b)
                    enum_jobs.append(x)
                    enum_index.append((k, si, tuple(run), v, base_field))
    enum_texts = L.disassemble(nvdisasm, enum_jobs) if enum_jobs else []
    enums = collections.defaultdict(lambda: collections.defaultdict(dict))
    for (k, si, run, v, base_field), t in zip(enum_index, enum_texts):
        if t:
            _, mn, mods, _ = L.split_text(t)
            label = ".".join(mods)
        else:
            label = None if t is None else "<no syntax>"
        enums[k][(si, run, base_field)][v] = label

    report = {}
    for k in keys:
        all_words = [L.parse_word(r["word"]) for r in by_key.get(k, [])]
        fields = collections.defaultdict(lambda: {"bits": {}, "samples": set()})
        always_fixed = []
        for b in range(128):
            if b in KEY_BITS:
                continue
            kinds = set()
            for si, (w, _, bits) in enumerate(results[k]):
                if b in bits:
                    kinds.add(bits[b][0][0] if bits[b][0] in (("silent",), ("invalid",)) else "moves")
            vals = set((x >> b) & 1 for x in all_words)
            if kinds and kinds <= {"silent", "invalid"} and len(vals) == 1:
                always_fixed.append((b, vals.pop(), "/".join(sorted(kinds))))
        for si, (w, base_text, bits) in enumerate(results[k]):
            for b, (sig, wt, _) in bits.items():
                if sig in (("silent",), ("invalid",)):
                    continue
                f = fields[sig]
                f["bits"].setdefault(b, wt)
                f["samples"].add(si)
        out_fields = []
        for sig, f in sorted(fields.items(), key=lambda kv: min(kv[1]["bits"])):
            bw = list(f["bits"].items())
            out_fields.append({"moves": list(sig), "ranges": ranges_in_value_order(bw),
                               "weights": {str(b): wt for b, wt in sorted(bw)},
                               "samples": sorted(f["samples"])})
        const_ranges = []
        for b, v, kind in always_fixed:
            if const_ranges and const_ranges[-1]["hi"] == b - 1 and const_ranges[-1]["kind"] == kind \
                    and b not in SCHED_BITS:
                const_ranges[-1]["hi"] = b
                const_ranges[-1]["value"] |= v << (b - const_ranges[-1]["lo"])
            else:
                const_ranges.append({"lo": b, "hi": b, "value": v, "kind": kind})
        out_enums = []
        for (si, run, base_field), table in sorted(enums[k].items()):
            out_enums.append({"sample": si, "bits": list(run), "base_value": base_field,
                              "labels": {str(v): lab for v, lab in sorted(table.items())}})
        report["0x%04x" % k] = {
            "samples": [{"word": L.hexword(w), "text": t} for w, t, _ in results[k]],
            "fields": out_fields, "enums": out_enums, "constant_bits": const_ranges,
            "words_of_key": len(all_words)}
    return report


def print_report(report):
    for k, r in report.items():
        print("== key %s (%d distinct words)" % (k, r["words_of_key"]))
        for i, s in enumerate(r["samples"]):
            print("  sample %d  %s  %s" % (i, s["word"], s["text"]))
        for f in r["fields"]:
            rng = " ".join("%d-%d" % t if t[0] != t[1] else "%d" % t[0] for t in f["ranges"])
            print("  field %-28s bits %-24s samples %s" % (",".join(f["moves"]), rng, f["samples"]))
        for e in r["enums"]:
            labels = ", ".join("%s=%s" % (v, lab) for v, lab in e["labels"].items())
            print("  enum sample %d bits %s (now %d): %s" % (e["sample"], e["bits"], e["base_value"], labels))
        cs = ", ".join("%d-%d=%#x(%s)" % (c["lo"], c["hi"], c["value"], c["kind"]) for c in r["constant_bits"])
        print("  constant: %s" % cs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("inventory")
    ap.add_argument("keys", nargs="+")
    ap.add_argument("--samples", type=int, default=6)
    ap.add_argument("--enum-bits", type=int, default=5)
    ap.add_argument("--out")
    ap.add_argument("--nvdisasm")
    a = ap.parse_args()
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    with open(a.inventory) as f:
        inv = json.load(f)
    keys = [int(k, 16) for k in a.keys]
    report = solve_keys(nvdisasm, inv["words"], keys, a.samples, a.enum_bits)
    if a.out:
        with open(a.out, "w") as f:
            json.dump(report, f, indent=1)
    print_report(report)


if __name__ == "__main__":
    main()
