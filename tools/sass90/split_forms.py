#!/usr/bin/env python3
"""Usage: split_forms.py [CUBIN_OR_DIR ...] [--words DRAW.txt ...] [--class NAME ...] [--apply] [compare.py's options]

Splits a class whose words the reference prints in two forms, picked by one bit of its modifier
fields (HADD2's .F32 leaves out the source's swizzle and bars; HFMA2.MMA prints its predicate
only with .RELU), into one class per value of that bit: a constant fixes the bit, and the
modifier field that held it loses it (a field of that one bit becomes a fixed qualifier of its
label, or nothing where the label is empty), and a flag that a form never prints may become an
unnamed field of it (HADD2.F32 prints no bars on its first source). Each class is fitted on its own words, as
fit_fields.py and fit_syntax.py do, the words read through a model of the library's field reading.
A split is taken where the class does not fit and both of its forms do (at least MIN_ROWS words
each); the first such bit, lowest first, wins. Prints a line per class split; --apply writes the
two classes in the place of the one in the tool-laid-out class files, and enums.json (the
enumerations named for what they select, as name_enums.py does).
"""
import copy
import itertools
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare as C  # noqa: E402
import desc_source as D  # noqa: E402
import fit_fields as F  # noqa: E402
import fit_syntax as FS  # noqa: E402
import name_enums as N  # noqa: E402

MIN_ROWS = 20


def hex_value(v):
    return "-0x%x" % -v if v < 0 else "0x%x" % v


def model_node(d, word):
    """The JSON node of an operand as pivane writes it, read from a word through the model."""
    node = {"name": d["name"], "type": d.get("type", "")}
    if "bits" in d:
        node["value"] = hex_value(D.read_leaf(word, d))
    subs = [model_node(s, word) for lst in C.LISTS.get(d.get("type"), ()) for s in d.get(lst, [])]
    if subs:
        node["list_suboperands"] = subs
    node["list_constrains"] = [dict({"name": k["name"], "type": k.get("type", "")},
                                    **({"value": hex_value(D.extract(word, k["bits"])[0])} if "bits" in k else {}))
                               for k in d.get("constraints", [])]
    return node


def model_instruction(c, word):
    return {"name": c["class"], "pc": 0, "list_operands": [model_node(d, word) for d in c.get("operands", [])]}


def fit(common, enums, c, rows):
    """(fitted class, its enumerations, operand proposal, modifier proposal) of a class on rows
    [(word, reference text)]: fit_fields.py's changes, then fit_syntax.py's proposals."""
    enums = dict(enums)
    r = C.Renderer({"enums": enums, "classes": [c], "common": common})
    fitter = F.Fitter(r, c, [F.Row(r, c, w, model_instruction(c, w), ref) for w, ref in rows])
    edits = fitter.solve() if F.unnamed_fields(c) else []
    fitted = copy.deepcopy(c)
    F.apply_edits(fitted, edits, enums)
    r = C.Renderer({"enums": enums, "classes": [fitted], "common": common})
    ops, mods = FS.fit_class(r, fitted, [(w, model_instruction(fitted, w), ref) for w, ref in rows])
    return fitted, enums, ops, mods


def fits(ops, mods):
    return not isinstance(ops, str) and not isinstance(mods, str)


def retag(c, enums, base, tag):
    """Gives the enumerations that fitting a form added slot names of that form's own, so that
    the two forms' tables of one slot stay apart."""
    key = D.opcode_of(c)
    names = {}
    for i, name in enumerate(n for n in list(enums) if n not in base and N.SLOT_NAME.match(n)):
        names[name] = "E%04x_%d_%d" % (key, 1000 * tag + i, 0)
        enums[names[name]] = enums.pop(name)
    for _, node, _ in D.leaves(c):
        if node.get("type") in names:
            node["type"] = names[node["type"]]


def without_bit(ranges, b):
    out = []
    for lo, hi in ranges:
        lo, hi = min(lo, hi), max(lo, hi)
        if lo <= b <= hi:
            out += [r for r in ([lo, b - 1], [b + 1, hi]) if r[0] <= r[1]]
        else:
            out.append([lo, hi])
    return out


def form(c, enums, b, value, tag):
    """The class with bit b fixed to value; the modifier field holding b loses it."""
    c = copy.deepcopy(c)
    key = D.opcode_of(c)
    c["class"] = "%s_b%d_%d" % (c["class"], b, value)
    opc = next(o for o in c["operands"] if o.get("type") == "opcode")
    cons = []
    for k in opc.get("constraints", []):
        if b not in D.bits_of_ranges(k.get("bits", [])):
            cons.append(k)
            continue
        table = enums.get(k.get("type", ""), {})
        rest = without_bit(k["bits"], b)
        labels = {}
        for old, label in table.items():
            w = D.insert(0, k["bits"], int(old))
            if (w >> b) & 1 == value:
                labels[str(D.extract(w, rest)[0]) if rest else "0"] = label
        if rest:
            # A slot name that name_enums.py renames; the tag keeps the two forms' apart.
            ename = "E%04x_%d_%d" % (key, 1000 * tag + min(x for x, _ in rest), max(y for _, y in rest))
            enums[ename] = {v: labels[v] for v in sorted(labels, key=int)}
            cons.append({"name": k["name"], "type": ename, "bits": rest})
        elif labels.get("0"):
            ename = "FIXED_" + labels["0"].upper().replace(".", "_")
            enums.setdefault(ename, {"0": labels["0"]})
            cons.append({"name": labels["0"].lower().replace(".", "_"), "type": ename})
    opc["constraints"] = cons
    c.setdefault("constants", []).append({"name": "c_%d" % b, "bits": [[b, b]], "value": value})
    return c


def unflagged(c, name):
    """The class with flag operand name made an unnamed field: a form that prints no such flag."""
    c = copy.deepcopy(c)
    for o in c["operands"]:
        if o["name"] == name:
            (lo, hi), = o["bits"]
            o.clear()
            o.update({"name": "u%d_%d" % (lo, hi), "type": "Immediate", "optype": "r", "imm": True, "bits": [[lo, hi]]})
    return c


def fit_form(common, enums, c, rows):
    """fit() of a form where it fits, also with one of its flags left unprinted (HADD2.F32
    prints no bars on its first source); else None."""
    got = fit(common, enums, c, rows)
    if fits(got[2], got[3]):
        return got
    for o in c["operands"]:
        if o.get("type") == "Flag" and len(o.get("bits", [])) == 1 and o["bits"][0][0] == o["bits"][0][1]:
            got = fit(common, enums, unflagged(c, o["name"]), rows)
            if fits(got[2], got[3]):
                return got
    return None


def split(common, enums, c, rows, depth=2):
    """(bit, [(class, enums, operand proposal, modifier proposal)] of the forms), or None. A form
    that does not fit is split again by another bit, down to depth levels (MUFU's .F16 and .BF16
    print the source's swizzle, its other operations do not)."""
    _, _, ops, mods = fit(common, enums, c, rows)
    if fits(ops, mods):
        return None
    return split_by_bits(common, enums, c, rows, depth, itertools.count(1))


def split_by_bits(common, enums, c, rows, depth, tags):
    opc = next((o for o in c.get("operands", []) if o.get("type") == "opcode"), None)
    bits = sorted({b for k in (opc or {}).get("constraints", []) for b in D.bits_of_ranges(k.get("bits", []))})
    for b in bits:
        forms = []
        for value in (0, 1):
            part = [(w, ref) for w, ref in rows if (w >> b) & 1 == value]
            if len(part) < MIN_ROWS:
                break
            e = dict(enums)
            tag = next(tags)
            one = form(c, e, b, value, tag)
            got = fit_form(common, e, one, part)
            if got is not None:
                retag(got[0], got[1], enums, tag)
                forms.append(got)
                continue
            deeper = split_by_bits(common, e, one, part, depth - 1, tags) if depth > 1 else None
            if deeper is None:
                break
            forms += deeper[1]
        else:
            return b, forms
    return None


def apply(desc, splits):
    enums_path = os.path.join(desc, "enums.json")
    with open(enums_path) as f:
        enums = json.load(f)
    cdir = os.path.join(desc, "classes")
    replaced = set()
    for fn in D.TOOL_FILES:
        path = os.path.join(cdir, fn)
        if not os.path.exists(path):
            continue
        with open(path) as f:
            text = f.read()
        classes = json.loads(text)
        if text != D.dump_classes(classes):
            print("%s is laid out by hand; not changed" % fn)
            continue
        out = []
        for c in classes:
            got = splits.get(c["class"])
            if got is None:
                out.append(c)
                continue
            replaced.update(node.get("type", "") for _, node, _ in D.leaves(c))
            for fitted, e, ops, mods in got:
                named = {node.get("type", "") for _, node, _ in D.leaves(fitted)}
                enums.update({k: v for k, v in e.items() if k not in enums and k in named})
                FS.apply_to_class(fitted, (ops, mods), enums)
                out.append(fitted)
        if out != classes:
            with open(path, "w") as f:
                f.write(D.dump_classes(out))
    D.write_enums(enums_path, enums, cdir, replaced)
    N.name_enumerations(desc)


def main():
    a = FS.parse_arguments(__doc__, "write the split classes into the description source", lambda ap: ap.add_argument(
        "--depth", type=int, default=2,
        help="levels of splitting (3 for LEA's .SX32, .X and .HI; each level multiplies the time of a class that "
             "does not split)"))
    pivane, nvdisasm, r = C.setup(a)
    by_class = FS.collect(a, pivane, nvdisasm)
    # The classes as written, without the shared fragments that loading adds.
    raw = {}
    for fn in D.TOOL_FILES:
        path = os.path.join(a.desc, "classes", fn)
        if os.path.exists(path):
            with open(path) as f:
                raw.update({c["class"]: c for c in json.load(f)})
    splits = {}
    for name, rows in sorted(by_class.items()):
        c = raw.get(name)
        if c is None:
            continue
        got = split(r.src["common"], r.enums, c, [(w, ref) for w, _, ref in rows], a.depth)
        if got:
            b, halves = got
            splits[name] = halves
            print("%-32s x%-5d by bit %d: %s" % (name, len(rows), b, ", ".join(h[0]["class"] for h in halves)))
    if a.apply:
        apply(a.desc, splits)


if __name__ == "__main__":
    main()
