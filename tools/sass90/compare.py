#!/usr/bin/env python3
"""Usage: compare.py [CUBIN_OR_DIR ...] [--build DIR | --pivane PATH] [--desc DIR] [--nvdisasm PATH]
                  [--top N] [--words N] [--cache DIR] [--json OUT.json]

Compares the library's decoding of sm_90 cubins with the reference disassembler, word by word.

`pivane disasm --json` decodes every kernel through the description the library registered; each
decoded instruction is rendered here in the reference's syntax from its object tree (the values of
the JSON; enumeration labels and operand position order from the description source, --desc,
default isa/sass/sm_90 of this repository) and compared with the reference's text of the same word
at the same pc. Without cubins, the kernel corpus (tests/sass90/corpus) is compiled now with
build_corpus.py.

Rendering (one rule per kind, written once; the description carries the rest):
  - mnemonic: the class's "mnemonic" where the source gives one (mnemonics that hold "_", which
    the readable name cannot show: UCGABAR_ARV), else its readable name up to its first "." (the
    qualifiers of a class name are not printed), then "." and the label of every constraint of
    the "Opcode" operand, in source order, whose enumeration label is not empty;
  - labels: a constraint's value names its label in the enumeration of its type; a constraint
    that owns no bits is a fixed qualifier and shows the label of 0 (IMAD.WIDE, [R2.64]);
  - guard: the operand "Pg" or "UPg" with its "@not" flag: "@P0", "@!P0"; nothing for PT;
  - operands: in the class's "syntax" order (names; "?NAME" leaves the operand out while it holds
    its default: the operand's "default", else PT/UPT, RZ/URZ or 0, with no flag set; a name of a constant with a "type" prints
    the constant, e.g. the RZ that an alias class fixes; names in one entry separated by blanks
    print as one operand joined by blanks: RET's "R20 0x0"; "=TEXT" prints TEXT, an operand that
    the reference prints the same in every word: PR, Rpc.LO, and "=" an empty one, ALD.P's bare
    trailing comma; "NAME+N" the register N above NAME's, SYNCS.CAS.64's swap value after its
    compare value's pair), else the class's own operands in
    source order; the "Opcode" operand, "Flag" operands (NAME@negate, @invert, @not, @absolute) and,
    without "syntax", the operands of shared fragments ("uses": guard, Pp) are not listed;
  - by type: Register R<n>/RZ (a register with "zero_unnamed", which the reference names no
    zero register for, prints 255 as ???255: a surface address), UniformRegister UR<n>/URZ,
    Predicate P<n>/PT, UniformPredicate UP<n>/UPT, BarrierRegister B<n>, an operand with "names" by
    its value's label in that enumeration (BMOV's MACTIVE, ???40), ScoreboardRegister SB<n>,
    ScoreboardSet the scoreboards of its set bits, highest first ({5,4,2}), SpecialRegister its
    name, Immediate 0x.. (signed ones -0x..),
    ImmediateF16/ImmediateBF16/ImmediateF32/ImmediateF64 (the high word of a double) as
    floating-point numbers, a type that names an enumeration as its label (TEX's "2D"),
    an operand with "pcrel" as the address pc + 16 + value (-0x.. before 0), "PR" as PR; "C" c[bank][...], "CX"
    cx[UR][...], "A" a[...], "mem" [...] with its
    parts joined by "+" ("+-0x4" for a negative offset; a negative offset alone unsigned, as its
    field holds it: [0xfffff0], but where it is marked "signed_alone"), "DESC" [second list] (the reference prints
    no descriptor); "GMMA" [register] with the register's qualifiers after the brackets; a
    compound operand's "prefix" is printed before its brackets (HGMMA's "gdesc ", IGMMA's
    "gdesc"); RZ/URZ and zero parts are left out, the first one shows when all are;
  - flags: @negate "-", @invert "~" (registers) or "!" (predicates), @not "!", @absolute |x|,
    @uniform "U" (a predicate slot that names a uniform predicate: UP0); a compound operand takes
    them around its brackets and its qualifiers: -|c[0x3][0x10]|, -|c[0x3] [0x10].H1_H1|, and so
    does a uniform register: -|UR4.H1_H1| (a register: -|R4|.H1_H1, or -|R4.H1| where "qualifiers_in_bars");
  - qualifiers: every constraint of an operand whose enumeration label is not empty adds
    "." and the label (.reuse, .64, .H1_H1, ...), in source order; .reuse of bits 122-125 only where
    word bit 109 is set (usched_info 16 and up), as the reference prints it; a constant operand ("C", "CX")
    with constraints prints its address apart from its bank, as the reference does for the
    operands that take qualifiers: c[0x3] [0x10].H1_H1, also where none is printed.

The reference's texts lose their trailing "?" scheduling hints; spaces before commas and repeated
spaces are dropped on both sides. Words the reference cannot read (refused, or printed without
syntax) are counted apart. Exit status 1 when any comparable word disagrees, 2 on a usage error.
"""
import argparse
import collections
import copy
import gzip
import hashlib
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desc_source as D  # noqa: E402
import sass90lib as L  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
WORD = 16

# Register kinds: prefix and the id that names the zero or true register.
REGISTERS = {
    "Register": ("R", 255, "RZ"),
    "UniformRegister": ("UR", 63, "URZ"),
    "Predicate": ("P", 7, "PT"),
    "UniformPredicate": ("UP", 7, "UPT"),
    "BarrierRegister": ("B", None, None),
    "ScoreboardRegister": ("SB", None, None),
}
PREDICATES = ("Predicate", "UniformPredicate")
# Compounds printed as a bank and an address in two brackets, and the text before the brackets of
# the others (an attribute address: a[R2+0x10]).
BANKS = {"C": "c", "CX": "cx"}
PREFIXES = {"A": "a"}
GUARDS = ("Pg", "UPg")
LISTS = {"C": ("c_first", "c_second"), "CX": ("cx_first", "cx_second"), "DESC": ("desc_first", "desc_second"),
         "mem": ("mem",), "A": ("a_src_attr",), "TMA": ("tma_desc",), "RF": ("rf",), "GMMA": ("gmma",),
         "TTU": ("ttu_addr",), "TMEM": ("tmem",), "UMMA": ("umma",)}


# ---------------------------------------------------------------------------------------------
# Values of a decoded instruction, read from pivane's JSON


class Node:
    """One JSON operand, sub-operand, constraint or modifier: its value and its children by name."""

    def __init__(self, obj):
        self.type = obj.get("type", "")
        text = obj.get("value")
        self.value = None
        self.sreg = None
        if isinstance(text, str) and text != "UNKNOWN":
            head, _, rest = text.partition(" ")
            neg = head.startswith("-")
            self.value = int(head.lstrip("-"), 16) * (-1 if neg else 1)
            if rest.startswith("(") and rest.endswith(")") and rest != "(Unknown)":
                self.sreg = rest[1:-1]
        # A wide register's further registers carry its name too and follow it: the first counts.
        self.subs = {}
        for s in obj.get("list_suboperands", []):
            self.subs.setdefault(s["name"], Node(s))
        self.constraints = {}
        for k in obj.get("list_constrains", []):
            self.constraints.setdefault(k["name"], Node(k))


def render_float(value, bits):
    if bits == 16:
        (f,) = struct.unpack("<e", struct.pack("<H", value & 0xFFFF))
    elif bits == "BF16":
        (f,) = struct.unpack("<f", struct.pack("<I", (value & 0xFFFF) << 16))
    elif bits == 32:
        (f,) = struct.unpack("<f", struct.pack("<I", value & 0xFFFFFFFF))
    else:
        (f,) = struct.unpack("<d", struct.pack("<Q", (value & 0xFFFFFFFF) << 32))
    sign = "-" if math.copysign(1.0, f) < 0 else "+"
    if math.isinf(f):
        return sign + "INF"
    if math.isnan(f):
        # Of a double's high word the reference tells the signalling NaNs (quiet bit 19 clear)
        # apart; every NaN of the narrower types prints as QNAN.
        if bits == 64 and not (value >> 19) & 1:
            return sign + "SNAN"
        return sign + "QNAN"
    if f == 0.0 and sign == "-":
        # The reference writes a negative zero as "-0.0" (and a positive one as "0").
        return "-0.0"
    # The reference's own choice: 20 significant digits, in exponent form from 1e9 up.
    return ("%.20e" if abs(f) >= 1e9 else "%.20g") % f


# Marks the offset of a pc-relative operand in a text rendered without a pc.
PC_MARK = "\x01"
_PC_OFFSET = re.compile(PC_MARK + "(-?[0-9]+)" + PC_MARK)


def target_text(target):
    # The reference prints a target before address 0 as a negative number.
    return "-0x%x" % -target if target < 0 else "0x%x" % target


def place_pc(text, pc):
    """The text of an instruction rendered without a pc (Renderer.render(ins, pc=None)) as it reads
    at pc: each pc-relative operand becomes its target."""
    return _PC_OFFSET.sub(lambda m: target_text(pc + WORD + int(m.group(1))), text) if PC_MARK in text else text


class Renderer:
    def __init__(self, src):
        self.src = src
        self.enums = src["enums"]
        self.classes = {c["class"]: c for c in src["classes"]}
        self.show_reuse = True

    def start(self, ins):
        """Takes the instruction-wide state that operand texts depend on: the reference prints a
        register's .reuse only when word bit 109 (usched_info 16 and up) is set."""
        usched = next((Node(m).value for m in ins.get("list_modifiers", []) if m.get("name") == "usched_info"), None)
        self.show_reuse = usched is None or usched >= 16

    def fragment_operands(self, c):
        frags = self.src["common"].get("fragments", {})
        return {o["name"] for u in c.get("uses", []) for o in frags.get(u, {}).get("operands", [])}

    def label(self, node_def, node):
        """Enumeration label of a constraint's value ("" when none or not printed)."""
        t = node_def.get("type", "")
        if not t or t.startswith("/") or node is None:
            return ""
        enum = self.enums.get(t.split("(")[0])
        if enum is None:
            return ""
        # A constraint that owns no bits holds no value: a fixed qualifier, its label of 0.
        value = 0 if node.value is None and "bits" not in node_def else node.value
        if value is None:
            return "?"
        return enum.get(str(value), "?%s=%d" % (t, value))

    def qualifiers(self, d, node):
        out = ""
        for k in d.get("constraints", []):
            lab = self.label(k, node.constraints.get(k["name"]) if node else None)
            # The flags of bits 122-125 follow the scheduling; a sparse matrix instruction's metadata
            # register keeps its own (bit 50), which the reference always prints.
            if lab == "reuse" and not self.show_reuse and k.get("bits", [[0]])[0][0] >= 122:
                continue
            if lab:
                out += "." + lab
        return out

    def is_default(self, d, node, flags):
        if node is None or node.value is None:
            return True
        if any(flags.values()):
            return False
        if "default" in d:
            return node.value == d["default"]
        reg = REGISTERS.get(d.get("type"))
        if reg and reg[1] is not None:
            return node.value == reg[1]
        return node.value == 0

    def value_text(self, d, node, pc):
        t = d.get("type", "")
        if node is None or node.value is None:
            return "?"
        v = node.value
        if "names" in d:
            # A register printed by the name its value has in an enumeration (BMOV's barrier
            # registers beyond B15: MACTIVE, ATEXIT_PC.LO), "???<n>" where it has none.
            return self.enums.get(d["names"], {}).get(str(v), "???%d" % v)
        reg = REGISTERS.get(t)
        if reg:
            prefix, zero, zname = reg
            if v == zero and d.get("zero_unnamed"):
                # A slot where the reference names no zero register (a surface address).
                return "???%d" % v
            return zname if v == zero else "%s%d" % (prefix, v)
        if t == "SpecialRegister":
            return node.sreg or "SR%d" % v
        if t in self.enums:
            return self.enums[t].get(str(v), "?%s=%d" % (t, v))
        if d.get("pcrel"):
            if pc is None:
                # Rendered once for every pc: place_pc() writes the target at each.
                return "%s%d%s" % (PC_MARK, v, PC_MARK)
            return target_text(pc + WORD + v)
        if t == "ScoreboardSet":
            # DEPBAR's scoreboards to wait for, highest first: {5,4,2}.
            return "{%s}" % ",".join(str(i) for i in range(v.bit_length() - 1, -1, -1) if v >> i & 1)
        if t == "ImmediateBF16":
            return render_float(v, "BF16")
        if t.startswith("ImmediateF"):
            return render_float(v, int(t[len("ImmediateF"):]))
        if "bitlen" in d and not d.get("signed"):
            # An unsigned address narrower than its field (JMP's 57 bits): the reference ignores
            # the field's top bit.
            v &= (1 << d["bitlen"]) - 1
        return "-0x%x" % -v if v < 0 else "0x%x" % v

    def operand(self, d, node, flags, pc):
        """Text of one operand (or sub-operand) with its flags and qualifiers."""
        t = d.get("type", "")
        if t == "PR":
            return "PR"
        if t in LISTS:
            # A constant or address operand takes its flags around its brackets and its qualifiers:
            # -|c[0x3] [0x10].H1_H1|.
            text = self.compound(d, node, pc) + self.qualifiers(d, node)
            if flags.get("absolute"):
                text = "|%s|" % text
        else:
            text = self.value_text(d, node, pc)
            if flags.get("uniform") and t in PREDICATES + ("Register",):
                text = "U" + text
            # The reference keeps a uniform register's qualifiers inside its bars (-|UR4.H1_H1|), and
            # those of the conversions' sources ("qualifiers_in_bars": -|R4.H1|).
            inside = t == "UniformRegister" or d.get("qualifiers_in_bars")
            if inside:
                text += self.qualifiers(d, node)
            if flags.get("absolute"):
                text = "|%s|" % text
            if not inside:
                q = self.qualifiers(d, node)
                # The reference sets a qualifier apart from an infinite or NaN immediate: +QNAN .H1.
                text += (" " if q and text.endswith(("INF", "NAN")) else "") + q
        if flags.get("negate"):
            text = "-" + text
        if flags.get("invert"):
            text = ("!" if t in PREDICATES else "~") + text
        if flags.get("not"):
            text = "!" + text
        return text

    def parts(self, lst, node, pc):
        """Texts of a sub-operand list, leaving out zero registers and zero offsets (all of them
        left out: the first one shows)."""
        out = []
        for sd in lst:
            sn = node.subs.get(sd["name"]) if node else None
            if sd.get("type") in REGISTERS or sd.get("type", "").startswith("Immediate"):
                if sn is not None and self.is_default(sd, sn, {}) and not self.qualifiers(sd, sn) \
                        and not sd.get("zero_unnamed"):
                    continue
            out.append(self.operand(sd, sn, {}, pc))
        if not out and lst:
            sd = lst[0]
            out.append(self.operand(sd, node.subs.get(sd["name"]) if node else None, {}, pc))
        return out

    def compound(self, d, node, pc):
        t = d["type"]
        lists = [d.get(n, []) for n in LISTS[t]]
        if t in BANKS:
            # The reference sets the address apart from the bank where the operand has qualifiers.
            return "%s[%s]%s[%s]" % (BANKS[t], "+".join(self.parts(lists[0], node, pc)),
                                     " " if d.get("constraints") else "", "+".join(self.parts(lists[1], node, pc)))
        if t == "DESC":
            lists = lists[1:]
        subs = [sd for lst in lists for sd in lst]
        if t == "GMMA":
            # A matrix descriptor: its register's qualifiers follow the brackets.
            sd = subs[0]
            sn = node.subs.get(sd["name"]) if node else None
            return "%s[%s]%s" % (d.get("prefix", ""), self.value_text(sd, sn, pc), self.qualifiers(sd, sn))
        alone = self.offset_alone(subs, node) if t == "mem" else None
        if alone is not None:
            return "[%s]" % alone
        return "%s[%s]" % (d.get("prefix", PREFIXES.get(t, "")), "+".join(self.parts(subs, node, pc)))

    def offset_alone(self, subs, node):
        """The text of an address that prints only a negative offset: the reference prints it
        unsigned, as its field holds it ([0xfffff0]), but in the forms whose offset is marked
        "signed_alone" (LDSM.16.M88.4, STSM.16, LDGSTS); None for any other address."""
        shown = []
        for sd in subs:
            sn = node.subs.get(sd["name"]) if node else None
            if sn is None:
                return None
            if sd.get("type") in REGISTERS:
                if not self.is_default(sd, sn, {}) or self.qualifiers(sd, sn) or sd.get("zero_unnamed"):
                    return None
            else:
                shown.append((sd, sn))
        if len(shown) != 1:
            return None
        sd, sn = shown[0]
        if sd.get("type") != "Immediate" or not sd.get("signed") or sd.get("signed_alone") or not sd.get("bitlen") \
                or sn.value is None or sn.value >= 0:
            return None
        return "0x%x" % (sn.value + (1 << sd["bitlen"]))

    def syntax_item(self, c, defs, ops, flags_of, entry, pc):
        """Text of one name of a "syntax" list, None when it is left out."""
        if entry.startswith("="):
            # An operand the reference prints the same in every word of the class (PR, Rpc.LO).
            return entry[1:]
        optional = entry.startswith("?")
        name, _, step = entry.lstrip("?").partition("+")
        d = defs.get(name)
        node = ops.get(name)
        if d is None:
            # A constant that a class fixes in its operand's place (IMAD.MOV's RZ) prints by its type.
            k = next((k for k in c.get("constants", []) if k["name"] == name and "type" in k), None)
            if k is None:
                return "<%s?>" % name
            d, node = k, Node({"value": "0x%x" % k["value"]})
        if optional and self.is_default(d, node, flags_of[name]):
            return None
        if step and node is not None and node.value is not None:
            # A register the instruction reads after another's pair (SYNCS.CAS.64's swap value).
            node = copy.copy(node)
            node.value += int(step)
        return self.operand(d, node, flags_of[name], pc)

    def render(self, ins, pc=-1):
        """The reference-syntax text of a decoded instruction (pivane's JSON object) at pc (default:
        its "pc"); with pc None, pc-relative operands hold their offsets for place_pc()."""
        if pc == -1:
            pc = ins.get("pc", 0)
        c = self.classes.get(ins["name"])
        if c is None:
            return None
        self.start(ins)
        ops = {}
        for o in ins.get("list_operands", []):
            ops.setdefault(o["name"], Node(o))
        defs = {o["name"]: o for o in c.get("operands", [])}
        flags_of = collections.defaultdict(dict)
        for name in defs:
            if "@" in name:
                base, _, flag = name.partition("@")
                n = ops.get(name)
                flags_of[base][flag] = bool(n and n.value)
        # Mnemonic and modifiers.
        head = c.get("mnemonic") or (ins.get("readable_name") or "").split(".")[0]
        opc = next((o for o in c.get("operands", []) if o.get("type") == "opcode"), None)
        if opc is not None:
            head += self.qualifiers(opc, ops.get(opc["name"]))
        # Guard.
        guard = ""
        for g in GUARDS:
            if g in ops and g in defs:
                neg = flags_of[g].get("not")
                v = ops[g].value
                if v != 7 or neg:
                    guard = "@%s%s " % ("!" if neg else "", self.value_text(defs[g], ops[g], 0))
        # Operands in position order.
        order = c.get("syntax")
        if order is None:
            shared = self.fragment_operands(c)
            order = [o["name"] for o in c.get("operands", [])
                     if o.get("type") not in ("opcode", "Flag") and o["name"] not in shared]
        texts = []
        for entry in order:
            # Names in one entry print as one operand, joined by blanks (RET's "R20 0x0").
            words = [w for w in (self.syntax_item(c, defs, ops, flags_of, name, pc)
                                 for name in entry.split()) if w is not None]
            if words:
                texts.append(" ".join(words))
        text = guard + head
        if texts:
            # An empty last operand ("=") prints as the reference's bare trailing comma.
            text = (text + " " + ", ".join(texts)).rstrip()
        return text


# ---------------------------------------------------------------------------------------------
# Texts


_SPACES = re.compile(r"\s+")


def normalise(text):
    """Drops the reference's trailing '?' scheduling hints, spaces before commas, repeated spaces."""
    toks = text.strip().rstrip(";").split()
    while toks and toks[-1].startswith("?"):
        toks.pop()
    text = " ".join(toks)
    return _SPACES.sub(" ", text.replace(" ,", ",")).strip()


def pieces(text):
    """(mnemonic, [modifiers], operand text with guard) of a normalised text."""
    guard, mn, mods, ops = L.split_text(text)
    return mn, mods, (guard + " | " if guard else "") + ", ".join(ops)


# ---------------------------------------------------------------------------------------------
# Running the two disassemblers


def pivane_json(pivane, cubin):
    p = subprocess.run([pivane, "disasm", "--json", cubin], capture_output=True, text=True)
    try:
        kernels = json.loads(p.stdout) if p.stdout.strip() else []
    except ValueError:
        sys.exit("error: pivane printed no JSON for %s: %s" % (cubin, p.stderr.strip()[:400]))
    return kernels, p.stderr


def cubins_of(paths):
    out = []
    for p in paths:
        if os.path.isdir(p):
            out += [os.path.join(p, n) for n in sorted(os.listdir(p)) if n.endswith(".cubin")]
        elif os.path.isfile(p):
            out.append(p)
        else:
            sys.exit("error: no such file or folder: %s" % p)
    return out


AGREEMENT = ("mnemonic", "modifiers", "operands", "whole")


class Tally:
    def __init__(self):
        self.total = 0
        self.ok = collections.Counter()
        self.unreadable = collections.Counter()  # mnemonic of pivane's rendering -> count
        self.undecoded = 0
        self.bad = {}  # (class, key) -> Counter of (word, pivane text, reference text)

    def add(self, cls, word, mine, ref, count=1):
        """Counts `count` occurrences of a word rendered as mine where the reference prints ref."""
        self.total += count
        if mine == ref:
            for k in AGREEMENT:
                self.ok[k] += count
            return
        a, b = pieces(mine), pieces(ref)
        same = {"mnemonic": a[0] == b[0], "modifiers": a[1] == b[1], "operands": a[2] == b[2], "whole": False}
        for k, v in same.items():
            self.ok[k] += v * count
        self.bad.setdefault((cls, L.opcode_key(word)), collections.Counter())[(word, mine, ref)] += count

    def report(self, top, nwords, out=sys.stdout):
        def pct(n):
            return 100.0 * n / max(self.total, 1)
        out.write("compared words: %d; agreement: mnemonic %.2f%%, modifiers %.2f%%, operands %.2f%%, "
                  "whole text %.2f%%\n" % (self.total, pct(self.ok["mnemonic"]), pct(self.ok["modifiers"]),
                                            pct(self.ok["operands"]), pct(self.ok["whole"])))
        nun = sum(self.unreadable.values())
        out.write("words the reference cannot read: %d (%s)\n" % (
            nun, ", ".join("%s x%d" % kv for kv in self.unreadable.most_common(12)) or "none"))
        if self.undecoded:
            out.write("words pivane did not decode: %d\n" % self.undecoded)
        by_class = collections.Counter()
        by_key = collections.Counter()
        for (cls, key), words in self.bad.items():
            by_class[cls] += sum(words.values())
            by_key[key] += sum(words.values())
        if not self.bad:
            return
        out.write("disagreeing words by opcode key: %s\n" % ", ".join(
            "0x%04x x%d" % kv for kv in by_key.most_common()))
        out.write("disagreeing words by class (most frequent first):\n")
        for cls, n in by_class.most_common(top):
            keys = sorted(k for (c, k) in self.bad if c == cls)
            out.write("  %s (key %s): %d\n" % (cls, ", ".join("0x%04x" % k for k in keys), n))
            words = collections.Counter()
            for k in keys:
                words.update(self.bad[(cls, k)])
            for (word, mine, ref), m in words.most_common(nwords):
                out.write("    x%-4d %s\n          pivane:    %s\n          reference: %s\n"
                          % (m, L.hexword(word), mine, ref))

    def as_json(self):
        return {"total": self.total, "agree": dict(self.ok), "unreadable": sum(self.unreadable.values()),
                "undecoded": self.undecoded,
                "disagreements": [{"class": c, "key": "0x%04x" % k, "word": L.hexword(w), "count": n,
                                   "pivane": mine, "reference": ref}
                                  for (c, k), words in sorted(self.bad.items())
                                  for (w, mine, ref), n in words.most_common()]}


def reference_texts(nvdisasm, blob, cache):
    """The reference's texts of every word of blob, read in one call so that its addresses run on
    across the whole blob; kept in the cache folder (if any) by content, compressed (a whole
    library's texts run to gigabytes)."""
    path = None
    if cache:
        path = os.path.join(cache, hashlib.sha256(blob).hexdigest() + ".json")
        for name, opener in ((path + ".gz", gzip.open), (path, open)):
            if os.path.isfile(name):
                with opener(name, "rt") as f:
                    return json.load(f)
    words = [L.word_to_int(blob[i:i + WORD]) for i in range(0, len(blob) - WORD + 1, WORD)]
    refs = L.disassemble(nvdisasm, words, batch=max(len(words), 1))
    if path:
        os.makedirs(cache, exist_ok=True)
        with gzip.open(path + ".gz.tmp", "wt", compresslevel=3) as f:
            json.dump(refs, f)
        os.replace(path + ".gz.tmp", path + ".gz")
    return refs


def samples(path, pivane, nvdisasm, cache, decode_other=None):
    """(word, pivane's instruction or None, reference text or None) of every word of a cubin's
    text sections, one after the other. The reference reads all of them in one call, laid end to
    end; an instruction's "pc" becomes its address there, so that pc-relative operands render as
    the reference prints them. `pivane disasm` lists kernels only: the words of the other
    sections (device functions) are decoded by decode_other(bytes) -> {pc: instruction} when
    given, and count as undecoded otherwise."""
    with open(path, "rb") as f:
        data = f.read()
    kernels, err = pivane_json(pivane, path)
    if err.strip():
        sys.stderr.write(err)
    decoded = {k.get("kernel"): {i["pc"]: i for i in k.get("instructions", [])} for k in kernels}
    del kernels
    sections = [(name[len(".text."):], body[:len(body) - len(body) % WORD])
                for name, body in L.cubin_text_sections(data)]
    kernel_names = L.cubin_kernel_names(data) if decode_other else set()
    refs = reference_texts(nvdisasm, b"".join(body for _, body in sections), cache)
    base = 0
    for name, body in sections:
        mine_by_pc = decoded.pop(name, None)
        if mine_by_pc is None:
            # A kernel that pivane left out stays undecoded: only device functions go the other way.
            mine_by_pc = decode_other(body) if decode_other and name not in kernel_names else {}
        for i in range(len(body) // WORD):
            ref = refs[base // WORD + i]
            ins = mine_by_pc.get(i * WORD)
            if ins is not None and "raw" not in ins:
                ins["pc"] = base + i * WORD
            else:
                ins = None
            yield L.word_to_int(body[i * WORD:(i + 1) * WORD]), ins, normalise(ref) if ref else None
        base += len(body)


def compare_cubin(path, pivane, nvdisasm, renderer, tally, cache):
    for word, ins, ref in samples(path, pivane, nvdisasm, cache):
        if ins is None:
            tally.undecoded += 1
            continue
        mine = renderer.render(ins)
        if mine is None:
            mine = "<class %s not in the description source>" % ins.get("name")
        mine = normalise(mine)
        if not ref:
            tally.unreadable[pieces(mine)[0]] += 1
            continue
        tally.add(ins.get("name"), word, mine, ref)


def setup(a):
    """(pivane path, reference path, renderer) from the common options; exits on a usage error."""
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    pivane = a.pivane or os.path.join(a.build, "app", "pivane", "pivane")
    if not (os.path.isfile(pivane) and os.access(pivane, os.X_OK)):
        sys.exit("error: pivane not found: %s (build it, or pass --build or --pivane)" % pivane)
    try:
        src = D.load(a.desc)
    except D.SourceError as e:
        sys.exit("error: %s" % e)
    return pivane, nvdisasm, Renderer(src)


def add_common_options(ap):
    ap.add_argument("cubins", nargs="*", help="cubins or folders of cubins (default: the corpus compiled now)")
    ap.add_argument("--build", default=os.path.join(REPO, "build", "release"),
                    help="build tree holding app/pivane/pivane (default: build/release)")
    ap.add_argument("--pivane", help="the pivane program (default: BUILD/app/pivane/pivane)")
    ap.add_argument("--desc", default=os.path.join(REPO, "isa", "sass", "sm_90"), help="description source")
    ap.add_argument("--nvdisasm", help="the reference disassembler (or $PV_NVDISASM)")
    ap.add_argument("--nvcc", help="nvcc for compiling the corpus (or $NVCC, PATH)")
    ap.add_argument("--cache", help="folder keeping the reference's texts of each kernel between runs")


def cubin_paths(a, tmp):
    """The cubins named on the command line, or the corpus compiled into tmp."""
    paths = a.cubins
    if not paths:
        cmd = [sys.executable, os.path.join(HERE, "build_corpus.py"),
               os.path.join(REPO, "tests", "sass90", "corpus"), tmp]
        if a.nvcc:
            cmd += ["--nvcc", a.nvcc]
        if subprocess.run(cmd, stdout=subprocess.DEVNULL).returncode != 0:
            sys.exit("error: compiling the corpus failed")
        paths = [tmp]
    return cubins_of(paths)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[3:]))
    add_common_options(ap)
    ap.add_argument("--top", type=int, default=40, help="how many disagreeing classes to list")
    ap.add_argument("--words", type=int, default=3, help="how many disagreeing words to show per class")
    ap.add_argument("--json", help="also write every disagreement to this JSON file")
    a = ap.parse_args()
    pivane, nvdisasm, renderer = setup(a)
    tally = Tally()
    with tempfile.TemporaryDirectory(prefix="pv-compare-") as tmp:
        for path in cubin_paths(a, tmp):
            compare_cubin(path, pivane, nvdisasm, renderer, tally, a.cache)
    tally.report(a.top, a.words)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(tally.as_json(), f, indent=1)
    sys.exit(1 if tally.bad or tally.undecoded else 0)


if __name__ == "__main__":
    main()
