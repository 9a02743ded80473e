#!/usr/bin/env python3
"""Usage: propose.py DESC_DIR INVENTORY.json OUT.json [--min-words N] [--keys KEY ...] [--take-all]
       propose.py --loosen DRAFTS.json

Drafts a class for every opcode key of the inventory (inventory.py) that the description does not
describe yet, from the real words alone: the bits that vary across the key's words become fields,
split into runs at the usual field boundaries of sm_90 words; the bits that never vary become
constant fields; the guard and the scheduling fields come from the common fragments
(variable-latency when the scoreboard bits vary).

The words alone do not tell what a field is. A byte that holds registers in sm_90 words (bits
16-23, 24-31, 32-39, 64-71) is one field whenever any of its bits varies, however few did in the
sample: an "UnsettledRegister" "r<lo>_<hi>", which the library reads as every register it may
name (a general register of its eight bits, a uniform one of its low six, an aligned pair or
quad) and never as a write, until the solver settles its kind. A run that matches a slot's ends
by chance is no register: the proposer names no general or uniform register (a uniform field
would hold no value above 63, and only the words' neighbours show which register a byte is).
Other runs are "Pq"/"Pu"/"Pv"/"Pp" for predicate slots (read, for the same reason), "Sb_hi" for
bits 40-63, and "u<lo>_<hi>" elsewhere.

A draft decodes and re-encodes every word it was made from; its names and enumerations are only a
start: the solver (solve.py) tells what each field really is before a draft joins the description.
OUT.json holds the drafts as a list of classes in the source format.

A key that the reference reads without a syntax has no forms to tell apart, and real code sets
bits that the words a draft was made from never varied. With --take-all, a draft holds no constant:
the bits its words never vary are kept fields ("u<lo>_<hi>", type "/kept", written back as they
were), a register slot they never vary is an unsettled register slot as well, and the scoreboard
bits of a fixed-latency draft are kept too ("sched_fixed_any_sb"), so the draft takes every word of
its key. --loosen does the same to the drafts of a class file (one that the
tools lay out) in place.
The inventory may also be a draw (uniform.py): its words the reference reads without a syntax.
"""
import argparse
import collections
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desc_source as D  # noqa: E402
import differential as DF  # noqa: E402
import sass90lib as L  # noqa: E402

KEY = set(L.key_bits())
SCHED = set(range(102, 104)) | set(range(105, 122))
REUSE = {122: "a", 123: "b", 124: "c"}
BOUNDARIES = [12, 16, 24, 32, 40, 64, 72, 73, 77, 81, 84, 87, 91, 92, 102]
# The bytes that hold registers in sm_90 words, and the reuse flag of each source slot.
REGISTER_SLOTS = [(16, 23), (24, 31), (32, 39), (64, 71)]
REUSE_SLOTS = {122: (24, 31), 123: (32, 39), 124: (64, 71)}
UNSETTLED = "UnsettledRegister"
SLOT_NAMES = {(40, 63): "Sb_hi", (77, 79): "Pq", (81, 83): "Pu", (84, 86): "Pv", (87, 89): "Pp"}


def slot_name(lo, hi):
    return "r%d_%d" % (lo, hi)


def unsettled_slot(lo, hi):
    """The field of a register slot whose kind is not settled: read as any register it may name."""
    return {"name": slot_name(lo, hi), "type": UNSETTLED, "optype": "r", "bits": [[lo, hi]]}


def runs(bits):
    out = []
    for b in sorted(bits):
        if out and b == out[-1][1] + 1 and b not in BOUNDARIES:
            out[-1][1] = b
        else:
            out.append([b, b])
    return [tuple(r) for r in out]


def mnemonic_of(rows):
    forms = collections.Counter()
    for r in rows:
        if r["text"]:
            forms[L.split_text(r["text"])[1]] += r["count"]
    return forms.most_common(1)[0][0].lower() if forms else None


def draft(key, rows):
    words = [L.parse_word(r["word"]) for r in rows]
    w0 = words[0]
    varying = 0
    for w in words:
        varying |= w ^ w0
    live = {b for b in range(12, 102) if (varying >> b) & 1 and b not in KEY}
    # A slot is never cut by the bits its sample happened not to vary.
    slots = [(lo, hi) for lo, hi in REGISTER_SLOTS if live & set(range(lo, hi + 1))]
    for lo, hi in slots:
        live |= set(range(lo, hi + 1))
    uses = []
    guard_text = [r["text"] for r in rows if r["text"] and r["text"].startswith("@U")]
    if live & set(range(12, 16)) or True:
        uses.append("uguard" if guard_text else "guard")
    live -= set(range(12, 16))
    sb_vary = (varying >> 110) & 0x3F
    sb_const = (w0 >> 110) & 0x3F
    uses.append("sched_var" if sb_vary or sb_const != 0x3F else "sched_fixed")
    operands = [{"name": "Opcode", "type": "opcode"}]
    operands += [unsettled_slot(lo, hi) for lo, hi in slots]
    in_slots = {b for lo, hi in slots for b in range(lo, hi + 1)}
    for lo, hi in runs(live - in_slots):
        name = SLOT_NAMES.get((lo, hi)) or "u%d_%d" % (lo, hi)
        kind = "Predicate" if name.startswith("P") else "Immediate"
        op = {"name": name, "type": kind, "optype": "r", "bits": [[lo, hi]]}
        if kind == "Immediate":
            op["imm"] = True
        operands.append(op)
    for b, n in REUSE.items():
        if (varying >> b) & 1:
            target = next((o for o in operands if o["name"] == slot_name(*REUSE_SLOTS[b])), None)
            if target is None:
                operands.append({"name": "u%d" % b, "type": "Immediate", "optype": "r", "imm": True,
                                 "bits": [[b, b]]})
            else:
                target.setdefault("constraints", []).append(
                    {"name": "reuse_src_" + n, "type": "REUSE", "bits": [[b, b]]})
    constants = []
    fixed = [b for b in range(16, 102) if b not in KEY and b not in live and b not in SCHED and b != 104
             and not (104 <= b)]
    for lo, hi in runs(fixed):
        v = L.bits_of(w0, lo, hi)
        constants.append({"name": "c_%d_%d" % (lo, hi), "bits": [[lo, hi]], "value": v})
    for b in [104] + list(range(122, 128)):
        if (varying >> b) & 1:
            if b in (104,) or b > 124:
                operands.append({"name": "u%d" % b, "type": "Immediate", "optype": "r", "imm": True,
                                 "bits": [[b, b]]})
        else:
            constants.append({"name": "c_%d" % b, "bits": [[b, b]], "value": (w0 >> b) & 1})
    mn = mnemonic_of(rows) or "unknown_%04x" % key
    return {"class": "%s__raw%04x" % (mn.replace(".", "_"), key), "opcode": "0x%04x" % key,
            "draft": True, "uses": uses, "operands": operands, "constants": constants}


def take_all(c):
    """The draft c with its constants as kept fields (unsettled register slots where they fill one)
    and its scoreboard bits kept."""
    c = dict(c)
    constants = c.pop("constants", [])
    slots = [k for k in constants if len(k["bits"]) == 1 and tuple(k["bits"][0]) in REGISTER_SLOTS]
    kept = [{"name": "u%d_%d" % (k["bits"][0][0], k["bits"][-1][1]), "type": "/kept", "bits": k["bits"]}
            for k in constants if k not in slots]
    if slots:
        c["operands"] = c.get("operands", []) + [unsettled_slot(*k["bits"][0]) for k in slots]
    c["uses"] = ["sched_fixed_any_sb" if u == "sched_fixed" else u for u in c["uses"]]
    if kept:
        c["modifiers"] = c.get("modifiers", []) + kept
    return c


def inventory_rows(path):
    """[{"key", "word", "text", "count"}] of an inventory (inventory.py) or of a draw's words that the
    reference reads without a syntax."""
    with open(path) as f:
        if path.endswith(".json"):
            return json.load(f)["words"]
    return [{"key": k, "word": L.hexword(w), "text": "", "count": 1}
            for k, _, w, _, text in DF.read_words(path) if text == DF.NO_SYNTAX]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("desc_dir", nargs="?")
    ap.add_argument("inventory", nargs="?")
    ap.add_argument("out", nargs="?")
    ap.add_argument("--min-words", type=int, default=1)
    ap.add_argument("--keys", nargs="*")
    ap.add_argument("--take-all", action="store_true", help="drafts hold no constants")
    ap.add_argument("--loosen", metavar="DRAFTS.json", help="makes the drafts of a class file take all words")
    a = ap.parse_args()
    if a.loosen:
        with open(a.loosen) as f:
            classes = [take_all(c) if c.get("draft") else c for c in json.load(f)]
        with open(a.loosen, "w") as f:
            f.write(D.dump_classes(classes))
        print("%d drafts loosened" % sum(1 for c in classes if c.get("draft")))
        return
    if not a.out:
        ap.error("DESC_DIR, INVENTORY and OUT are needed")
    src = D.load(a.desc_dir)
    described = {D.opcode_of(c) for c in src["classes"]}
    by_key = collections.defaultdict(list)
    for r in inventory_rows(a.inventory):
        by_key[r["key"]].append(r)
    keys = [int(k, 16) for k in a.keys] if a.keys else sorted(by_key, key=lambda k: -sum(r["count"] for r in by_key[k]))
    out = []
    for k in keys:
        if k in described or sum(r["count"] for r in by_key[k]) < a.min_words:
            continue
        out.append(take_all(draft(k, by_key[k])) if a.take_all else draft(k, by_key[k]))
    with open(a.out, "w") as f:
        f.write(D.dump_classes(out))
    print("%d drafts" % len(out))


if __name__ == "__main__":
    main()
