#!/usr/bin/env python3
"""Usage: fit_fields.py [CUBIN_OR_DIR ...] [--words DRAW.txt ...] [--class NAME ...] [--apply] [compare.py's options]

Gives the fields that the authoring could not name ("u<lo>_<hi>": bits the reference reads either
way) what the reference's texts of a class's words show them to be, and builds the compound operands
that it prints from separate fields:

  - flags: a "-", "~", "!" or "|..|" that the reference prints on an operand in some words and not in
    others is the one bit of an unnamed field that is set in exactly those words; it becomes the
    operand's "@negate", "@invert", "@not" or "@absolute" flag;
  - operand qualifiers (.H1_H1, .B3, .SIGN): the narrowest run of unnamed bits whose value gives the
    qualifier in every word becomes a constraint of the operand with its enumeration (named for the
    slot, "E<key>_<lo>_<hi>", then for what it selects by name_enums.py); a qualifier that every word
    prints becomes a fixed one ("FIXED_<LABEL>");
  - compound operands: "c[..][..]", "cx[..][..]", "a[..]", "desc[..][..]" and "[..]" that the reference
    prints where no operand of the class gives it are made of the class's operands whose texts give
    its parts in every word (an address scaled by 4, signed where only that agrees); the flags of a
    register that moves into one become the compound's;
  - constant and attribute addresses that the reference prints signed read as signed;
  - a floating-point immediate (F32, F16, BF16, the high word of an F64) or a register that the
    reference prints where no operand gives it: the one run of bits of unnamed fields and of
    operands that no position prints whose value gives the text in every word.

With --join-modifiers, the modifier fields of a class that no order fits (labels the probe read
wrongly, one modifier printed from the bits of two fields) are read again from the reference: first
each run of fields a few bits apart as one field (every value of its bits set in a word of the
class; ATOM's operation over bits 87-90), kept where it explains more words; else all of them as
one field, its labels read for every value of those bits set in a few of the class's words (at most
10 bits, and only where the label depends on those bits alone).

Bits that no text depends on stay unnamed fields: the syntax that fit_syntax.py proposes leaves them
out. Every change keeps the bits owned as they were, so words re-encode bit for bit. Prints a line
per class that changes; --apply writes the tool-laid-out class files (zz_drafts.json only with
--drafts) and enums.json. Run fit_syntax.py after it, on words decoded with the new description.
"""
import collections
import copy
import itertools
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare as C  # noqa: E402
import desc_source as D  # noqa: E402
import fit_syntax as FS  # noqa: E402
import sass90lib as L  # noqa: E402

UNNAMED = re.compile(r"^u(\d+)_(\d+)$")
LABEL = re.compile(r"^(?!0x)(?!-0x)(?!U?R\d|URZ$|RZ$|U?P\d|U?PT$|SB\d|B\d)[A-Za-z0-9_?]*[A-Za-z_?][A-Za-z0-9_?]*"
                   r"(\.[A-Za-z0-9_?]+)*$")
# The register types a number field may print as.
RETYPES = ("UniformRegister", "Register")
PLAIN_CORE = re.compile(r"^(U?R\d+|URZ|RZ|U?P\d|U?PT|[a-z]*\[.*\])$")
QUALIFIED = re.compile(r"^(U?R\d+|URZ|RZ|U?P\d|U?PT|[a-z]*\[.*\])((?:\.[A-Za-z0-9_?]+)+)$")
COMPOUND = re.compile(r"^(c|cx|a|desc|)\[([^\]]*)\](?: ?\[([^\]]*)\])?$")
# Printed prefix -> (type, lists of its brackets).
COMPOUND_TYPES = {"c": ("C", ("c_first", "c_second")), "cx": ("CX", ("cx_first", "cx_second")),
                  "a": ("A", ("a_src_attr",)), "desc": ("DESC", ("desc_first", "desc_second")),
                  "": ("mem", ("mem",))}
FLAG_SIGNS = (("-", "negate"), ("~", "invert"), ("!", "not"))
# The widest run of modifier bits read again as one field (values read by the reference).
RELABEL_WIDTH = 10
# Fields this few bits apart join a run: a modifier printed as one may sit in bits around another
# field's (IDP's "2A.LO.U16" of bits 73 and 76-77).
RELABEL_GAP = 2


def parse_token(tok):
    """(flags, core, qualifiers) of a reference operand: "-|R3|.H1_H1" -> ({negate, absolute},
    "R3", ["H1_H1"]). Texts that are no register, predicate or bracket form keep their whole text
    as the core (a negative immediate is no negated operand)."""
    flags = set()
    t = tok
    while t[:1] in ("-", "~", "!") and len(t) > 1 and t[1] != "0":
        flags.add(dict(FLAG_SIGNS)[t[0]])
        t = t[1:]
    if t.startswith("|"):
        j = t.rfind("|")
        if j > 0:
            flags.add("absolute")
            t = t[1:j] + t[j + 1:]
    t = t.replace("] [", "][")
    m = QUALIFIED.match(t)
    if m:
        return flags, m.group(1), m.group(2)[1:].split(".")
    if PLAIN_CORE.match(t):
        return flags, t, []
    return set(), tok, []


def lo_hi_in(d, lo, hi):
    """Whether each range of a field lies within lo-hi."""
    return [lo <= min(a, b) and max(a, b) <= hi for a, b in d.get("bits", [])]


# The bracket lists whose parts the reference may print in another order than the fields'.
ORDERED_LISTS = ("mem", "a_src_attr", "c_second", "cx_second", "desc_second")


def compound_variants(d):
    """None, "signed", and ("order", (list, permutation), signed) for every other order of the
    parts of a list of several parts."""
    out = [None, "signed"]
    for lst in ORDERED_LISTS:
        n = len(d.get(lst, []))
        if 1 < n <= 4:
            for perm in itertools.permutations(range(n)):
                if list(perm) != list(range(n)):
                    out += [("order", (lst, perm), False), ("order", (lst, perm), True)]
    return out


def reordered(d, order):
    lst, perm = order
    d = dict(d)
    d[lst] = [d[lst][i] for i in perm]
    return d


def unnamed_fields(c):
    """{name: (lo, hi)} of the unnamed single-range fields of a class."""
    out = {}
    for o in c.get("operands", []):
        m = UNNAMED.match(o["name"])
        if m and len(o.get("bits", [])) == 1:
            out[o["name"]] = (int(m.group(1)), int(m.group(2)))
    return out


def width(d):
    return sum(abs(b - a) + 1 for a, b in d.get("bits", []))


def bit(word, b):
    return (word >> b) & 1


def sign_width(sd):
    """Width of a scaled immediate's value: its bits and the scale's shift."""
    return sum(abs(b - a) + 1 for a, b in sd.get("bits", [])) + max(sd.get("scale", 1).bit_length() - 1, 0)


class Row:
    """One word of a class: its decoded operands and the reference's parsed operands."""

    def __init__(self, r, c, word, ins, ref):
        self.word = word
        self.pc = ins.get("pc", 0)
        r.start(ins)
        self.show_reuse = r.show_reuse
        self.ops = {}
        for o in ins.get("list_operands", []):
            self.ops.setdefault(o["name"], C.Node(o))
        _, _, self.mods, toks = L.split_text(ref)
        self.toks = [parse_token(t) for t in toks]


class Fitter:
    def __init__(self, r, c, rows, reference=None):
        """reference: words -> the reference's texts (None for a word it refuses), for reading
        modifier fields again; without it they keep their labels."""
        self.r = r
        self.c = c
        self.rows = rows
        self.reference = reference
        self.defs = {o["name"]: o for o in c.get("operands", [])}
        self.key = D.opcode_of(c)
        self.unnamed = unnamed_fields(c)
        self.changes = []  # human-readable lines
        self.edits = []  # ("flag", operand, flag, bit) | ("qual", operand, lo, hi, {v: label}) | ("fixed", operand, label)
        #                  | ("compound", name, type, {list: [(sub name, variant)]}) | ("signed", operand)

    # --- texts of the class's own operands
    def names(self):
        return [n for n, d in self.defs.items()
                if d.get("type") not in ("opcode", "Flag") and n not in C.GUARDS and not UNNAMED.match(n)]

    def core(self, name, row, variant=None):
        d = self.defs[name]
        node = row.ops.get(name)
        self.r.show_reuse = row.show_reuse
        if d.get("type") in C.LISTS:
            if isinstance(variant, tuple):
                d = reordered(d, variant[1])
            if variant == "signed" or isinstance(variant, tuple) and variant[2]:
                d = self.signed_compound(d)
                node = self.signed_node(d, node)
            return self.r.compound(d, node, row.pc).replace("] [", "][")
        if d.get("type") == "PR":
            return "PR"
        if isinstance(variant, str) and variant.startswith("retype:"):
            d = dict(d, type=variant.partition(":")[2])
        return self.r.value_text(d, node, row.pc)

    def signed_subs(self, d):
        lists = C.LISTS[d["type"]]
        if d["type"] in ("C", "CX", "DESC"):
            lists = lists[1:]
        return [sd for lst in lists for sd in d.get(lst, [])
                if sd.get("type") == "Immediate" and not sd.get("signed") and 0 < sign_width(sd) < 64]

    def signed_compound(self, d):
        d = copy.deepcopy(d)
        for sd in self.signed_subs(d):
            sd.update(signed=True, bitlen=sign_width(sd), scale=sd.get("scale", 1), imm=True)
        return d

    def signed_node(self, d, node):
        if node is None:
            return None
        node = copy.deepcopy(node)
        for sd in self.signed_subs(self.defs.get(d.get("name"), d)):
            sn = node.subs.get(sd["name"])
            w = sign_width(sd)
            if sn is not None and sn.value is not None and sn.value >> (w - 1):
                sn.value -= 1 << w
        return node

    # --- positions
    def full_rows(self):
        longest = max(len(r.toks) for r in self.rows)
        return [r for r in self.rows if len(r.toks) == longest], longest

    def assign(self):
        """{position: (name, variant)} of the positions that one operand gives (by core text),
        and the compounds built for the others."""
        full, longest = self.full_rows()
        used = set()
        out = {}
        for p in range(longest):
            for n in self.names():
                if n in used:
                    continue
                variants = compound_variants(self.defs[n]) if self.defs[n].get("type") in C.LISTS else [None]
                if self.defs[n].get("type") == "Immediate" and 0 < width(self.defs[n]) <= 8:
                    # A register number the authoring read as a number (the bindless
                    # texture's and surface's UR of keys with bit 91 set).
                    variants = variants + ["retype:" + t for t in RETYPES]
                for v in variants:
                    if sum(self.core(n, row, v) != row.toks[p][1] for row in full) <= FS.stray_limit(len(full)):
                        out[p] = (n, v)
                        break
                if p in out:
                    used.add(n)
                    break
        for p in range(longest):
            if p not in out:
                got = self.compose(p, full, used)
                if got:
                    out[p] = got
                    used.update(got[2])
        for p in range(longest):
            if p not in out:
                got = self.float_operand(p, full, used, out) or self.register_operand(p, full, used, out)
                if got:
                    out[p] = got
                    used.update(got[2])
        return out

    # --- registers the authoring never named
    REGISTER_FORMS = ((re.compile(r"^(R\d+|RZ)$"), "Register", 8, "R", 255, "RZ"),
                      (re.compile(r"^(UR\d+|URZ)$"), "UniformRegister", 6, "UR", 63, "URZ"))

    def register_operand(self, p, full, used, assigned):
        """A register that the reference prints where no operand gives it (a source the probe saw
        no change of, or read over too many bits): the one run of 8 bits (6 for a uniform register)
        of unnamed fields and of operands that no position prints whose value names it in every
        word. (name, "register", members, (lo, hi, type)) or None; members' bits outside the run
        become unnamed."""
        cores = [row.toks[p][1] for row in full]
        if any(row.toks[p][0] or row.toks[p][2] for row in full):
            return None
        form = next((f for f in self.REGISTER_FORMS if all(f[0].match(t) for t in cores)), None)
        if form is None:
            return None
        _, rtype, width, prefix, zero, zname = form
        claimed = {b for a in assigned.values() if a[1] in ("float", "register") for b in range(a[3][0], a[3][1] + 1)}
        printed = {a[0] for a in assigned.values()}
        owner = {}
        for lo, hi in self.unnamed.values():
            owner.update({b: None for b in range(lo, hi + 1) if b not in claimed})
        for n, d in self.defs.items():
            if n in used or n in printed or UNNAMED.match(n) or "@" in n or d.get("type") not in C.REGISTERS:
                continue
            if len(d.get("bits", [])) == 1 and not d.get("constraints"):
                owner.update({b: n for b in D.bits_of_ranges(d["bits"]) if b not in claimed})
        found = []
        for lo in sorted(owner):
            if not all(b in owner for b in range(lo, lo + width)):
                continue
            texts = [zname if v == zero else "%s%d" % (prefix, v)
                     for v in (((row.word >> lo) & ((1 << width) - 1)) for row in full)]
            if texts == cores:
                found.append(lo)
        if len(found) != 1:
            return None
        lo = found[0]
        members = sorted({owner[b] for b in range(lo, lo + width)} - {None})
        if any("%s@%s" % (m, f) in self.defs for m in members for f in ("negate", "invert", "absolute", "not")):
            return None
        name = members[0] if len(members) == 1 else next(
            n for n in ("Ra", "Rb", "Rc", "Re", "Rf") if n not in self.defs)
        if rtype == "UniformRegister" and len(members) != 1:
            name = next(n for n in ("URa", "URb", "URc", "URe") if n not in self.defs)
        return (name, "register", members, (lo, lo + width - 1, rtype))

    # --- floating-point immediates over bits of several fields
    FLOAT_FORMS = ((32, "ImmediateF32", 32), (16, "ImmediateF16", 16), (16, "ImmediateBF16", "BF16"),
                   (32, "ImmediateF64", 64))

    def float_operand(self, p, full, used, assigned):
        """A floating-point immediate that the reference prints where no operand gives it, over a
        run of bits of unnamed fields and of immediates (with their flags) that no other position
        prints: the one run of 32 or 16 bits whose value, read as the type, gives the text in every
        word. (name, "float", members, (lo, hi, type)) or None."""
        texts = [row.toks[p][1] for row in full]
        if any(not re.match(r"^[-+]?(\d|INF|QNAN)", t) or t.startswith("0x") or t.startswith("-0x") for t in texts):
            return None
        owner = {}
        claimed = {b for a in assigned.values() if a[1] == "float" for b in range(a[3][0], a[3][1] + 1)}
        for lo, hi in self.unnamed.values():
            owner.update({b: None for b in range(lo, hi + 1) if b not in claimed})
        for n, d in self.defs.items():
            base = n.partition("@")[0]
            if base in used or UNNAMED.match(n) or d.get("type") not in ("Immediate", "Flag"):
                continue
            if d.get("type") == "Flag" and self.defs.get(base, {}).get("type") != "Immediate":
                continue
            for b in D.bits_of_ranges(d.get("bits", [])):
                owner[b] = n
        found = []
        for width, ftype, render in self.FLOAT_FORMS:
            for lo in sorted(owner):
                bits = range(lo, lo + width)
                if not all(b in owner for b in bits):
                    continue
                members = {owner[b] for b in bits} - {None}
                if any(not set(D.bits_of_ranges(self.defs[n]["bits"])) <= set(bits) for n in members):
                    continue
                if all(C.render_float((row.word >> lo) & ((1 << width) - 1), render) == t
                       for row, t in zip(full, texts)):
                    found.append((lo, lo + width - 1, ftype, members))
            if found:
                break
        if len(found) != 1:
            return None
        lo, hi, ftype, members = found[0]
        bases = sorted({n.partition("@")[0] for n in members})
        name = next((n for n in bases if n in ("Sa", "Sb", "Sc")), None) or next(
            n for n in ("Sb", "Sc", "Sa", "Sm", "Sm2", "Sm3") if n not in self.defs or n in members)
        return (name, "float", sorted(members), (lo, hi, ftype))

    # --- compounds from separate operands
    def part_texts(self, name, row):
        """{variant: text} of an operand as a part inside brackets."""
        d = self.defs[name]
        t = d.get("type")
        node = row.ops.get(name)
        if t in C.REGISTERS:
            return {None: self.r.value_text(d, node, row.pc)}
        if t != "Immediate" or node is None or node.value is None or d.get("signed") or "scale" in d:
            return {}
        w = sum(abs(b - a) + 1 for a, b in d.get("bits", []))
        out = {}
        for scale in (1, 4):
            v = node.value * scale
            ww = w + (2 if scale == 4 else 0)
            out[(scale, False)] = "0x%x" % v
            if v >> (ww - 1):
                out[(scale, True)] = "-0x%x" % ((1 << ww) - v)
        return out

    def compose(self, p, full, used):
        m = [COMPOUND.match(row.toks[p][1]) for row in full]
        if not all(m) or len({x.group(1) for x in m}) != 1:
            return None
        prefix = m[0].group(1)
        ctype, lists = COMPOUND_TYPES[prefix]
        ngroups = len(lists)
        if sum(1 for g in m[0].groups()[1:] if g is not None) != ngroups:
            return None
        # The row printing the most parts shows every member.
        best = max(range(len(full)), key=lambda i: sum(len(g.split("+")) for g in m[i].groups()[1:] if g))
        row = full[best]
        groups = [g.replace("+-", "+~").split("+") for g in m[best].groups()[1:1 + ngroups]]
        free = [n for n in self.names() if n not in used and self.defs[n].get("type") in tuple(C.REGISTERS) + ("Immediate",)]
        texts = {n: self.part_texts(n, row) for n in free}
        choices = []
        for g in groups:
            for part in g:
                part = part.replace("~", "-")
                cands = [(n, v) for n in free for v, t in texts[n].items() if t == part]
                if not cands:
                    return None
                choices.append(cands)
        shape = [len(g) for g in groups]
        for combo in itertools.islice(itertools.product(*choices), 2000):
            names = [n for n, _ in combo]
            if len(set(names)) != len(names):
                continue
            d = self.compound_def(ctype, lists, shape, combo)
            if all(self.render_composed(d, r).replace("] [", "][") == r.toks[p][1] for r in full):
                return (d["name"], "compound", names, d)
        return None

    def compound_def(self, ctype, lists, shape, combo):
        members = [n for n, _ in combo]
        name = next((n for n in members if n in ("Sa", "Sb", "Sc")), None)
        if name is None:
            name = next(n for n in ("Sa", "Sb", "Sc", "Sm", "Sm2", "Sm3") if n not in self.defs)
        d = {"name": name, "type": ctype, "optype": "r"}
        i = 0
        for lst, k in zip(lists, shape):
            subs = []
            for n, v in combo[i:i + k]:
                sd = {kk: vv for kk, vv in self.defs[n].items() if kk not in ("optype",)}
                sd["optype"] = "r"
                if sd["name"] == name:
                    sd["name"] = name + ("_addr" if ctype in ("C", "CX") else "_offset")
                if v is not None:
                    scale, signed = v
                    w = sum(abs(b - a) + 1 for a, b in sd.get("bits", []))
                    sd["scale"] = scale
                    if signed:
                        sd.update(signed=True, bitlen=w + (2 if scale == 4 else 0))
                subs.append((sd, n))
            d[lst] = [sd for sd, _ in subs]
            d.setdefault("_members", {}).update({sd["name"]: n for sd, n in subs})
            i += k
        return d

    def render_composed(self, d, row):
        node = C.Node({})
        for sub_name, member in d["_members"].items():
            sn = row.ops.get(member)
            if sn is None:
                continue
            sn = copy.copy(sn)
            sd = next(s for lst in C.LISTS[d["type"]] for s in d.get(lst, []) if s["name"] == sub_name)
            if sd.get("scale", 1) != 1 and sn.value is not None:
                sn.value *= sd["scale"]
            if sd.get("signed") and sn.value is not None and sn.value >> (sd["bitlen"] - 1):
                sn.value -= 1 << sd["bitlen"]
            node.subs[sub_name] = sn
        self.r.show_reuse = row.show_reuse
        return self.r.compound(d, node, row.pc)

    # --- bits of flags and qualifiers
    def unnamed_bits(self, taken):
        out = []
        for lo, hi in self.unnamed.values():
            out += [b for b in range(lo, hi + 1) if b not in taken]
        return out

    def solve(self):
        assigned = self.assign()
        full, _ = self.full_rows()
        taken = set()
        for p, a in sorted(assigned.items()):
            name = a[0]
            if isinstance(a[1], tuple):
                self.edits.append(("reorder", name, a[1][1], a[1][2]))
                self.changes.append("%s: parts in the order %s%s" % (
                    name, ", ".join(sd["name"] for sd in reordered(self.defs[name], a[1][1])[a[1][1][0]]),
                    ", signed" if a[1][2] else ""))
            elif isinstance(a[1], str) and a[1].startswith("retype:"):
                self.edits.append(("retype", name, a[1].partition(":")[2]))
                self.changes.append("%s: %s" % (name, a[1].partition(":")[2]))
            elif a[1] == "signed":
                self.edits.append(("signed", name))
                self.changes.append("%s: signed address" % name)
            elif a[1] == "compound":
                self.edits.append(("compound", a[3]))
                self.changes.append("%s: %s of %s" % (name, a[3]["type"], ", ".join(a[2])))
            elif a[1] in ("float", "register"):
                lo, hi, ftype = a[3]
                taken.update(range(lo, hi + 1))
                self.edits.append(("float", name, lo, hi, ftype, a[2]))
                self.changes.append("%s: %s of bits %d-%d" % (name, ftype, lo, hi))
                continue
            members = a[2] if a[1] == "compound" else [name]
            # Flags the reference prints that the operand does not carry.
            for flag in ("negate", "invert", "not", "absolute"):
                want = [flag in r.toks[p][0] for r in full]
                if not any(want):
                    continue
                have = next((m for m in members if "%s@%s" % (m, flag) in self.defs), None)
                if have is not None:
                    continue
                if all(want):
                    continue
                bits = [b for b in self.unnamed_bits(taken) if all(bit(r.word, b) == w for r, w in zip(full, want))]
                if len(bits) == 1:
                    taken.add(bits[0])
                    self.edits.append(("flag", name, flag, bits[0]))
                    self.changes.append("%s@%s: bit %d" % (name, flag, bits[0]))
            if a[1] == "compound":
                continue  # made in this pass: its qualifiers come with the next
            # Qualifiers the reference prints beyond the operand's own.
            labels = []
            for r in full:
                self.r.show_reuse = r.show_reuse
                own = [q for q in self.r.qualifiers(self.defs[name], r.ops.get(name)).split(".") if q]
                extra = list(r.toks[p][2])
                for q in own:
                    if q in extra:
                        extra.remove(q)
                labels.append(".".join(extra))
            if not any(labels):
                continue
            if len(set(labels)) == 1:
                self.edits.append(("fixed", name, labels[0]))
                self.changes.append("%s: fixed .%s" % (name, labels[0]))
                continue
            got = self.label_bits(full, labels, taken)
            if got:
                lo, hi, table = got
                taken.update(range(lo, hi + 1))
                self.edits.append(("qual", name, lo, hi, table))
                self.changes.append("%s.%s: bits %d-%d" % (name, "|".join(sorted(set(table.values()) - {""})), lo, hi))
        for p in range(max(len(r.toks) for r in full)):
            if p not in assigned:
                self.label_operand(p, full, taken, {a[0] for a in assigned.values()})
        self.split_modifiers()
        return self.edits

    def label_operand(self, p, full, taken, used):
        """A position that prints a word (TEX's "ARRAY_2D") that no operand gives: an operand of an
        enumeration over the narrowest run of bits, unnamed or of immediates no other position
        prints, whose value gives the word in every word."""
        labels = [r.toks[p][1] for r in full]
        if not all(LABEL.match(t) for t in labels) or len(set(labels)) < 2:
            return
        free = {b: None for b in self.unnamed_bits(taken)}
        for n, d in self.defs.items():
            if d.get("type") == "Immediate" and n not in used and not UNNAMED.match(n) and len(d.get("bits", [])) == 1:
                lo, hi = sorted(d["bits"][0])
                free.update({b: n for b in range(lo, hi + 1)})
        for w in range(1, 6):
            found = []
            for a in sorted(free):
                bits = range(a, a + w)
                if not all(b in free for b in bits):
                    continue
                members = {free[b] for b in bits} - {None}
                if any(not all(lo_hi_in(self.defs[n], a, a + w - 1)) for n in members):
                    continue
                table = {}
                if all(table.setdefault((r.word >> a) & ((1 << w) - 1), lab) == lab for r, lab in zip(full, labels)):
                    found.append((a, a + w - 1, table, sorted(members)))
            if len(found) == 1:
                lo, hi, table, members = found[0]
                taken.update(range(lo, hi + 1))
                self.edits.append(("label", lo, hi, table, members))
                self.changes.append("label_%d_%d: %s of bits %d-%d" % (lo, hi, "|".join(sorted(set(table.values()))), lo, hi))
                return
            if found:
                return

    # --- modifier fields that print two modifiers apart
    def opcode_constraints(self):
        opc = next((o for o in self.c.get("operands", []) if o.get("type") == "opcode"), None)
        return (opc or {}).get("constraints", [])

    def modifier_rows(self, cons):
        out = []
        for row in self.rows:
            labels = {}
            for k in cons:
                table = k.get("_table") or self.r.enums.get(k.get("type", ""), {})
                if "bits" not in k:
                    labels[k["name"]] = table.get("0", "")
                    continue
                v, _ = D.extract(row.word, k["bits"])
                labels[k["name"]] = table.get(str(v), "?")
            out.append((labels, row.mods))
        return out

    def fits(self, cons):
        c = {"operands": [{"name": "Opcode", "type": "opcode", "constraints": cons}]}
        return isinstance(FS.fit_modifiers(self.r, c, self.modifier_rows(cons)), tuple)

    def split_modifiers(self):
        """Splits a modifier field whose labels are two modifiers that the reference prints apart
        ("LE.XOR" of a comparison and a boolean operation, with FTZ between them) into the two
        fields they come from, where that lets the reference's order be met."""
        cons = self.opcode_constraints()
        if not cons or self.fits(cons):
            return
        cons = self.relabel(cons)
        if self.fits(cons):
            return
        options = []
        for k in cons:
            table = k.get("_table") or self.r.enums.get(k.get("type", ""), {})
            ways = [[k]]
            if len(k.get("bits", [])) == 1 and table:
                lo, hi = sorted(k["bits"][0])
                for parts in split_table({int(v): t for v, t in table.items()}, lo, hi):
                    ways.append([{"name": "m%d_%d" % (a, b) if a != b else "m%d" % a, "bits": [[a, b]],
                                  "_table": {str(v): t for v, t in tab.items()}} for a, b, tab in parts])
            options.append(ways)
        for combo in itertools.islice(itertools.product(*options), 500):
            new = [k for way in combo for k in way]
            if len(new) == len(cons):
                continue
            if self.fits(new):
                for k, way in zip(cons, combo):
                    if len(way) > 1:
                        self.edits.append(("split", k["name"], [(kk["bits"][0][0], kk["bits"][0][1], kk["_table"])
                                                                for kk in way]))
                        self.changes.append("%s: split into %s" % (k["name"], ", ".join(kk["name"] for kk in way)))
                return

    def relabel(self, cons):
        """Modifier fields whose labels were read one bit at a time from a word where the other
        bits were zero print other labels together (ATOM's operation runs over bits 87-90, but
        bit 90 alone read as EXCH): the fields of each run of adjacent bits are read again as one,
        every value of the run set in a word of the class and read by the reference. The labels a
        run owns are what its values print beyond the modifiers that every value prints. Returns
        the constraints with the runs read again ("_table") where that explains more words."""
        if self.reference is None:
            return cons
        runs = []
        for k in sorted((k for k in cons if len(k.get("bits", [])) == 1), key=lambda k: min(k["bits"][0])):
            lo, hi = sorted(k["bits"][0])
            if runs and lo - runs[-1][0][-1][1] - 1 <= RELABEL_GAP and width({"bits": runs[-1][0]}) + hi - lo < RELABEL_WIDTH:
                last = runs[-1][0][-1]
                ranges = runs[-1][0][:-1] + ([[last[0], hi]] if last[1] + 1 == lo else [last, [lo, hi]])
                runs[-1] = (ranges, runs[-1][1] + [k])
            else:
                runs.append(([[lo, hi]], [k]))
        new = list(cons)
        for ranges, ks in runs:
            table = self.read_labels(ranges, ks)
            if table is None:
                continue
            lo, hi = ranges[0][0], ranges[-1][1]
            k = {"name": "m%d_%d" % (lo, hi) if lo != hi else "m%d" % lo, "bits": ranges, "_table": table,
                 "_replaces": [x["name"] for x in ks]}
            trial = [x for x in new if x not in ks]
            trial.insert(min(new.index(x) for x in ks), k)
            if self.misses(trial) < self.misses(new):
                new = trial
        for k in new:
            if "_replaces" in k:
                self.edits.append(("relabel", k["_replaces"], k["bits"], k["_table"]))
                self.changes.append("%s: read again as %s" % (", ".join(k["_replaces"]), k["name"]))
        return new

    def read_labels(self, ranges, ks):
        """{value: label} of the bits of ranges read by the reference in the class's first word;
        values it refuses keep the labels the fields had (None when the reference reads no value)."""
        words = [D.insert(self.rows[0].word, ranges, v) for v in range(1 << width({"bits": ranges}))]
        mods = {}
        for start in range(0, len(words), 64):
            try:
                texts = self.reference(words[start:start + 64])
            except RuntimeError:
                continue
            for i, t in enumerate(texts):
                if t:
                    mods[start + i] = L.split_text(C.normalise(t))[2]
        if len(mods) < 2:
            return None
        # The modifiers of the other fields: those that every value prints.
        common = collections.Counter(next(iter(mods.values())))
        for m in mods.values():
            common &= collections.Counter(m)
        table = {}
        for v in range(len(words)):
            if v in mods:
                rest = collections.Counter(common)
                own = []
                for t in mods[v]:
                    if rest[t]:
                        rest[t] -= 1
                    else:
                        own.append(t)
                table[str(v)] = ".".join(own)
            else:
                old = []
                for k in ks:
                    kv, _ = D.extract(words[v], k["bits"])
                    old.append((k.get("_table") or self.r.enums.get(k.get("type", ""), {})).get(str(kv), ""))
                table[str(v)] = ".".join(x for x in old if x)
        return table

    def misses(self, cons):
        """How many words print other modifiers than some order of these constraints gives."""
        rows = self.modifier_rows(cons)
        return sum(collections.Counter(t for lab in labels.values() for t in lab.split(".") if t)
                   != collections.Counter(mods) for labels, mods in rows)

    def label_bits(self, full, labels, taken):
        free = set(self.unnamed_bits(taken))
        for w in range(1, 5):
            found = []
            for lo, hi in self.unnamed.values():
                for a in range(lo, hi - w + 2):
                    if not all(b in free for b in range(a, a + w)):
                        continue
                    table = {}
                    ok = True
                    for r, lab in zip(full, labels):
                        v = (r.word >> a) & ((1 << w) - 1)
                        if table.setdefault(v, lab) != lab:
                            ok = False
                            break
                    if ok:
                        found.append((a, a + w - 1, table))
            if len(found) == 1:
                return found[0]
            if found:
                return None
        return None


# The widest run of modifier bits whose every value is read from the reference.
JOINT_BITS = 10
# Real words of a class that the joint labels are read in; they must agree.
JOINT_BASES = 3


def merged_ranges(bits):
    """Ascending [lo, hi] runs of a set of bit numbers."""
    out = []
    for b in sorted(bits):
        if out and out[-1][1] == b - 1:
            out[-1][1] = b
        else:
            out.append([b, b])
    return out


def joint_modifiers(nvdisasm, fitter):
    """A class's modifier fields that no order fits (labels the probe read wrongly, one modifier
    printed from bits of two fields: FRND's "???20") read as one field: every value of their bits,
    set in a few of the class's words, is disassembled, and the modifiers printed are its label.
    None unless the label depends on those bits only (the same in every word) and gives the
    reference's modifiers for all but 2% of the class's words; else ("joint", ranges, {value: label})."""
    cons = fitter.opcode_constraints()
    if not cons or fitter.fits(cons) or any(e[0] in ("split", "relabel") for e in fitter.edits):
        return None
    bits = set()
    for k in cons:
        bits.update(D.bits_of_ranges(k.get("bits", [])))
    ranges = merged_ranges(bits)
    width = len(bits)
    if not bits or width > JOINT_BITS:
        return None
    bases = [row.word for row in fitter.rows[:JOINT_BASES]]
    words = [D.insert(b, ranges, v) for b in bases for v in range(1 << width)]
    table = {}
    for i, text in enumerate(L.disassemble(nvdisasm, words)):
        if not text:
            continue
        _, _, mods, _ = L.split_text(C.normalise(text))
        label = ".".join(mods)
        if table.setdefault(i % (1 << width), label) != label:
            return None
    misses = sum(table.get(D.extract(row.word, ranges)[0]) != ".".join(row.mods) for row in fitter.rows)
    if misses > FS.stray_limit(len(fitter.rows)):
        return None
    return ("joint", ranges, table)


def split_table(table, lo, hi, depth=3):
    """Ways to read the labels of field lo-hi as fields printed one after the other:
    [[(lo, hi, {value: label}), ...]], each a split at one bit, in printed order, every part
    printing something; a part is split again down to depth."""
    out = []
    toks = {v: [t for t in lab.split(".") if t] for v, lab in table.items()}
    for s in range(lo + 1, hi + 1):
        low, high = (lo, s - 1), (s, hi)
        for first, second in ((low, high), (high, low)):
            def part(v, r):
                return (v >> (r[0] - lo)) & ((1 << (r[1] - r[0] + 1)) - 1)
            heads = {}
            for v, t in toks.items():
                p = part(v, first)
                heads[p] = t if p not in heads else common_prefix(heads[p], t)
            tails, ok = {}, True
            for v, t in toks.items():
                rest = t[len(heads[part(v, first)]):]
                if tails.setdefault(part(v, second), rest) != rest:
                    ok = False
                    break
            if not ok or not any(heads.values()) or not any(tails.values()):
                continue
            a = (first[0], first[1], {p: ".".join(t) for p, t in heads.items()})
            b = (second[0], second[1], {p: ".".join(t) for p, t in tails.items()})
            out.append([a, b])
            if depth > 1:
                for i, (x, y, tab) in enumerate((a, b)):
                    for sub in split_table(tab and {v: tab[v] for v in tab}, x, y, depth - 1):
                        out.append([a] + sub if i == 1 else sub + [b])
    return out


def common_prefix(a, b):
    n = 0
    while n < len(a) and n < len(b) and a[n] == b[n]:
        n += 1
    return a[:n]


# ---------------------------------------------------------------------------------------------
# Writing the changes into a class


def carve(c, b):
    """Takes bit b out of the unnamed field holding it; returns the index the field had."""
    ops = c["operands"]
    for i, o in enumerate(ops):
        m = UNNAMED.match(o["name"])
        if m and len(o.get("bits", [])) == 1:
            lo, hi = int(m.group(1)), int(m.group(2))
            if lo <= b <= hi:
                pieces = [(lo, b - 1), (b + 1, hi)]
                new = [dict(o, name="u%d_%d" % (x, y), bits=[[x, y]]) for x, y in pieces if x <= y]
                ops[i:i + 1] = new
                return i
    raise ValueError("bit %d of %s is in no unnamed field" % (b, c["class"]))


def carve_range(c, lo, hi):
    i = None
    for b in range(lo, hi + 1):
        i = carve(c, b)
    return i


def apply_edits(c, edits, enums):
    key = D.opcode_of(c)
    by_name = {o["name"]: o for o in c["operands"]}
    for e in edits:
        if e[0] in ("signed", "qual", "fixed", "reorder", "retype") and e[1] not in by_name:
            continue  # an operand of a shared fragment
        if e[0] == "compound":
            d = {k: v for k, v in e[1].items() if k != "_members"}
            members = list(e[1]["_members"].values())
            first = min(i for i, o in enumerate(c["operands"]) if o["name"] in members)
            c["operands"] = [o for o in c["operands"] if o["name"] not in members]
            c["operands"].insert(first, d)
            for o in c["operands"]:
                base, at, flag = o["name"].partition("@")
                if at and base in members:
                    o["name"] = d["name"] + "@" + flag
            by_name = {o["name"]: o for o in c["operands"]}
        elif e[0] == "reorder":
            _, name, (lst, perm), signed = e
            d = by_name[name]
            d[lst] = [d[lst][i] for i in perm]
            if signed:
                for sd in d[lst]:
                    if sd.get("type") == "Immediate" and not sd.get("signed"):
                        sd.update(signed=True, bitlen=sign_width(sd), scale=sd.get("scale", 1), imm=True)
        elif e[0] == "retype":
            d = by_name[e[1]]
            for k in ("imm", "signed", "bitlen", "scale"):
                d.pop(k, None)
            d["type"] = e[2]
        elif e[0] == "signed":
            d = by_name[e[1]]
            lists = C.LISTS[d["type"]]
            if d["type"] in ("C", "CX", "DESC"):
                lists = lists[1:]
            for lst in lists:
                for sd in d.get(lst, []):
                    if sd.get("type") == "Immediate" and not sd.get("signed"):
                        sd.update(signed=True, bitlen=sign_width(sd), scale=sd.get("scale", 1), imm=True)
        elif e[0] == "flag":
            _, name, flag, b = e
            i = carve(c, b)
            c["operands"].insert(i, {"name": "%s@%s" % (name, flag), "type": "Flag", "optype": "r", "bits": [[b, b]]})
        elif e[0] == "qual":
            _, name, lo, hi, table = e
            carve_range(c, lo, hi)
            ename = "E%04x_%d_%d" % (key, lo, hi)
            enums[ename] = {str(v): table[v] for v in sorted(table)}
            by_name[name].setdefault("constraints", []).append(
                {"name": "m%d_%d" % (lo, hi) if lo != hi else "m%d" % lo, "type": ename, "bits": [[lo, hi]]})
        elif e[0] == "label":
            _, lo, hi, table, members = e
            c["operands"] = [o for o in c["operands"] if o["name"] not in members]
            for b in range(lo, hi + 1):
                if any(lo2 <= b <= hi2 for lo2, hi2 in unnamed_fields(c).values()):
                    carve(c, b)
            ename = "E%04x_%d_%d" % (key, lo, hi)
            enums[ename] = {str(v): table[v] for v in sorted(table)}
            c["operands"].append({"name": "label_%d_%d" % (lo, hi), "type": ename, "optype": "r", "bits": [[lo, hi]]})
        elif e[0] == "relabel":
            _, names, ranges, table = e
            lo, hi = ranges[0][0], ranges[-1][1]
            opc = next(o for o in c["operands"] if o.get("type") == "opcode")
            i = min(j for j, k in enumerate(opc["constraints"]) if k["name"] in names)
            ename = "E%04x_%d_%d" % (key, lo, hi)
            enums[ename] = {str(v): table[str(v)] for v in sorted(int(x) for x in table)}
            opc["constraints"] = [k for k in opc["constraints"] if k["name"] not in names]
            opc["constraints"].insert(i, {"name": "m%d_%d" % (lo, hi) if lo != hi else "m%d" % lo, "type": ename,
                                          "bits": ranges})
        elif e[0] == "split":
            _, name, parts = e
            opc = next(o for o in c["operands"] if o.get("type") == "opcode")
            i = next(j for j, k in enumerate(opc["constraints"]) if k["name"] == name)
            new = []
            for lo, hi, table in parts:
                ename = "E%04x_%d_%d" % (key, lo, hi)
                enums[ename] = {str(v): table[str(v)] for v in sorted(int(x) for x in table)}
                new.append({"name": "m%d_%d" % (lo, hi) if lo != hi else "m%d" % lo, "type": ename, "bits": [[lo, hi]]})
            opc["constraints"][i:i + 1] = new
        elif e[0] == "float":
            # An operand over bits lo-hi of unnamed fields and of the members; the members' bits
            # outside lo-hi become unnamed.
            _, name, lo, hi, ftype, members = e
            first = min((i for i, o in enumerate(c["operands"]) if o["name"] in members), default=None)
            rest = [b for o in c["operands"] if o["name"] in members
                    for b in D.bits_of_ranges(o.get("bits", [])) if not lo <= b <= hi]
            c["operands"] = [o for o in c["operands"] if o["name"] not in members]
            for a, b in merged_ranges(rest):
                c["operands"].append({"name": "u%d_%d" % (a, b), "type": "Immediate", "optype": "r", "imm": True,
                                      "bits": [[a, b]]})
            for b in range(lo, hi + 1):
                if any(lo2 <= b <= hi2 for lo2, hi2 in unnamed_fields(c).values()):
                    i = carve(c, b)
                    first = i if first is None else min(first, i)
            c["operands"].insert(first if first is not None else len(c["operands"]),
                                 {"name": name, "type": ftype, "optype": "r", "imm": True, "bits": [[lo, hi]]})
            by_name = {o["name"]: o for o in c["operands"]}
        elif e[0] == "joint":
            _, ranges, table = e
            opc = next(o for o in c["operands"] if o.get("type") == "opcode")
            lo, hi = ranges[0][0], ranges[-1][1]
            ename = "E%04x_%d_%d" % (key, lo, hi)
            enums[ename] = {str(v): table[v] for v in sorted(table)}
            opc["constraints"] = [{"name": "m%d_%d" % (lo, hi), "type": ename, "bits": ranges}]
        elif e[0] == "fixed":
            _, name, label = e
            ename = "FIXED_" + label.upper().replace(".", "_")
            enums.setdefault(ename, {"0": label})
            by_name[name].setdefault("constraints", []).append({"name": label.lower().replace(".", "_"), "type": ename})


def apply(desc, edits_by_class, drafts):
    enums_path = os.path.join(desc, "enums.json")
    with open(enums_path) as f:
        enums = json.load(f)
    cdir = os.path.join(desc, "classes")
    replaced = set()
    for fn in sorted(os.listdir(cdir)):
        if not fn.endswith(".json") or (fn == "zz_drafts.json" and not drafts):
            continue
        path = os.path.join(cdir, fn)
        with open(path) as f:
            text = f.read()
        classes = json.loads(text)
        compact = fn in D.TOOL_FILES and text == D.dump_classes(classes)
        changed = False
        for c in classes:
            edits = edits_by_class.get(c["class"])
            if not edits:
                continue
            if not compact:
                print("%s: %s is laid out by hand; not changed" % (fn, c["class"]))
                continue
            opc = next((o for o in c["operands"] if o.get("type") == "opcode"), {})
            replaced.update(k.get("type") for k in opc.get("constraints", []) if any(
                e[0] == "split" and e[1] == k["name"] or e[0] == "joint"
                or e[0] == "relabel" and k["name"] in e[1] for e in edits))
            apply_edits(c, edits, enums)
            changed = True
        if changed:
            with open(path, "w") as f:
                f.write(D.dump_classes(classes))
    D.write_enums(enums_path, enums, cdir, replaced)


def main():
    a = FS.parse_arguments(__doc__, "write the changes into the description source", lambda ap: ap.add_argument(
        "--join-modifiers", action="store_true",
        help="read the modifier fields of a class that no order fits as one field, from the reference"))
    pivane, nvdisasm, r = C.setup(a)
    by_class = FS.collect(a, pivane, nvdisasm)
    edits = {}
    for name, rows in sorted(by_class.items()):
        c = r.classes.get(name)
        if c is None or not (unnamed_fields(c) or a.join_modifiers):
            continue
        f = Fitter(r, c, [Row(r, c, w, ins, ref) for w, ins, ref in rows],
                   (lambda words: L.disassemble(nvdisasm, words)) if a.join_modifiers else None)
        got = f.solve()
        joint = joint_modifiers(nvdisasm, f) if a.join_modifiers else None
        if joint:
            got = got + [joint]
            f.changes.append("modifiers: one field over bits %s" % ", ".join("%d-%d" % tuple(x) for x in joint[1]))
        if got:
            edits[name] = got
            print("%-32s x%-5d %s" % (name, len(rows), "; ".join(f.changes)))
    if a.apply:
        apply(a.desc, edits, a.drafts)


if __name__ == "__main__":
    main()
