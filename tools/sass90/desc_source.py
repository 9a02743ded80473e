"""Reading of the readable sm_90 description source (isa/sass/<arch>/): arch.json, common.json
(shared fragments and field tables), enums.json, special_registers.json and classes/*.json.

Usage: imported by check_desc.py; not run directly.

A class names its fragments in "uses"; expanding them appends the fragment's operands, modifiers
and constants after the class's own. Every leaf (operand, sub-operand, constraint, modifier) that
has "bits" owns an encoding field of that name; "scale" makes it a scaled field (sign-extended when
"signed"), "combined" puts it into a field-table lookup.
"""

import json
import os

SUBLISTS = ("mem", "a_src_attr", "c_first", "c_second", "cx_first", "cx_second", "tma_desc", "rf",
            "desc_first", "desc_second", "gmma", "ttu_addr", "tmem", "umma")


class SourceError(Exception):
    pass


def load(root):
    def rd(name):
        path = os.path.join(root, name)
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError) as e:
            raise SourceError("%s: %s" % (path, e))

    src = {"arch": rd("arch.json"), "common": rd("common.json"), "enums": rd("enums.json"),
           "special_registers": rd("special_registers.json"), "classes": []}
    cdir = os.path.join(root, "classes")
    for n in sorted(os.listdir(cdir)):
        if n.endswith(".json"):
            for c in rd(os.path.join("classes", n)):
                c["_file"] = n
                src["classes"].append(c)
    frags = src["common"].get("fragments", {})
    for c in src["classes"]:
        for u in c.get("uses", []):
            if u not in frags:
                raise SourceError("class %s uses unknown fragment %s" % (c.get("class"), u))
            f = frags[u]
            c.setdefault("operands", []).extend(json.loads(json.dumps(f.get("operands", []))))
            c.setdefault("modifiers", []).extend(json.loads(json.dumps(f.get("modifiers", []))))
            c.setdefault("constants", []).extend(json.loads(json.dumps(f.get("constants", []))))
    return src


def leaves(c):
    """(path, node, role) of every named node of a class that can own a field, in a fixed order."""
    out = []

    def walk(node, path, role):
        out.append((path, node, role))
        for k in node.get("constraints", []):
            out.append((path + "/" + k["name"], k, "constraint"))
        for lst in SUBLISTS:
            for sub in node.get(lst, []):
                walk(sub, path + "/" + lst + "/" + sub["name"], "suboperand")

    for op in c.get("operands", []):
        walk(op, op["name"], "operand")
    for m in c.get("modifiers", []):
        out.append((m["name"], m, "modifier"))
    return out


def bits_of_ranges(ranges):
    out = []
    for lo, hi in ranges:
        lo, hi = min(lo, hi), max(lo, hi)
        out.extend(range(lo, hi + 1))
    return out


def opcode_of(c):
    return int(c["opcode"], 16)
