#!/usr/bin/env python3
"""Usage: adopt.py DESC_DIR AUTHORED.json CLASS_FILE [--inventory INVENTORY.json] [--keep]

Moves classes written by author.py into the description source: appends them to
DESC_DIR/classes/CLASS_FILE (replacing classes of the same name or opcode key), enters their enumerations into
enums.json (named for what they select: name_enums.py), and drops the drafts of their opcode keys from
classes/zz_drafts.json. With --keep, the
classes of the same keys stay and the new ones are tried after them: a further form of a key,
authored from the words that its classes refuse. With
--inventory, a class name gets the modifiers that every word of its key carries as qualifiers
(IMAD.WIDE -> imad_wide__...), the description's naming scheme.
"""
import argparse
import collections
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desc_source as D  # noqa: E402
import name_enums as N  # noqa: E402
import sass90lib as L  # noqa: E402


def dump_list(path, items):
    with open(path, "w") as f:
        f.write(D.dump_classes(items))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("desc_dir")
    ap.add_argument("authored")
    ap.add_argument("class_file")
    ap.add_argument("--inventory")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    with open(a.authored) as f:
        new = json.load(f)
    quals = {}
    if a.inventory:
        with open(a.inventory) as f:
            inv = json.load(f)
        per_key = collections.defaultdict(list)
        for r in inv["words"]:
            if r["text"]:
                per_key[r["key"]].append(set(L.split_text(r["text"])[2]))
        for k, sets in per_key.items():
            common = set.intersection(*sets)
            first = next(r["text"] for r in inv["words"] if r["key"] == k and r["text"])
            order = L.split_text(first)[2]
            quals[k] = [m.lower() for m in order if m in common]
    enums_path = os.path.join(a.desc_dir, "enums.json")
    with open(enums_path) as f:
        enums = json.load(f)
    path = os.path.join(a.desc_dir, "classes", a.class_file)
    existing = []
    if os.path.exists(path):
        with open(path) as f:
            existing = json.load(f)
    keys = set()
    for c in new:
        for name, labels in c.pop("_enums", {}).items():
            enums[name] = labels
        k = int(c["opcode"], 16)
        keys.add(k)
        q = quals.get(k, [])
        if q and "__" in c["class"]:
            head, _, tail = c["class"].partition("__")
            if not head.endswith("_" + "_".join(q)):
                c["class"] = head + "_" + "_".join(q) + "__" + tail
        elif q and c["class"].endswith("_") and "__" not in c["class"]:
            c["class"] = c["class"][:-1] + "_" + "_".join(q) + "_"
    # A name that a class of another key already holds (in any class file) gets the key as suffix,
    # as author.py names its own clashes, so that adopting never replaces a class of another key.
    held = {}
    for fn in os.listdir(os.path.join(a.desc_dir, "classes")):
        if fn.endswith(".json"):
            with open(os.path.join(a.desc_dir, "classes", fn)) as f:
                for c in json.load(f):
                    held[c["class"]] = int(c["opcode"], 16)
    for c in new:
        k = int(c["opcode"], 16)
        if held.get(c["class"], k) != k:
            c["class"] += "_%04x" % k
        if a.keep and c["class"] in held:
            n = 2
            while "%s_form%d" % (c["class"], n) in held:
                n += 1
            c["class"] = "%s_form%d" % (c["class"], n)
        held[c["class"]] = k
    names = {c["class"] for c in new}
    existing = [c for c in existing if c["class"] not in names and (a.keep or int(c["opcode"], 16) not in keys)] + new
    dump_list(path, existing)
    with open(enums_path, "w") as f:
        f.write(D.dump_enums(enums))
    dpath = os.path.join(a.desc_dir, "classes", "zz_drafts.json")
    if os.path.exists(dpath) and not a.keep:
        with open(dpath) as f:
            drafts = json.load(f)
        dump_list(dpath, [c for c in drafts if int(c["opcode"], 16) not in keys])
    N.name_enumerations(a.desc_dir)
    print("%d classes adopted into %s" % (len(new), path))


if __name__ == "__main__":
    main()
