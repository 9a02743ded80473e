#!/usr/bin/env python3
"""Usage: name_enums.py DESC_DIR

Names the enumerations that author.py writes by the slot they came from ("E<key>_<lo>_<hi>",
"E<key>_<field>") for what they select instead: the modifier labels they print, in value order
("E0216_72_74" {F4E, B4E, RC8, ECL, ...} becomes "F4E_B4E_RC8_ECL"), with the field's name first
where author.py gave one ("E0305_rnd" becomes "RND_RN_RM_RP"); one that prints no label is named by
that and its count of values ("NO_TEXT_4", "INVALID_8"). Enumerations with the same labels
become one; two different ones that would share a name get "_V2", "_V3", ... Class files keep their
layout: only the quoted names change. adopt.py runs this after entering new classes.
"""
import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desc_source as D  # noqa: E402

SLOT_NAME = re.compile(r"^E[0-9a-f]{4}_(?:\d+_\d+|([a-z][a-z0-9_]*))$")
NOISE = re.compile(r"^(INVALID\d*|\?\?\?\d*)$")
MAX_WORDS = 4


def chosen_name(field, labels):
    words = []
    for value in sorted(labels, key=int):
        for word in labels[value].split("."):
            if NOISE.match(word.upper()):
                continue
            word = re.sub(r"[^A-Za-z0-9]+", "", word).upper()
            if word and word not in words and word != (field or "").upper():
                words.append(word)
    if not words and not field:
        # A field whose values print nothing readable is named by that and by its count of values:
        # "NO_TEXT_4" prints nothing for any of its 4 values, "INVALID_8" prints only the
        # reference's placeholders for values it does not know.
        printed = any(labels[v] for v in labels)
        words = ["INVALID" if printed else "NO_TEXT", str(len(labels))]
    name = "_".join(([field.upper()] if field else []) + words[:MAX_WORDS])
    return "N_" + name if name[0].isdigit() else name


def renames(enums):
    """{old name: new name} for every slot-named enumeration."""
    taken = {name: tuple(sorted(v.items())) for name, v in enums.items() if not SLOT_NAME.match(name)}
    by_content = {content: name for name, content in taken.items()}
    out = {}
    for name, labels in enums.items():
        m = SLOT_NAME.match(name)
        if not m:
            continue
        content = tuple(sorted(labels.items()))
        if content in by_content:
            out[name] = by_content[content]
            continue
        base = chosen_name(m.group(1), labels)
        new, n = base, 1
        while new in taken:
            n += 1
            new = "%s_V%d" % (base, n)
        taken[new] = content
        by_content[content] = new
        out[name] = new
    return out


def name_enumerations(desc_dir):
    enums_path = os.path.join(desc_dir, "enums.json")
    with open(enums_path) as f:
        enums = json.load(f)
    mapping = renames(enums)
    if not mapping:
        return 0
    cdir = os.path.join(desc_dir, "classes")
    quoted = re.compile(r'"(E[0-9a-f]{4}_[A-Za-z0-9_]+)"')
    for n in sorted(os.listdir(cdir)):
        if not n.endswith(".json"):
            continue
        path = os.path.join(cdir, n)
        with open(path) as f:
            text = f.read()
        new = quoted.sub(lambda m: '"%s"' % mapping.get(m.group(1), m.group(1)), text)
        if new != text:
            with open(path, "w") as f:
                f.write(new)
    named = {}
    for name, labels in enums.items():
        named.setdefault(mapping.get(name, name), labels)
    with open(enums_path, "w") as f:
        f.write(D.dump_enums(named))
    return len(mapping)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("desc_dir")
    a = ap.parse_args()
    print("%d enumerations named for what they select" % name_enumerations(a.desc_dir))


if __name__ == "__main__":
    main()
