#!/usr/bin/env python3
"""Usage: fit_syntax.py [CUBIN_OR_DIR ...] [--words DRAW.txt ...] [--class NAME ...] [--apply] [compare.py's options]

Reads, for each class, how the reference prints the words that the library decodes into it (those of
the cubins, default the corpus compiled now, and those of differential draws given with --words: the
draw reaches the classes that no real code holds), and proposes what the class needs so that
compare.py renders them alike:

  - "syntax": the operand names in the order printed; "?NAME" for an operand that the reference
    leaves out in some words, where it holds its default ("default" where that is one value of its
    own that it never prints, a write mask's 0xf); operands never printed are left out;
    "=TEXT" for a text that every word prints where no operand gives it (PR, Rpc.LO);
  - the order of the "Opcode" operand's constraints that gives the reference's modifier order, and
    fixed qualifiers (bitless constraints with a one-label enumeration "FIXED_<LABEL>") for
    modifiers that every word prints and no field gives;
  - a flag that the reference prints with the other sign ("~" for "@negate", "-" for "@invert");
  - the immediate types "ImmediateF16/F32/F64", "pcrel", and signed immediates (a scaled field of
    scale 1 sign-extended from its width, also the offsets inside brackets) where only that
    rendering agrees.

Modifier orders come from the words pair by pair (which label each word prints first), else from
trying every order of a few fields. A class fits when at most 2% of its words print otherwise (the
reference prints a few values its own way: TEX's "???255" for a source RZ); with --loose SHARE, a
class that no operand order fits so takes the order that explains the most words, up to SHARE
of them left printing otherwise.
Prints a line per class (fitted, or why not). With --apply, writes the proposals into the classes
of the description source (every class file but zz_drafts.json unless --drafts) and enums.json.
"""
import argparse
import collections
import copy
import itertools
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare as C  # noqa: E402
import desc_source as D  # noqa: E402
import differential as DF  # noqa: E402
import sass90lib as L  # noqa: E402

VARIANTS = (None, "ImmediateF32", "ImmediateF16", "ImmediateF64", "pcrel", "signed")
SWAPPED = {"negate": "invert", "invert": "negate"}


def width(d):
    return sum(abs(b - a) + 1 for a, b in d.get("bits", []))


def signable_subs(d):
    """The unsigned, unscaled immediates inside a compound operand."""
    return [sd for lst in C.LISTS[d["type"]] for sd in d.get(lst, [])
            if sd.get("type") == "Immediate" and not sd.get("signed") and sd.get("scale", 1) == 1
            and 0 < width(sd) < 64]


def operand_texts(r, c, ins):
    """{name: {variant: text}} of every printable operand of a decoded instruction."""
    r.start(ins)
    ops = {}
    for o in ins.get("list_operands", []):
        ops.setdefault(o["name"], C.Node(o))
    defs = {o["name"]: o for o in c.get("operands", [])}
    flags = collections.defaultdict(dict)
    for name in defs:
        if "@" in name:
            base, _, flag = name.partition("@")
            flags[base][flag] = bool(ops.get(name) and ops[name].value)
    out = {}
    for name, d in defs.items():
        if d.get("type") in ("opcode", "Flag") or name in C.GUARDS:
            continue
        texts = {}
        for v in VARIANTS:
            compound = d.get("type") in C.LISTS
            if v is not None and d.get("type") not in ("Immediate",) + VARIANTS and not (compound and v == "signed"):
                continue
            dd = dict(d)
            node = ops.get(name)
            if v == "signed" and compound:
                # An address offset inside brackets: its immediates read as signed.
                subs = signable_subs(d)
                if not subs or node is None:
                    continue
                node = copy.deepcopy(node)
                for sd in subs:
                    sn = node.subs.get(sd["name"])
                    if sn is not None and sn.value is not None and sn.value >> (width(sd) - 1):
                        sn.value -= 1 << width(sd)
            elif v == "signed":
                w = width(d)
                if d.get("signed") or not node or node.value is None or not 0 < w < 64:
                    continue
                node = C.Node({"type": d.get("type"), "value": "0x%x" % node.value})
                if node.value >> (w - 1):
                    node.value -= 1 << w
            elif v == "pcrel":
                dd["pcrel"] = True
            elif v:
                dd["type"] = v
                dd.pop("pcrel", None)
            texts[v] = r.operand(dd, node, flags[name], ins.get("pc", 0))
        if set(flags[name]) & set(SWAPPED):
            # The same bit printed as the other sign: IADD3.X inverts the sources that IADD3 negates.
            texts["swap"] = r.operand(d, ops.get(name), {SWAPPED.get(f, f): v for f, v in flags[name].items()},
                                      ins.get("pc", 0))
        default = r.is_default(d, ops.get(name), flags[name])
        node = ops.get(name)
        # The value an operand left out holds, for a default of its own (a write mask's 0xf).
        plain = None if any(flags[name].values()) or node is None or d.get("type") in C.LISTS else node.value
        out[name] = (texts, default, plain)
    for k in c.get("constants", []):
        if "type" in k:
            out[k["name"]] = ({None: r.operand(k, C.Node({"value": "0x%x" % k["value"]}), {}, 0)}, False, None)
    return out


# The share of a class's words that an operand order may leave unexplained: the reference prints a
# few values its own way (TEX's "???255" for a source register RZ).
STRAY_SHARE = 0.02


def stray_limit(n):
    return int(n * STRAY_SHARE)


def joined(names, rows, full, p, share=STRAY_SHARE):
    """An operand that the reference prints as several joined by blanks ("UR4 -0x10" of CALL.REL):
    a name "A B" whose texts are the operands' texts joined, added to every row's texts."""
    counts = {len(ref[p].split(" ")) for _, ref in full}
    if counts == {1} or len(counts) != 1:
        return set()
    members = []
    for i in range(counts.pop()):
        count = collections.Counter()
        for texts, ref in full:
            part = ref[p].split(" ")[i]
            count.update({(n, v) for n in names if " " not in n for v, txt in texts[n][0].items() if txt == part})
        best = [nv for nv, k in count.most_common() if k >= len(full) - int(len(full) * share)]
        if not best:
            return set()
        members.append(best[0])
    name = " ".join(n for n, _ in members)
    if name in names:
        return set()
    for texts, _ in rows:
        texts[name] = ({tuple(v for _, v in members): " ".join(texts[n][0].get(v, "?") for n, v in members)},
                       False, None)
    names.append(name)
    return {(name, tuple(v for _, v in members))}


def fit_operands(c, rows, share=STRAY_SHARE):
    """rows: [(texts by name, reference operand list)] -> (syntax list, {name: variant}, {name: default},
    count of words left unexplained) or error text. share: the share of words that may print
    otherwise; above the usual one, the order that leaves the fewest words unexplained wins."""
    def stray_limit(n):
        return int(n * share)
    loose = share > STRAY_SHARE
    names = [n for n in rows[0][0]]
    longest = max(len(ref) for _, ref in rows)
    full = [(t, ref) for t, ref in rows if len(ref) == longest]
    cands = []
    for p in range(longest):
        count = collections.Counter()
        for texts, ref in full:
            count.update({(n, v) for n in names for v, txt in texts[n][0].items() if txt == ref[p]})
        s = {nv for nv, k in count.items() if k >= len(full) - stray_limit(len(full))}
        same = {ref[p] for _, ref in full}
        if not s and len(same) == 1 and len(full) > 1:
            # The same text in every word and no operand gives it: a literal (PR, Rpc.LO).
            literal = "=" + same.pop()
            for texts, _ in rows:
                texts[literal] = ({None: literal[1:]}, False, None)
            names.append(literal)
            s = {(literal, None)}
        if not s:
            s = joined(names, rows, full, p, share)
        if not s:
            texts, ref = full[0]
            return "position %d (%s) matches no operand; operands: %s" % (
                p, ref[p], ", ".join("%s=%s" % (n, texts[n][0][None]) for n in names))
        cands.append(s)
    # Try the assignments of operands to positions (plain renderings and source order first) until
    # one explains every word, operands left out where they hold their default.
    def explain(chosen):
        variant = {n: v for n, v in chosen if v}
        order = [n for n, _ in chosen]
        optional = set()
        left_out = collections.defaultdict(set)  # values of operands left out away from their default
        printed = collections.defaultdict(set)
        strays = []
        for texts, ref in rows:
            j = 0
            seen = []
            for n in order:
                t = texts[n][0][variant.get(n)]
                if j < len(ref) and t == ref[j]:
                    j += 1
                    seen.append((printed, n, texts[n][2]))
                elif texts[n][1]:
                    seen.append((None, n, None))
                elif texts[n][2] is not None:
                    seen.append((left_out, n, texts[n][2]))
                else:
                    strays.append("operand %s (%s) is missing from the reference's %s" % (n, t, ", ".join(ref)))
                    break
            else:
                if j != len(ref):
                    strays.append("reference operands %s left over" % ", ".join(ref[j:]))
                    continue
                for where, n, v in seen:
                    if where is None:
                        optional.add(n)
                    else:
                        where[n].add(v)
        if len(strays) > stray_limit(len(rows)):
            return strays[0]
        defaults = {}
        for n, values in left_out.items():
            # Left out at one value of its own that it never prints: the operand's default.
            if len(values) != 1 or n in optional or values & printed[n]:
                return "operand %s is missing from the reference's texts at values %s" % (
                    n, ", ".join("0x%x" % v for v in sorted(values)))
            defaults[n] = values.pop()
            optional.add(n)
        return [("?" if n in optional else "") + n for n in order], variant, defaults, len(strays)

    first_error = []
    budget = [20000]
    best = []

    def search(p, chosen, used):
        if p == len(cands):
            got = explain(chosen)
            if isinstance(got, str):
                first_error.append(got)
                return None
            if loose:
                # Keep looking for an order that explains more words.
                if not best or got[3] < best[0][3]:
                    best[:] = [got]
                return got if got[3] == 0 else None
            return got
        for nv in sorted(cands[p], key=lambda nv: (nv[1] is not None, names.index(nv[0]))):
            if nv[0] in used:
                continue
            budget[0] -= 1
            if budget[0] < 0:
                return None
            got = search(p + 1, chosen + [nv], used | {nv[0]})
            if got:
                return got
        return None

    got = search(0, [], frozenset()) or (best[0] if best else None)
    if got:
        return got
    return first_error[0] if first_error else "no assignment of operands to positions"


def fit_modifiers(r, c, rows):
    """rows: [(labels by constraint name, reference modifiers)] -> (constraint order, fixed [(pos, label)])."""
    opc = next((o for o in c.get("operands", []) if o.get("type") == "opcode"), None)
    cons = [k["name"] for k in (opc or {}).get("constraints", []) if "bits" in k or True]
    produced = set()
    for labels, _ in rows:
        for lab in labels.values():
            produced.update(t for t in lab.split(".") if t)
    limit = stray_limit(len(rows))
    count = collections.Counter()
    for _, mods in rows:
        count.update(set(mods))
    always = {m for m, k in count.items() if k >= len(rows) - limit}
    fixed = [m for m in max((mods for _, mods in rows), key=lambda ms: sum(m in always for m in ms))
             if m in always and m not in produced]
    def candidates():
        # First the order the words show pair by pair, then (for a few constraints) every order.
        got = order_by_precedence(cons, fixed, rows)
        if got:
            yield got
        if len(cons) <= 6:
            for perm in itertools.permutations(cons):
                for slots in itertools.product(range(len(perm) + 1), repeat=len(fixed)):
                    if list(slots) == sorted(slots):
                        yield perm, slots

    for perm, slots in candidates():
        misses = 0
        for labels, mods in rows:
            seq = []
            for i, k in enumerate(list(perm) + [None]):
                for f, s in zip(fixed, slots):
                    if s == i:
                        seq.append(f)
                if k is not None and labels.get(k):
                    seq += [t for t in labels[k].split(".") if t]
            if seq != mods:
                misses += 1
                if misses > limit:
                    break
        if misses <= limit:
            return list(perm), list(zip(slots, fixed))
    return "no order of %s (fixed: %s) gives the reference's modifiers, e.g. %s" % (
        ", ".join(cons), ", ".join(fixed) or "none", ".".join(rows[0][1]))


def order_by_precedence(cons, fixed, rows):
    """(constraint order, slots of the fixed modifiers) as the words show them pair by pair: a
    constraint whose label a word prints before another's comes first; None when they conflict."""
    before = collections.Counter()
    for labels, mods in rows:
        pos = {}
        for k in cons:
            toks = [t for t in (labels.get(k) or "").split(".") if t]
            at = next((i for i in range(len(mods) - len(toks) + 1) if toks and mods[i:i + len(toks)] == toks), None)
            if at is not None:
                pos[k] = at
        for f in fixed:
            if f in mods:
                pos["=" + f] = mods.index(f)
        for a in pos:
            for b in pos:
                if pos[a] < pos[b]:
                    before[(a, b)] += 1
    order, todo = [], list(cons) + ["=" + f for f in fixed]
    while todo:
        first = next((x for x in todo if not any(before[(y, x)] > before[(x, y)] for y in todo if y != x)), None)
        if first is None:
            return None
        order.append(first)
        todo.remove(first)
    perm = [x for x in order if not x.startswith("=")]
    slots = []
    for f in fixed:
        i = order.index("=" + f)
        slots.append(sum(1 for x in order[:i] if not x.startswith("=")))
    return perm, tuple(slots)


def fit_class(r, c, rows, loose=None):
    """(operand proposal, modifier proposal) of a class from its rows [(word, decoded instruction,
    reference text)]; each an error text where nothing fits."""
    op_rows, mod_rows = [], []
    opc = next((o for o in c.get("operands", []) if o.get("type") == "opcode"), None)
    for _, ins, ref in rows:
        _, _, mods, ops = L.split_text(ref)
        op_rows.append((operand_texts(r, c, ins), ops))
        node = next((C.Node(o) for o in ins.get("list_operands", []) if o["name"] == (opc or {}).get("name")), None)
        labels = {k["name"]: r.label(k, node.constraints.get(k["name"]) if node else None)
                  for k in (opc or {}).get("constraints", [])}
        mod_rows.append((labels, mods))
    ops = fit_operands(c, op_rows)
    if isinstance(ops, str) and loose:
        got = fit_operands(c, op_rows, loose)
        ops = ops if isinstance(got, str) else got
    return ops, fit_modifiers(r, c, mod_rows)


def collect(a, pivane, nvdisasm):
    """{class: [(word, decoded instruction, reference text)]} of the cubins and draws."""
    by_class = collections.defaultdict(list)

    def keep(word, ins, ref):
        if ins and ref and (not a.classes or ins["name"] in a.classes):
            by_class[ins["name"]].append((word, ins, ref))

    if a.cubins or not a.words:
        with tempfile.TemporaryDirectory(prefix="pv-fit-") as tmp:
            for path in C.cubin_paths(a, tmp):
                for word, ins, ref in C.samples(path, pivane, nvdisasm, a.cache):
                    keep(word, ins, ref)
    for path in a.words or []:
        for _, _, word, _, ref, ins in DF.decoded_words(DF.read_words(path), pivane, DF.find_nvcc(a.nvcc)):
            if ref != DF.NO_SYNTAX:  # a word without a syntax has no text to fit
                keep(word, ins, ref)
    return by_class


def parse_arguments(doc, apply_help, extra=None):
    """The options both fitting tools take."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(doc.splitlines()[2:]))
    C.add_common_options(ap)
    ap.add_argument("--class", dest="classes", action="append", help="fit only these classes")
    ap.add_argument("--words", action="append", help="a differential draw (differential.py draw) to read too")
    ap.add_argument("--apply", action="store_true", help=apply_help)
    ap.add_argument("--drafts", action="store_true", help="with --apply: also edit zz_drafts.json")
    if extra:
        extra(ap)
    return ap.parse_args()


def main():
    a = parse_arguments(__doc__, "write the proposals into the description source", lambda ap: ap.add_argument(
        "--loose", type=float, metavar="SHARE",
        help="where no operand order explains all but 2%% of a class's words, take the one that explains "
             "the most, leaving up to SHARE of them (0.5: half) printed otherwise"))
    pivane, nvdisasm, r = C.setup(a)
    by_class = collect(a, pivane, nvdisasm)
    proposals = {}
    for name, rows in sorted(by_class.items(), key=lambda kv: -len(kv[1])):
        c = r.classes.get(name)
        if c is None:
            continue
        ops, mods = fit_class(r, c, rows, a.loose)
        status = []
        if isinstance(ops, str):
            status.append("operands: " + ops)
        else:
            status.append("syntax " + " ".join(ops[0]) + "".join(" %s:%s" % kv for kv in ops[1].items())
                          + "".join(" %s=0x%x" % kv for kv in ops[2].items())
                          + (" (%d words printed otherwise)" % ops[3] if ops[3] else ""))
        if isinstance(mods, str):
            status.append("modifiers: " + mods)
        else:
            status.append("modifiers " + " ".join(mods[0]) + "".join(" +%s@%d" % (f, s) for s, f in mods[1]))
        print("%-28s x%-5d %s" % (name, len(rows), " | ".join(status)))
        proposals[name] = (ops, mods)
    if a.apply:
        apply(a.desc, proposals, a.drafts)


def apply_to_class(c, proposal, enums):
    """Writes one class's proposal (operands, modifiers as fit_operands and fit_modifiers give
    them) into the class; new fixed qualifiers go into enums."""
    ops, mods = proposal
    if not isinstance(ops, str):
        # The raw class holds its own operands only: the default order prints them.
        plain = [o["name"] for o in c.get("operands", []) if o.get("type") not in ("opcode", "Flag")]
        if ops[0] != plain:
            c["syntax"] = ops[0]
        variants = dict(ops[1])
        for name, v in ops[1].items():
            if " " in name:
                variants.update(zip(name.split(" "), v))
        for o in c.get("operands", []):
            if o["name"] in ops[2]:
                o["default"] = ops[2][o["name"]]
            v = variants.get(o["name"])
            base, at, flag = o["name"].partition("@")
            if at and variants.get(base) == "swap" and flag in SWAPPED:
                o["name"] = base + "@" + SWAPPED[flag]
            if v == "swap":
                pass
            elif v == "pcrel":
                o["pcrel"] = True
            elif v == "signed" and o.get("type") in C.LISTS:
                for sd in signable_subs(o):
                    sd.update(signed=True, bitlen=width(sd), scale=1)
            elif v == "signed":
                o.update(signed=True, bitlen=width(o), scale=1)
            elif v:
                o["type"] = v
    if not isinstance(mods, str) and (mods[1] or mods[0] != [
            k["name"] for k in next(o for o in c["operands"] if o.get("type") == "opcode").get("constraints", [])]):
        opc = next(o for o in c["operands"] if o.get("type") == "opcode")
        by_name = {k["name"]: k for k in opc.get("constraints", [])}
        new = [by_name[n] for n in mods[0]]
        for slot, label in reversed(mods[1]):
            ename = "FIXED_" + label.upper().replace(".", "_")
            enums.setdefault(ename, {"0": label})
            new.insert(slot, {"name": label.lower(), "type": ename})
        opc["constraints"] = new


def apply(desc, proposals, drafts):
    enums_path = os.path.join(desc, "enums.json")
    with open(enums_path) as f:
        enums = json.load(f)
    cdir = os.path.join(desc, "classes")
    for fn in sorted(os.listdir(cdir)):
        if not fn.endswith(".json") or (fn == "zz_drafts.json" and not drafts):
            continue
        path = os.path.join(cdir, fn)
        with open(path) as f:
            classes = json.load(f)
        compact = fn in D.TOOL_FILES and open(path).read() == D.dump_classes(classes)
        changed = False
        for c in classes:
            p = proposals.get(c["class"])
            if p is None:
                continue
            before = json.dumps(c)
            apply_to_class(c, p, enums)
            if json.dumps(c) != before:
                changed = True
                if not compact:
                    print("%s: %s is laid out by hand; enter by hand: %s" % (fn, c["class"], json.dumps(c)))
        if changed and compact:
            with open(path, "w") as f:
                f.write(D.dump_classes(classes))
    with open(enums_path, "w") as f:
        f.write(D.dump_enums(enums))


if __name__ == "__main__":
    main()
