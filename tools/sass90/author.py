#!/usr/bin/env python3
"""Usage: author.py INVENTORY.json OUT.json KEY [KEY ...] [--name KEY=CLASS ...] [--samples N] [--probe]
                 [--nvdisasm PATH]

Authors one class per opcode key from the reference's readings of real words (the solver's bit
flips, solve.py) instead of bit slots alone:

  - operand fields: bits whose flip changes one number of one operand (a register, a predicate, an
    immediate, the bank or offset of c[..][..], the register or offset of [..]) with a power-of-two
    step; the bits of one number form one field, ordered by their weight; the fields of one operand
    text form one compound operand ("C" for c[..][..], "mem" for [..]);
  - operand flags: bits that add or drop a sign, bar, "!" or "~" before an operand ("@negate",
    "@absolute", "@not", "@invert") or a ".reuse" after it (the reuse_src_* constraints);
  - modifiers: runs of bits that change the mnemonic's modifiers become constraints of "Opcode",
    each with an enumeration read by disassembling every value of the run;
  - predicate slots that print only when not PT: named by their slot (Pu, Pv, Pp, Pq) with "@not";
  - other bits that vary across the key's words: fields named after their slot; bits that never
    vary: constants.

Names follow the description's scheme (mnemonic, "__", source shape twice) unless --name gives one.
--probe reads an inventory of probe words (probe_inventory.py): single-bit flips of one word, so a bit
that varies there is a bit the reference accepts either way, not a predicate slot that real code
fills; such bits become slot-named fields.

OUT.json receives the classes, ready for check_desc.py; review them before they join the source.
"""
import argparse
import collections
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sass90lib as L  # noqa: E402
import solve as S  # noqa: E402

KEY = set(L.key_bits())
SCHED = set(range(102, 104)) | set(range(105, 122))
PRED_SLOTS = {77: "Pq", 81: "Pu", 84: "Pv", 87: "Pp", 68: "Ps"}
REG_SLOTS = {16: "d", 24: "a", 32: "b", 64: "c"}
FLAG_NAMES = {"-": "negate", "|": "absolute", "!": "not", "~": "invert"}
NUMERIC = re.compile(r"^(U?R\d+|U?RZ|U?P[0-6T]|SR_.*|SRZ|SR\d+|B\d+|0x[0-9a-f]+|rel[-+]\d+|\d+)$")


def atom_kind(a):
    if re.match(r"^U?RZ$|^U?R\d+$", a):
        return "UR" if a.startswith("U") else "R"
    if re.match(r"^U?P[0-6T]$", a):
        return "UP" if a.startswith("U") else "P"
    if a.startswith("SR"):
        return "SR"
    if re.match(r"^B\d+$", a):
        return "B"
    return "I"


def numeric_atoms(ops):
    """[(operand index, position among the operand's numbers, atom)] of a parsed text."""
    out = []
    for i, atoms in enumerate(ops):
        k = 0
        for a in atoms:
            if NUMERIC.match(a):
                out.append((i, k, a))
                k += 1
    return out


def flags_of(atoms):
    return [a for a in atoms if not NUMERIC.match(a)]


class Author:
    def __init__(self, nvdisasm, inv_words, samples, probe=False):
        self.nvdisasm = nvdisasm
        self.probe = probe
        self.by_key = collections.defaultdict(list)
        for r in inv_words:
            self.by_key[r["key"]].append(r)
        self.samples = samples

    def pick(self, key):
        rows = sorted((r for r in self.by_key[key] if r["text"]), key=lambda r: (-r["count"], r["word"]))
        chosen, seen = [], set()
        for r in rows:
            g, mn, mods, ops = L.split_text(r["text"])
            form = (mn, tuple(mods), len(ops), bool(g))
            if form not in seen:
                seen.add(form)
                chosen.append(r)
        for r in rows:
            if len(chosen) >= self.samples:
                break
            if r not in chosen:
                chosen.append(r)
        return [L.parse_word(r["word"]) for r in chosen[:self.samples]]

    def run(self, keys):
        flip_bits = [b for b in range(12, 128) if b not in KEY]
        jobs, index = [], []
        for k in keys:
            for si, w in enumerate(self.pick(k)):
                jobs.append(w)
                index.append((k, si, None))
                for b in flip_bits:
                    jobs.append(w ^ (1 << b))
                    index.append((k, si, b))
        texts = L.disassemble(self.nvdisasm, jobs, batch=S.BATCH)
        parsed = collections.defaultdict(dict)
        for pos, ((k, si, b), t) in enumerate(zip(index, texts)):
            parsed[(k, si)][b] = (S.describe(t, S.address(pos)) if t else None, jobs[pos], t)
        self.pending = []
        out = {k: self.author(k, [parsed[(k2, si)] for (k2, si) in sorted(parsed) if k2 == k]) for k in keys}
        # Every value of every modifier run, disassembled in one batch.
        words = []
        for word, run, _ in self.pending:
            for v in range(1 << len(run)):
                x = word
                for i, b in enumerate(run):
                    x = (x & ~(1 << b)) | (((v >> i) & 1) << b)
                words.append(x)
        texts = L.disassemble(self.nvdisasm, words) if words else []
        pos = 0
        for word, run, labels in self.pending:
            n = 1 << len(run)
            labels.update(self.enum_labels(texts[pos:pos + n]))
            pos += n
        return out

    def enum_labels(self, texts):
        mods = [L.split_text(S.PM.sub("", t))[2] if t else None for t in texts]
        valid = [m for m in mods if m is not None]
        common = set.intersection(*(set(m) for m in valid)) if valid else set()
        out = {}
        for v, m in enumerate(mods):
            if m is None:
                continue
            out[str(v)] = ".".join(x for x in m if x not in common)
        return out

    def author(self, key, samples):
        words = [L.parse_word(r["word"]) for r in self.by_key[key]]
        w0 = words[0]
        varying = 0
        for w in words:
            varying |= w ^ w0
        groups = {}          # (sample, operand index, number position) -> {bit: weight}
        kinds = {}
        optext = {}
        flag_bits = collections.defaultdict(set)   # (sample, operand index, flag text) -> bits
        mod_bits, shape_bits, guard_bits, uguard = set(), set(), set(), False
        for si, flips in enumerate(samples):
            base = flips[None][0]
            if base is None:
                continue
            if base["guard"].startswith("@!U") or base["guard"].startswith("@U"):
                uguard = True
            bnum = numeric_atoms(base["ops"])
            raw_ops = L.split_text(S.PM.sub("", flips[None][2]))[3]
            for i, raw in enumerate(raw_ops):
                optext[(si, i)] = raw
            for b, (var, _, _) in flips.items():
                if b is None or var is None or var == base:
                    continue
                if var["guard"] != base["guard"]:
                    guard_bits.add(b)
                    if var["guard"].lstrip("@!").startswith("U"):
                        uguard = True
                if var["mods"] != base["mods"] or var["mn"] != base["mn"]:
                    mod_bits.add(b)
                if len(var["ops"]) != len(base["ops"]):
                    shape_bits.add(b)
                    continue
                vnum = numeric_atoms(var["ops"])
                if len(vnum) == len(bnum) + 1:
                    # A number that prints only when not zero (an offset): its weight is its value.
                    bi = collections.Counter(i for i, _, _ in bnum)
                    vi = collections.Counter(i for i, _, _ in vnum)
                    grown = [i for i in vi if vi[i] == bi.get(i, 0) + 1]
                    if len(grown) == 1:
                        i = grown[0]
                        extra = [a for (j, _, a) in vnum if j == i][-1]
                        val = S.atom_value(extra.lstrip("-"))
                        wt = S.weight(val)
                        if wt is not None and atom_kind(extra) == "I":
                            g = (si, i, "offset")
                            groups.setdefault(g, {})[b] = wt
                            kinds[g] = "I"
                if len(vnum) == len(bnum):
                    for (i, k, a), (_, _, c) in zip(bnum, vnum):
                        if a != c:
                            va, vc = S.atom_value(a), S.atom_value(c)
                            wt = S.weight(None if va is None or vc is None else vc - va)
                            groups.setdefault((si, i, k), {})[b] = wt
                            kinds[(si, i, k)] = atom_kind(a)
                for i, (x, y) in enumerate(zip(base["ops"], var["ops"])):
                    fx, fy = flags_of(x), flags_of(y)
                    if fx != fy:
                        for f in set(fx) ^ set(fy):
                            flag_bits[(si, i, f)].add(b)
        # Merge number groups across samples that share bits.
        owner = {}
        merged = []
        for g, bits in sorted(groups.items(), key=lambda kv: -len(kv[1])):
            hit = {owner[b] for b in bits if b in owner}
            if hit:
                m = min(hit)
                for b, wt in bits.items():
                    if b not in owner:
                        merged[m]["bits"][b] = wt
                        owner[b] = m
                merged[m]["members"].append(g)
            else:
                merged.append({"bits": dict(bits), "members": [g]})
                for b in bits:
                    owner[b] = len(merged) - 1
        fields = []
        used = set()
        for m in merged:
            bits = {b: wt for b, wt in m["bits"].items() if b not in used and b not in KEY and b not in SCHED
                    and b not in (122, 123, 124) and b not in range(12, 16)}
            if not bits:
                continue
            used |= set(bits)
            g = m["members"][0]
            fields.append({"bits": bits, "kind": kinds[g], "members": m["members"]})
        # Names: registers by slot; predicates by slot; immediates Sa/Sb; compound operands apart.
        operands = [{"name": "Opcode", "type": "opcode", "constraints": []}]
        by_text = {}
        names = set()
        # One operand shows at different text positions in different samples: the positions that
        # one field's bits move are the same operand.
        parent = {}

        def root(x):
            while parent.setdefault(x, x) != x:
                x = parent[x]
            return x
        for f in fields:
            pos = [(g[0], g[1]) for g in f["members"]]
            for p in pos[1:]:
                parent[root(p)] = root(pos[0])
        for f in sorted(fields, key=lambda f: min(f["bits"])):
            lo = min(f["bits"])
            kind = f["kind"]
            si, i, k = f["members"][0]
            text = optext.get((si, i), "").lstrip("-|!~")
            compound = "c" if text.startswith("c[") else ("[" if text.startswith("[") else None)
            if kind in ("R", "UR") and (lo in REG_SLOTS or compound):
                name = ("R" if kind == "R" else "UR") + REG_SLOTS.get(lo, "%d" % lo)
                typ = "Register" if kind == "R" else "UniformRegister"
            elif kind in ("P", "UP"):
                name = PRED_SLOTS.get(lo, "P%d" % lo)
                typ = "Predicate" if kind == "P" else "UniformPredicate"
            elif kind == "SR":
                name, typ = "SRa", "SpecialRegister"
            elif kind == "B":
                name, typ = ("Bd" if lo == 16 else "Ba"), "BarrierRegister"
            else:
                name, typ = ("Sb" if lo >= 32 else "Sa"), "Immediate"
            if name in names:
                name = "%s_%d" % (name, lo)
            names.add(name)
            order = sorted(f["bits"], key=lambda b: (f["bits"][b] if f["bits"][b] is not None else 999, b))
            ranges = []
            for b in order:
                if ranges and b == ranges[-1][1] + 1:
                    ranges[-1][1] = b
                else:
                    ranges.append([b, b])
            # The codec reads value bit 0 from the highest range. Weights that do not follow that
            # order keep the field's own bits (exact re-encoding) in position order instead.
            if len(ranges) > 1 and ranges != sorted(ranges, reverse=True):
                ranges = []
                for b in sorted(f["bits"]):
                    if ranges and b == ranges[-1][1] + 1:
                        ranges[-1][1] = b
                    else:
                        ranges.append([b, b])
            node = {"name": name, "type": typ, "optype": "w" if name in ("Rd", "URd", "Pu", "Pv", "Bd") else "r",
                    "bits": ranges}
            if typ == "Immediate":
                node["imm"] = True
            if compound:
                # Where the number prints inside the brackets (c[bank][address]), and the step of
                # its lowest bit: a constant address counts in words, printed in bytes.
                node["_pos"] = k if isinstance(k, int) else len(f["bits"]) + 1000
                weights = [wt for wt in f["bits"].values() if wt is not None]
                if compound == "c" and typ == "Immediate" and weights and min(weights) > 0:
                    node["scale"] = 1 << min(weights)
                entry = by_text.setdefault(root((si, i)), {"compound": compound, "parts": []})
                entry["compound"] = compound
                entry["parts"].append(node)
            else:
                operands.append(node)
            r = by_text.setdefault(root((si, i)), {"compound": None, "parts": []})
            r.setdefault("name", name if not compound else None)
        for (si, i), t in sorted(by_text.items()):
            if t.get("compound") and t["parts"]:
                parts = sorted(t["parts"], key=lambda p: p.pop("_pos"))
                if t["compound"] == "c":
                    op = {"name": "Sc" if any(n["name"] == "Sb" for n in operands) else "Sb", "type": "C", "optype": "r",
                          "c_first": parts[:1], "c_second": parts[1:]}
                else:
                    op = {"name": "Sa", "type": "mem", "optype": "r", "mem": parts}
                if op["name"] in names:
                    op["name"] = op["name"] + "_%d" % i
                names.add(op["name"])
                for n, p in enumerate(parts):
                    if t["compound"] == "c" and n == 0:
                        p["name"] = op["name"] + "_bank"
                    elif p["type"] == "Register":
                        p["name"] = "Ra"
                    elif p["type"] == "UniformRegister":
                        p["name"] = "URa" if t["compound"] == "c" else "URb"
                    else:
                        p["name"] = (op["name"] + "_addr") if t["compound"] == "c" else "Ra_offset"
                seen_sub = collections.Counter()
                for p in parts:
                    seen_sub[p["name"]] += 1
                    if seen_sub[p["name"]] > 1:
                        p["name"] += "_%d" % seen_sub[p["name"]]
                    if p["name"] in names:
                        p["name"] = op["name"] + "_" + p["name"]
                    names.add(p["name"])
                operands.append(op)
        # Flags on operands.
        reuse_done = set()
        for (si, i, f), bits in sorted(flag_bits.items()):
            target = by_text.get(root((si, i)), {}).get("name")
            if not target:
                continue
            node = next((o for o in operands if o["name"] == target), None)
            for b in sorted(bits):
                if b in used or b in KEY or b in SCHED:
                    continue
                if f == ".reuse" and b in (122, 123, 124):
                    if node is not None and b not in reuse_done:
                        node.setdefault("constraints", []).append(
                            {"name": "reuse_src_" + "abc"[b - 122], "type": "REUSE", "bits": [[b, b]]})
                        reuse_done.add(b)
                        used.add(b)
                elif f in FLAG_NAMES and len(bits) == 1:
                    fname = "%s@%s" % (target, FLAG_NAMES[f])
                    if fname not in names:
                        operands.append({"name": fname, "type": "Flag", "optype": "r", "bits": [[b, b]]})
                        names.add(fname)
                        used.add(b)
        # Predicate slots seen only as operands that appear and disappear.
        for lo, pname in sorted(PRED_SLOTS.items()) if not self.probe else []:
            slot = set(range(lo, lo + 4))
            if slot & (used | mod_bits) or not (slot & (shape_bits | set(b for b in range(128) if (varying >> b) & 1))):
                continue
            if pname in names:
                continue
            operands.append({"name": pname, "type": "Predicate", "optype": "w" if pname in ("Pu", "Pv") else "r",
                             "bits": [[lo, lo + 2]]})
            operands.append({"name": pname + "@not", "type": "Flag", "optype": "r", "bits": [[lo + 3, lo + 3]]})
            names |= {pname, pname + "@not"}
            used |= slot
        # Modifier runs.
        first = samples[0][None][1] if samples else w0
        mod_bits -= used
        mods = sorted(b for b in mod_bits if b not in used and b not in KEY and b not in SCHED and b >= 16)
        runs = []
        for b in mods:
            if runs and b == runs[-1][-1] + 1 and len(runs[-1]) < 6:
                runs[-1].append(b)
            else:
                runs.append([b])
        enums = {}
        for run in runs:
            labels = {}
            self.pending.append((first, run, labels))
            ename = "E%04x_%d_%d" % (key, run[0], run[-1])
            enums[ename] = labels
            cname = "m%d_%d" % (run[0], run[-1]) if len(run) > 1 else "m%d" % run[0]
            operands[0]["constraints"].append({"name": cname, "type": ename, "bits": [[run[0], run[-1]]]})
            used |= set(run)
        if not operands[0]["constraints"]:
            del operands[0]["constraints"]
        # Remaining varying bits: slot-named fields.
        rest = [b for b in range(16, 128) if (varying >> b) & 1 and b not in used and b not in KEY and b not in SCHED
                and b not in range(12, 16)]
        pieces = []
        for lo, hi in S.ranges_in_value_order([(b, b) for b in rest]):
            if lo < 64 <= hi:
                pieces += [(lo, 63), (64, hi)]
            else:
                pieces.append((lo, hi))
        for lo, hi in pieces:
            operands.append({"name": "u%d_%d" % (lo, hi), "type": "Immediate", "optype": "r", "imm": True,
                             "bits": [[lo, hi]]})
            used |= set(range(lo, hi + 1))
        constants = []
        fixed = [b for b in list(range(16, 102)) + [104] + list(range(122, 128)) if b not in KEY and b not in used]
        run = None
        for b in fixed:
            if run and b == run[1] + 1 and b not in (64, 104, 122):
                run[1] = b
            else:
                run = [b, b]
                constants.append(run)
        consts = [{"name": "c_%d_%d" % (lo, hi) if lo != hi else "c_%d" % lo, "bits": [[lo, hi]],
                   "value": L.bits_of(w0, lo, hi)} for lo, hi in constants]
        sb = (varying >> 110) & 0x3F or ((w0 >> 110) & 0x3F) != 0x3F
        uses = ["uguard" if uguard else "guard", "sched_var" if sb else "sched_fixed"]
        shape = ""
        for slot in ("a", "b", "c"):
            for o in operands:
                n = o["name"]
                if n in ("R" + slot, "UR" + slot) or (slot in "bc" and n == "S" + slot):
                    shape += {"Register": "R", "UniformRegister": "U", "Immediate": "I", "C": "C"}.get(o["type"], "")
        mn = collections.Counter(L.split_text(r["text"])[1] for r in self.by_key[key] if r["text"]).most_common(1)
        mn = mn[0][0].lower() if mn else "unknown_%04x" % key
        cname = "%s__%s_%s" % (mn, shape, shape) if shape else mn + "_"
        return {"class": cname, "opcode": "0x%04x" % key, "uses": uses, "operands": operands,
                "constants": consts, "_enums": enums}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("inventory")
    ap.add_argument("out")
    ap.add_argument("keys", nargs="+")
    ap.add_argument("--name", action="append", default=[])
    ap.add_argument("--samples", type=int, default=8)
    ap.add_argument("--probe", action="store_true", help="the inventory holds probe words (probe_inventory.py)")
    ap.add_argument("--nvdisasm")
    a = ap.parse_args()
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    with open(a.inventory) as f:
        inv = json.load(f)
    names = dict(n.split("=") for n in a.name)
    keys = [int(k, 16) for k in a.keys]
    au = Author(nvdisasm, inv["words"], a.samples, a.probe)
    res = au.run(keys)
    out = []
    taken = set()
    for k in keys:
        c = res[k]
        c["class"] = names.get("0x%04x" % k, c["class"])
        while c["class"] in taken:
            c["class"] += "_%04x" % k
        taken.add(c["class"])
        out.append(c)
    with open(a.out, "w") as f:
        json.dump(out, f, indent=1)
    for c in out:
        print(c["class"], c["opcode"], [o["name"] for o in c["operands"]])


if __name__ == "__main__":
    main()
