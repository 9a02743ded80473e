#!/usr/bin/env python3
"""Usage: relayout.py CLASS FIELD... --words DRAW.txt [--apply] [--desc DIR] [--nvdisasm PATH]

Lays out a class's modifier fields again, in the order the reference prints them, where the
probe cut them wrongly: labels that a field two fields away selects (ATOM's ".SPIN", printed
after ".CAST" by a bit that the probe left unnamed), fields printed between the parts of another
(ATOM's operation before its cache operation, its type after). Each FIELD is

    NAME=LO-HI[,LO-HI ...]          its labels read from the reference
    NAME=LO-HI[,LO-HI ...]:ENUM     an enumeration the source holds
    NAME:ENUM                       a fixed qualifier (no bits: the label of 0; SUATOM's ".D")

in printed order; ranges as the description writes them (value bit 0 in the highest range). The
fields read from the reference are printed next to each other: they are read as one (at most 12
bits), every value of their bits set in a few of the class's words of the draw (the differential
draw: DRAW.txt), the labels of the other fields left out by their counts, and the labels must not
depend on the other bits of the word; then each field takes, in printed order, the labels that
its own bits give (ATOM's operation, cache operation and type, its type's validity a bit among
the operation's). Where no field's labels depend on its bits alone, the fields are one. The bits a field takes come from the class's
modifier fields and unnamed fields; the bits of the old modifier fields that no field takes
become unnamed fields, so words re-encode as before. Prints the new fields and how many of the
draw's words of the class they print as the reference does; --apply writes the class (a
tool-laid-out file) and enums.json. Run fit_syntax.py and differential.py check after it.
"""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desc_source as D  # noqa: E402
import differential as DF  # noqa: E402
import fit_fields as F  # noqa: E402
import sass90lib as L  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
BASES = 4


def parse_field(text):
    if "=" not in text:
        name, _, enum = text.partition(":")
        if not name or not enum:
            sys.exit("error: a fixed qualifier is NAME:ENUM: %s" % text)
        return {"name": name, "bits": [], "enum": enum}
    name, _, rest = text.partition("=")
    spans, _, enum = rest.partition(":")
    ranges = []
    for part in spans.split(","):
        lo, _, hi = part.partition("-")
        ranges.append([int(lo), int(hi or lo)])
    if not name or not ranges:
        sys.exit("error: a field is NAME=LO-HI[,LO-HI ...][:ENUM]: %s" % text)
    return {"name": name, "bits": ranges, "enum": enum or None}


def class_words(c, draw, consts):
    """The draw's words of the class's key whose constants are the class's."""
    key = D.opcode_of(c)
    return [w for k, _, w, _, text in draw if k == key and text
            and all(D.extract(w, k2["bits"])[0] == k2["value"] for k2 in consts)]


def label_of(enums, field, word):
    return enums[field["enum"]].get(str(D.extract(word, field["bits"])[0]) if field["bits"] else "0")


def pieces(label):
    return [t for t in (label or "").split(".") if t]


def read_labels(nvdisasm, enums, fields, group, bases):
    """{value: label} of the fields of group (next to each other in fields) read as one field over
    their bits, in every base word; None where the labels depend on the other bits of the word."""
    ranges = [r for f in group for r in f["bits"]]
    width = sum(hi - lo + 1 for lo, hi in ranges)
    if width > 12:
        sys.exit("error: %d bits have too many values to disassemble one by one" % width)
    first = fields.index(group[0])
    rest = fields[first + len(group):]
    table = {}
    for base in bases:
        words = [D.insert(base, ranges, v) for v in range(1 << width)]
        for v, (w, text) in enumerate(zip(words, L.disassemble(nvdisasm, words))):
            if not text:
                continue
            mods = L.split_text(text)[2]
            before = sum(len(pieces(label_of(enums, f, w))) for f in fields[:first])
            after = sum(len(pieces(label_of(enums, f, w))) for f in rest)
            label = ".".join(mods[before:len(mods) - after])
            if table.setdefault(w & mask_of(ranges), label) != label:
                print("the label of %s differs between words: %s, %s" % (hex(v), table[w & mask_of(ranges)], label))
                return None
    return table


def mask_of(ranges):
    m = 0
    for b in D.bits_of_ranges(ranges):
        m |= 1 << b
    return m


def split_labels(group, table):
    """{value: label} of each field of group, in printed order: a field's label for a value of its
    bits is what every joint label with those bits starts with, once the labels of the fields
    before it are taken off. None where the joint labels are not these labels put together."""
    out = []
    rest = {w: pieces(label) for w, label in table.items()}
    for i, f in enumerate(group):
        mine = {}
        for w, toks in rest.items():
            v = D.extract(w, f["bits"])[0]
            mine[v] = toks if v not in mine else F.common_prefix(mine[v], toks)
        if i == len(group) - 1:
            mine = {}
            for w, toks in rest.items():
                v = D.extract(w, f["bits"])[0]
                if mine.setdefault(v, toks) != toks:
                    return None
        rest = {w: toks[len(mine[D.extract(w, f["bits"])[0]]):] for w, toks in rest.items()}
        out.append({v: ".".join(t) for v, t in mine.items()})
    return out


def enum_name(enums, table, key, ranges):
    """An enumeration of the source with these labels, else a new one named for its bits."""
    labels = {str(v): table[v] for v in sorted(table)}
    for name, values in enums.items():
        if values == labels:
            return name
    bits = D.bits_of_ranges(ranges)
    name = "E%04x_%d_%d" % (key, min(bits), max(bits))
    enums[name] = labels
    return name


def relayout(c, fields, enums):
    """Gives the class's Opcode operand the fields, taking their bits from its old modifier fields
    and unnamed fields; the old modifier bits no field takes become unnamed fields. Returns the
    enumerations the old fields named."""
    opc = next(o for o in c["operands"] if o.get("type") == "opcode")
    old = {b for k in opc.get("constraints", []) for b in D.bits_of_ranges(k.get("bits", []))}
    new = [b for f in fields for b in D.bits_of_ranges(f["bits"])]
    if len(new) != len(set(new)):
        sys.exit("error: the fields share bits")
    unnamed = {b for lo, hi in F.unnamed_fields(c).values() for b in range(lo, hi + 1)}
    stray = set(new) - old - unnamed
    if stray:
        sys.exit("error: bits %s are neither modifier bits nor unnamed bits of %s" % (sorted(stray), c["class"]))
    for b in sorted(set(new) & unnamed):
        F.carve(c, b)
    for lo, hi in F.merged_ranges(old - set(new)):
        c["operands"].append({"name": "u%d_%d" % (lo, hi), "type": "Immediate", "optype": "r", "imm": True,
                              "bits": [[lo, hi]]})
    replaced = {k.get("type") for k in opc.get("constraints", [])}
    opc["constraints"] = [dict({"name": f["name"], "type": f["enum"]}, **({"bits": f["bits"]} if f["bits"] else {}))
                          for f in fields]
    return replaced


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[2:]))
    ap.add_argument("cls")
    ap.add_argument("fields", nargs="+")
    ap.add_argument("--words", required=True, help="a differential draw (differential.py draw)")
    ap.add_argument("--apply", action="store_true")
    ap.add_argument("--desc", default=os.path.join(REPO, "isa", "sass", "sm_90"))
    ap.add_argument("--nvdisasm")
    a = ap.parse_args()
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    fields = [parse_field(t) for t in a.fields]
    enums_path = os.path.join(a.desc, "enums.json")
    with open(enums_path) as f:
        enums = json.load(f)
    cdir = os.path.join(a.desc, "classes")
    for fn in sorted(os.listdir(cdir)):
        path = os.path.join(cdir, fn)
        with open(path) as f:
            text = f.read()
        classes = json.loads(text)
        c = next((x for x in classes if x["class"] == a.cls), None)
        if c is not None:
            break
    else:
        sys.exit("error: no class %s" % a.cls)
    if fn not in D.TOOL_FILES or text != D.dump_classes(classes):
        sys.exit("error: %s is in %s, laid out by hand" % (a.cls, fn))
    for f in fields:
        if f["enum"] and f["enum"] not in enums:
            sys.exit("error: no enumeration %s" % f["enum"])
    unknown = [f for f in fields if not f["enum"]]
    at = [fields.index(f) for f in unknown]
    if at and at != list(range(at[0], at[0] + len(at))):
        sys.exit("error: the fields read from the reference are printed next to each other")
    words = class_words(c, DF.read_words(a.words), c.get("constants", []))
    if not words:
        sys.exit("error: the draw holds no word of %s" % a.cls)
    if unknown:
        table = read_labels(nvdisasm, enums, fields, unknown, words[:BASES])
        if table is None:
            sys.exit("error: the labels of %s depend on bits outside them" % ", ".join(f["name"] for f in unknown))
        tables = split_labels(unknown, table)
        if tables is None:
            sys.exit("error: the labels of %s are not theirs apart: make them one field"
                     % ", ".join(f["name"] for f in unknown))
        for f, t in zip(unknown, tables):
            f["enum"] = enum_name(enums, t, D.opcode_of(c), f["bits"])
    draw = {w: text for k, _, w, _, text in DF.read_words(a.words) if w in set(words)}
    agree = 0
    for w in words:
        mods = ".".join(t for f in fields for t in pieces(label_of(enums, f, w)))
        agree += mods == ".".join(L.split_text(draw[w])[2])
    print("%s: %s; modifiers of %d of %d draw words as the reference prints them"
          % (a.cls, ", ".join("%s %s %s" % (f["name"], f["bits"], f["enum"]) for f in fields), agree, len(words)))
    if a.apply:
        replaced = relayout(c, fields, enums)
        with open(path, "w") as f:
            f.write(D.dump_classes(classes))
        D.write_enums(enums_path, enums, cdir, replaced - {f["enum"] for f in fields})
    return 0


if __name__ == "__main__":
    sys.exit(main())
