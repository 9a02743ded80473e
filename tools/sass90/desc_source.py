"""Reading of the readable sm_90 description source (isa/sass/<arch>/): arch.json, common.json
(shared fragments and field tables), enums.json, sreg_map.json and classes/*.json.

Usage: imported by check_desc.py; not run directly.

A class names its fragments in "uses"; expanding them appends the fragment's operands, modifiers
and constants after the class's own. Every leaf (operand, sub-operand, constraint, modifier) that
has "bits" owns an encoding field of that name; "scale" makes it a scaled field (sign-extended when
"signed"), "combined" puts it into a field-table lookup. A kept field (type "/kept") may carry a
"default", the value an instruction built by name holds there.
"""

import json
import os

SUBLISTS = ("mem", "a_src_attr", "c_first", "c_second", "cx_first", "cx_second", "tma_desc", "rf",
            "desc_first", "desc_second", "gmma", "ttu_addr", "tmem", "umma")


# The class files that the fitting tools write (fit_fields.py, fit_syntax.py --apply); the others
# are refined by hand, and the tools print their proposals for them.
TOOL_FILES = ("probed.json", "zy_forms.json", "zz_drafts.json")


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
           "special_registers": rd("sreg_map.json"), "classes": []}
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


def dump_classes(classes):
    """The layout of the class files that the tools write: one key of a class per line, and one
    operand or constant per line, so that a change to a class shows as a change to its lines."""
    out = []
    for c in classes:
        lines = []
        for k, v in c.items():
            if k in ("operands", "constants", "modifiers") and v:
                lines.append("    %s: [\n%s\n    ]" % (json.dumps(k), ",\n".join("      " + json.dumps(x) for x in v)))
            else:
                lines.append("    %s: %s" % (json.dumps(k), json.dumps(v)))
        out.append("  {\n" + ",\n".join(lines) + "\n  }")
    return "[\n" + ",\n".join(out) + "\n]\n"


def dump_enums(enums):
    return "{\n" + ",\n".join("  %s: %s" % (json.dumps(k), json.dumps(v)) for k, v in enums.items()) + "\n}\n"


def write_enums(enums_path, enums, cdir, replaced):
    """Writes the enumerations, less those of `replaced` that no class file of cdir names any more
    (a field split or read again leaves its old enumeration behind)."""
    used = set()
    for fn in os.listdir(cdir):
        if fn.endswith(".json"):
            with open(os.path.join(cdir, fn)) as f:
                for c in json.load(f):
                    used.update(node.get("type", "").split("(")[0] for _, node, _ in leaves(c))
                    used.update(node["names"] for _, node, _ in leaves(c) if "names" in node)
    for name in replaced - used:
        enums.pop(name, None)
    with open(enums_path, "w") as f:
        f.write(dump_enums(enums))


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


def is_kept(node):
    """A field of bits that the reference ignores for its class: nothing prints it, a decoded word
    writes it back as it was. Its "default" is what an instruction built by name holds there; the
    library writes the default where an instruction has no object for the field."""
    return node.get("type") == "/kept"


def bits_of_ranges(ranges):
    out = []
    for lo, hi in ranges:
        lo, hi = min(lo, hi), max(lo, hi)
        out.extend(range(lo, hi + 1))
    return out


def opcode_of(c):
    return int(c["opcode"], 16)


# ---------------------------------------------------------------------------------------------
# A model of the library's field reading and writing, for checks without the library: ranges in
# descending order for every field but a combined one, scaled fields shifted and, with several
# ranges, byte-rotated by one place (architectures 90 and later), signed ones sign-extended.

def _sorted_ranges(ranges, descending=True):
    return sorted(((min(a, b), max(a, b)) for a, b in ranges), reverse=descending)


def extract(word, ranges, descending=True):
    v = 0
    shift = 0
    for lo, hi in _sorted_ranges(ranges, descending):
        v |= ((word >> lo) & ((1 << (hi - lo + 1)) - 1)) << shift
        shift += hi - lo + 1
    return v, shift


def insert(word, ranges, value, descending=True):
    shift = 0
    for lo, hi in _sorted_ranges(ranges, descending):
        width = hi - lo + 1
        mask = ((1 << width) - 1) << lo
        word = (word & ~mask) | (((value >> shift) & ((1 << width) - 1)) << lo)
        shift += width
    return word


def _nbytes(width):
    return (width + 7) // 8


def read_leaf(word, node):
    v, width = extract(word, node["bits"])
    scale = node.get("scale")
    if scale is None:
        return v
    n = _nbytes(width)
    if len(node["bits"]) > 1:
        b = v.to_bytes(n, "little")
        v = int.from_bytes(b[-1:] + b[:-1], "little")
    v <<= max(scale.bit_length() - 1, 0)
    if node.get("imm") and node.get("signed"):
        bl = node.get("bitlen", 0)
        if 0 < bl < 64:
            v &= (1 << bl) - 1
            if v >> (bl - 1):
                v -= 1 << bl
    return v


def write_leaf(word, node, value):
    scale = node.get("scale")
    if scale is None:
        return insert(word, node["bits"], value & ((1 << 64) - 1))
    v = value >> max(scale.bit_length() - 1, 0)
    width = sum(max(a, b) - min(a, b) + 1 for a, b in node["bits"])
    n = _nbytes(width)
    b = (v & ((1 << (8 * n)) - 1)).to_bytes(n, "little")
    if len(node["bits"]) > 1:
        b = b[1:] + b[:1]
    return insert(word, node["bits"], int.from_bytes(b, "little"))


class Codec:
    """Decode and encode one class's words into {path: value} with the description's tables."""

    def __init__(self, src, cls):
        self.cls = cls
        self.tables = src["common"].get("tables", {})
        self.leaves = [(p, n, r) for p, n, r in leaves(cls) if "bits" in n]

    def shell_word(self):
        """The word an instruction built by name starts from: the constants, and the kept
        fields at their "default" (bits the reference ignores, set as compiled code sets them)."""
        w = 0
        for _, node, _ in self.leaves:
            if is_kept(node) and node.get("default"):
                w = insert(w, node["bits"], node["default"])
        for k in self.cls.get("constants", []):
            w = insert(w, k["bits"], k["value"])
        return w

    def decode(self, word):
        vals = {}
        groups = {}
        for path, node, _ in self.leaves:
            comb = node.get("combined")
            if comb:
                groups.setdefault((comb.get("entry", 0), comb["table"]), []).append((comb["param"], path, node))
            else:
                vals[path] = read_leaf(word, node)
        for (_, tname), members in sorted(groups.items()):
            members.sort()
            combined, _ = extract(word, members[0][2]["bits"], descending=False)
            for keys, val in self.tables[tname]["mappings"]:
                if val == combined:
                    for (param, path, _) in members:
                        vals[path] = keys[param]
                    break
            else:
                raise ValueError("combined value %d not in table %s" % (combined, tname))
        return vals

    def encode(self, vals):
        key = int(self.cls["opcode"], 16)
        w = (key & 0xFFF) | (((key >> 12) & 1) << 91)
        groups = {}
        for path, node, _ in self.leaves:
            comb = node.get("combined")
            if comb:
                groups.setdefault((comb.get("entry", 0), comb["table"]), []).append((comb["param"], path, node))
            elif path in vals:
                w = write_leaf(w, node, vals[path])
            elif is_kept(node) and "default" in node:
                w = write_leaf(w, node, node["default"])
        for (_, tname), members in sorted(groups.items()):
            members.sort()
            tup = [vals[p] & 0xFF for _, p, _ in members]
            for keys, val in self.tables[tname]["mappings"]:
                if [k & 0xFF for k in keys] == tup:
                    w = insert(w, members[0][2]["bits"], val, descending=False)
                    break
            else:
                raise ValueError("tuple %s not in table %s" % (tup, tname))
        for k in self.cls.get("constants", []):
            w = insert(w, k["bits"], k["value"])
        return w
