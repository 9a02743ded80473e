"""Cases of the fitting tools (tools/sass90/fit_fields.py, fit_syntax.py): a class with unnamed fields,
words drawn at random, and the texts the reference would print for them; the fitter must find the
bits behind each printed flag, qualifier, compound and joined modifier field, and the changed class
must own every bit it owned before; the syntax fitter must find defaults and modifier orders; the
proposer (propose.py) must draft register slots whole.
Usage: python3 fit_cases.py TOOLS_DIR; exit status 0 when every case passes."""
import copy
import json
import os
import random
import sys

sys.path.insert(0, sys.argv[1])
import compare as C  # noqa: E402
import desc_source as D  # noqa: E402
import sass90lib as L  # noqa: E402
import fit_fields as F  # noqa: E402
import fit_kept as FK  # noqa: E402
import fit_syntax as FS  # noqa: E402
import relayout as RL  # noqa: E402
import split_forms as SF  # noqa: E402


def field(word, lo, hi):
    return (word >> lo) & ((1 << (hi - lo + 1)) - 1)


def unnamed(lo, hi):
    return {"name": "u%d_%d" % (lo, hi), "type": "Immediate", "optype": "r", "imm": True, "bits": [[lo, hi]]}


def reg(name, t, lo, hi):
    return {"name": name, "type": t, "optype": "r", "bits": [[lo, hi]]}


BANK = {"name": "Sb", "type": "C", "optype": "r",
        "c_first": [{"name": "Sb_bank", "type": "Immediate", "optype": "r", "imm": True, "bits": [[54, 58]]}],
        "c_second": [{"name": "Sb_addr", "type": "Immediate", "optype": "r", "imm": True, "bits": [[40, 53]], "scale": 4}]}
SWIZZLE = {0: "H1_H0", 1: "F32", 2: "H0_H0", 3: "H1_H1"}


def bank_text(w):
    addr = field(w, 40, 53) * 4
    text = "c[0x%x][%s]" % (field(w, 54, 58), "-0x%x" % (0x10000 - addr) if addr >> 15 else "0x%x" % addr)
    if field(w, 62, 62):
        text = "|%s|" % text
    return ("-" if field(w, 63, 63) else "") + text


def gpr(n):
    return "RZ" if n == 255 else "R%d" % n


def uniform(n):
    return "URZ" if n == 63 else "UR%d" % n


def swizzled(w):
    label = SWIZZLE[field(w, 74, 75)]
    return gpr(field(w, 24, 31)) + ("" if label == "H1_H0" else "." + label)


def halves(w):
    """A constant operand that takes a half swizzle: the reference sets its address apart."""
    addr = field(w, 40, 53) * 4
    label = SWIZZLE[field(w, 60, 61)]
    return "c[0x%x] [%s]%s" % (field(w, 54, 58), "-0x%x" % (0x10000 - addr) if addr >> 15 else "0x%x" % addr,
                               "" if label == "H1_H0" else "." + label)


# name, operands, reference text of a word, decoded operand values of a word, expected changes
CASES = [
    ("a constant operand's sign, flags in an unnamed field",
     [reg("Rd", "Register", 16, 23), BANK, unnamed(59, 63)],
     lambda w: "FADD %s, %s" % (gpr(field(w, 16, 23)), bank_text(w)),
     {"Sb@negate: bit 63", "Sb@absolute: bit 62", "Sb: signed address"}),
    ("an operand qualifier in an unnamed field",
     [reg("Rd", "Register", 16, 23), reg("Ra", "Register", 24, 31), unnamed(72, 79)],
     lambda w: "HADD2 %s, %s" % (gpr(field(w, 16, 23)), swizzled(w)),
     {"Ra.F32|H0_H0|H1_H1: bits 74-75"}),
    ("a constant operand's half swizzle in an unnamed field, printed after its brackets",
     [reg("Rd", "Register", 16, 23), BANK, unnamed(59, 63)],
     lambda w: "HADD2 %s, %s" % (gpr(field(w, 16, 23)), halves(w)),
     {"Sb: signed address", "Sb.F32|H0_H0|H1_H1: bits 60-61"}),
    ("a floating-point immediate over an immediate, its flag and an unnamed field",
     [reg("Rd", "Register", 16, 23), dict(reg("Sb", "Immediate", 62, 62), imm=True),
      {"name": "Sb@negate", "type": "Flag", "optype": "r", "bits": [[63, 63]]}, unnamed(24, 61)],
     lambda w: "FRND %s, %s" % (gpr(field(w, 16, 23)), C.render_float(field(w, 32, 63), 32)),
     {"Sb: ImmediateF32 of bits 32-63"}),
    ("a source register in an unnamed field, beside a register read over too many bits",
     [reg("Rd", "Register", 16, 23), unnamed(24, 31), reg("URb", "UniformRegister", 32, 45)],
     lambda w: "F2FP %s, %s, %s" % (gpr(field(w, 16, 23)), gpr(field(w, 24, 31)), uniform(field(w, 32, 37))),
     {"Ra: Register of bits 24-31", "URb: UniformRegister of bits 32-37"}),
    ("a uniform constant operand made of two fields",
     [reg("Rd", "Register", 16, 23), reg("URb", "UniformRegister", 32, 37),
      dict(reg("Sb", "Immediate", 40, 53), imm=True), reg("Rc", "Register", 64, 71), unnamed(54, 63)],
     lambda w: "FFMA %s, %s, cx[%s][0x%x]" % (gpr(field(w, 16, 23)), gpr(field(w, 64, 71)),
                                              uniform(field(w, 32, 37)), field(w, 40, 53) * 4),
     {"Sb: CX of URb, Sb"}),
    ("a register number read as a number, and a name printed by one bit",
     [reg("Rd", "Register", 16, 23), dict(reg("Sb", "Immediate", 32, 37), imm=True), unnamed(24, 31)],
     lambda w: "RPCMOV.32 %s, Rpc.%s, %s" % (gpr(field(w, 16, 23)), "HI" if field(w, 27, 27) else "LO",
                                           uniform(field(w, 32, 37))),
     {"Sb: UniformRegister", "label_27_27: Rpc.HI|Rpc.LO of bits 27-27"}),
]


def leaf_values(d, w):
    node = {"name": d["name"], "type": d.get("type", "")}
    subs = [s for lst in C.LISTS.get(d.get("type"), ()) for s in d.get(lst, [])]
    if subs:
        node["list_suboperands"] = [leaf_values(s, w) for s in subs]
    else:
        node["value"] = "0x%x" % D.read_leaf(w, d)
    return node


def owned_bits(c):
    bits = set()
    for _, node, _ in D.leaves(c):
        for b in D.bits_of_ranges(node.get("bits", [])):
            assert b not in bits, "bit %d owned twice" % b
            bits.add(b)
    return bits


def drawn_words(count):
    """The same random words for every case (the fitting is deterministic on them)."""
    rng = random.Random(90)
    return [rng.getrandbits(128) for _ in range(count)]


def fit_rows(r, c, operands, text, count):
    """The fitter's rows of drawn words: the class's operand values and the text the case prints."""
    return [F.Row(r, c, w, {"name": "case", "pc": 0, "list_operands": [leaf_values(d, w) for d in operands]}, text(w))
            for w in drawn_words(count)]


def run_case(title, operands, text, expected):
    c = {"class": "case", "opcode": "0x0001", "operands": [{"name": "Opcode", "type": "opcode"}] + operands}
    r = C.Renderer({"enums": {}, "classes": [c], "common": {}})
    f = F.Fitter(r, c, fit_rows(r, c, operands, text, 200))
    f.solve()
    failures = []
    if set(f.changes) != expected:
        failures.append("%s: found %s, expected %s" % (title, sorted(f.changes), sorted(expected)))
    changed = copy.deepcopy(c)
    F.apply_edits(changed, f.edits, {})
    if owned_bits(changed) != owned_bits(c):
        failures.append("%s: the changed class owns other bits" % title)
    return failures


def split_case():
    """A modifier field whose labels join a comparison (bits 76-77) and a boolean operation (bits
    74-75, none printed for 0), which the reference prints apart: FSET.BF.LT.FTZ.AND."""
    cmp, bop = ["F", "LT", "EQ", "LE"], ["", "AND", "OR", "XOR"]
    table = {v: ".".join(t for t in (cmp[v >> 2], bop[v & 3]) if t) for v in range(16)}
    want = [(76, 77, dict(enumerate(cmp))), (74, 75, dict(enumerate(bop)))]
    got = F.split_table(table, 74, 77)
    if want not in got:
        return ["a joined modifier field: %s has no split %s" % (got, want)]
    # In a class, the split is the one that lets the reference's order be met.
    enums = {"JOINED": {str(v): t for v, t in table.items()}, "FTZ": {"0": "", "1": "FTZ"}}
    opcode = {"name": "Opcode", "type": "opcode", "constraints": [
        {"name": "m74_77", "type": "JOINED", "bits": [[74, 77]]}, {"name": "m80", "type": "FTZ", "bits": [[80, 80]]}]}
    operands = [reg("Rd", "Register", 16, 23), unnamed(78, 79)]
    c = {"class": "case", "opcode": "0x0001", "operands": [opcode] + operands}
    r = C.Renderer({"enums": enums, "classes": [c], "common": {}})

    def text(w):
        mods = ["BF", cmp[field(w, 76, 77)]] + (["FTZ"] if field(w, 80, 80) else []) + [bop[field(w, 74, 75)]]
        return "FSET.%s %s" % (".".join(m for m in mods if m), gpr(field(w, 16, 23)))

    f = F.Fitter(r, c, fit_rows(r, c, operands, text, 100))
    f.solve()
    if f.changes != ["m74_77: split into m76_77, m74_75"]:
        return ["a joined modifier field in a class: %s" % f.changes]
    changed = copy.deepcopy(c)
    F.apply_edits(changed, f.edits, enums)
    return [] if owned_bits(changed) == owned_bits(c) else ["a split field owns other bits"]


def relabel_case():
    """Modifier fields read one bit at a time from a word whose other bits were zero: an operation
    in bits 87-90 and an eviction priority in bits 84-86, authored as bits 84-89 (operations 0-7
    with their priorities) and bit 90 alone (EXCH, what operation 8 prints). The reference
    prints operations 9-15 as INVALID9..INVALID15, so words with bit 90 set disagree until the
    two fields are read again as one."""
    ops = ["ADD", "MIN", "MAX", "INC", "DEC", "AND", "OR", "XOR", "EXCH"] + ["INVALID%d" % i for i in range(9, 16)]
    evict = ["EF", "", "EL", "LU", "EU", "NA", "INVALID6", "INVALID7"]

    def text(w):
        mods = ["E"] if field(w, 72, 72) else []
        mods += [ops[field(w, 87, 90)], evict[field(w, 84, 86)]]
        return "ATOM.%s %s" % (".".join(m for m in mods if m), gpr(field(w, 16, 23)))

    def reference(words):
        return [None if field(w, 87, 90) == 15 and field(w, 84, 86) == 7 else text(w) for w in words]

    enums = {"OP_EVICT": {str(v): ".".join(t for t in (ops[v >> 3], evict[v & 7]) if t) for v in range(64)},
             "ADD_EXCH": {"0": "ADD", "1": "EXCH"}, "E": {"0": "", "1": "E"}}
    opcode = {"name": "Opcode", "type": "opcode", "constraints": [
        {"name": "m72", "type": "E", "bits": [[72, 72]]}, {"name": "m84_89", "type": "OP_EVICT", "bits": [[84, 89]]},
        {"name": "m90", "type": "ADD_EXCH", "bits": [[90, 90]]}]}
    operands = [reg("Rd", "Register", 16, 23)]
    c = {"class": "case", "opcode": "0x0001", "operands": [opcode] + operands}
    r = C.Renderer({"enums": enums, "classes": [c], "common": {}})
    f = F.Fitter(r, c, fit_rows(r, c, operands, text, 100), reference)
    f.solve()
    if f.changes != ["m84_89, m90: read again as m84_90"]:
        return ["fields read again as one: %s" % f.changes]
    changed = copy.deepcopy(c)
    new_enums = dict(enums)
    F.apply_edits(changed, f.edits, new_enums)
    got = next(k for k in changed["operands"][0]["constraints"] if k["name"] == "m84_90")
    table = new_enums[got["type"]]
    # Value 127 is refused: it keeps the labels the two fields gave it.
    want = {"0": "ADD.EF", "65": "EXCH", "73": "INVALID9", "119": "INVALID14.INVALID7", "127": "XOR.INVALID7.EXCH"}
    failures = ["m84_90 reads %s as %r, not %r" % (v, table.get(v), t) for v, t in want.items() if table.get(v) != t]
    if owned_bits(changed) != owned_bits(c):
        failures.append("fields read again own other bits")
    return failures


def swap_case():
    """A class whose words print two forms by a modifier bit: without .X the flag of bit 72 is a
    negation and the predicate input is not printed, with .X it is an inversion and the input
    follows the sources. Split by bit 74, the .X form names the flag an inversion."""
    enums = {"X": {"0": "", "1": "X"}}
    c = {"class": "case", "opcode": "0x0001", "operands": [
        {"name": "Opcode", "type": "opcode", "constraints": [{"name": "m74", "type": "X", "bits": [[74, 74]]}]},
        reg("Rd", "Register", 16, 23), reg("Ra", "Register", 24, 31),
        {"name": "Ra@negate", "type": "Flag", "optype": "r", "bits": [[72, 72]]}, reg("Pp", "Predicate", 87, 89)]}
    rows = []
    for w in drawn_words(100):
        x = field(w, 74, 74)
        ra = ("~" if x else "-") * field(w, 72, 72) + gpr(field(w, 24, 31))
        pp = "PT" if field(w, 87, 89) == 7 else "P%d" % field(w, 87, 89)
        rows.append((w, "IADD%s %s, %s%s" % (".X" if x else "", gpr(field(w, 16, 23)), ra, ", " + pp if x else "")))
    got = SF.split({}, enums, c, rows)
    if not got or got[0] != 74:
        return ["a flag printed with the other sign by a modifier bit: %s" % (got,)]
    (plain, _, ops0, _), (carry, _, ops1, mods1) = got[1]
    FS.apply_to_class(carry, (ops1, mods1), dict(enums))
    flags = [o["name"] for o in carry["operands"] if o.get("type") == "Flag"]
    if ops0[0] != ["Rd", "Ra"] or ops1[0] != ["Rd", "Ra", "Pp"] or flags != ["Ra@invert"]:
        return ["the two forms: %s, %s, flags of .X %s" % (ops0[0], ops1[0], flags)]
    return []


def syntax_cases():
    """fit_syntax.py on made-up rows: an operand left out at a value of its own (a write mask
    printed only when it is not 0xf) gets that default, two operands printed joined by a blank are
    one entry, and seven modifier fields, more than it tries every order of, are ordered as the
    words print them."""
    failures = []
    rng = random.Random(90)
    rows = []
    for _ in range(100):
        rd, mask = rng.randrange(255), rng.choice([0xf, 0x3, 0x5])
        texts = {"Rd": ({None: "R%d" % rd}, False, rd), "Sm": ({None: "0x%x" % mask}, False, mask)}
        rows.append((texts, ["R%d" % rd] + (["0x%x" % mask] if mask != 0xf else [])))
    got = FS.fit_operands({}, rows)
    if isinstance(got, str) or got[0] != ["Rd", "?Sm"] or got[2] != {"Sm": 0xf}:
        failures.append("an operand left out at 0xf: %s" % (got,))
    rows = []
    for _ in range(100):
        ur, off = rng.randrange(63), rng.randrange(1 << 20)
        texts = {"URa": ({None: "UR%d" % ur}, False, ur), "Sa": ({None: "0x%x" % off}, False, off)}
        rows.append((texts, ["UR%d 0x%x" % (ur, off)]))
    got = FS.fit_operands({}, rows)
    if isinstance(got, str) or got[0] != ["URa Sa"]:
        failures.append("two operands printed joined by a blank: %s" % (got,))
    # An operand whose flag prints by another field's value in a third of the words (no order fits
    # all but 2%), beside an unnamed field that never prints: the loose fit leaves the latter out.
    rows = []
    for _ in range(100):
        rd, ra, u = rng.randrange(255), rng.randrange(255), rng.randrange(256)
        texts = {"Rd": ({None: "R%d" % rd}, False, rd), "Ra": ({None: "R%d" % ra}, False, ra),
                 "u72_79": ({None: "0x%x" % u}, False, u)}
        rows.append((texts, ["R%d" % rd, ("|R%d|" if u % 3 == 0 else "R%d") % ra]))
    strict, loose = FS.fit_operands({}, rows), FS.fit_operands({}, rows, 0.5)
    if not isinstance(strict, str) or isinstance(loose, str) or loose[0] != ["Rd", "Ra"] or not 0 < loose[3] < 50:
        failures.append("an order that explains most words: strict %s, loose %s" % (strict, loose))
    names = ["k%d" % i for i in range(7)]
    printed = [names[i] for i in (3, 0, 6, 1, 5, 2, 4)]
    rows = []
    for _ in range(100):
        labels = {k: (k.upper() if rng.random() < 0.6 else "") for k in names}
        rows.append((labels, [labels[k] for k in printed if labels[k]]))
    c = {"operands": [{"name": "Opcode", "type": "opcode", "constraints": [{"name": k} for k in names]}]}
    got = FS.fit_modifiers(None, c, rows)
    if isinstance(got, str) or got[0] != printed:
        failures.append("seven modifier fields: %s" % (got,))
    return failures


def split_forms_case():
    """A class whose predicate the reference prints only with .RELU (bit 79), and the bars of its
    source only without: no syntax fits all its words, and split_forms.py makes one class per value
    of the bit, the predicate left out of the one without .RELU, the bit's label a fixed qualifier
    and the bars' flag an unnamed field of the other."""
    enums = {"RELU": {"0": "", "1": "RELU"}}
    c = {"class": "case", "opcode": "0x0001", "operands": [
        {"name": "Opcode", "type": "opcode", "constraints": [{"name": "m79", "type": "RELU", "bits": [[79, 79]]}]},
        reg("Rd", "Register", 16, 23), reg("Ra", "Register", 24, 31),
        {"name": "Ra@absolute", "type": "Flag", "optype": "r", "bits": [[73, 73]]},
        dict(reg("Pp", "Predicate", 87, 89)), unnamed(74, 78)]}
    rows = []
    for w in drawn_words(100):
        relu, p = field(w, 79, 79), field(w, 87, 89)
        ra = ("|%s|" if field(w, 73, 73) and not relu else "%s") % gpr(field(w, 24, 31))
        rows.append((w, "HFMA2%s %s, %s%s" % (".RELU" if relu else "", gpr(field(w, 16, 23)), ra,
                                              (", " + ("PT" if p == 7 else "P%d" % p)) if relu else "")))
    got = SF.split({}, enums, c, rows)
    if not got or got[0] != 79:
        return ["a predicate printed by a modifier bit: %s" % (got,)]
    (without, _, ops0, _), (with_relu, _, ops1, mods1) = got[1]
    failures = []
    if ops0[0] != ["Rd", "Ra"] or ops1[0] != ["Rd", "Ra", "Pp"]:
        failures.append("the two forms' syntax: %s, %s" % (ops0[0], ops1[0]))
    if mods1[0] != ["relu"] or {"name": "c_79", "bits": [[79, 79]], "value": 1} not in with_relu["constants"]:
        failures.append("the .RELU form: %s, %s" % (mods1, with_relu.get("constants")))
    if owned_bits(without) | {79} != owned_bits(c) or owned_bits(with_relu) | {79} != owned_bits(c):
        failures.append("a form owns other bits than the class less the fixed one")
    if "Ra@absolute" not in {o["name"] for o in without["operands"]} or "u73_73" not in {
            o["name"] for o in with_relu["operands"]}:
        failures.append("the bars' flag: kept where printed, unnamed where not")
    return failures


def nested_forms_case():
    """A source whose half selector prints only with .F16 (bit 72) or .BF16 (bit 73): the form
    without .F16 does not fit and splits again by bit 73."""
    enums = {"F16": {"0": "", "1": "F16"}, "BF16": {"0": "", "1": "BF16"}}
    c = {"class": "case", "opcode": "0x0001", "operands": [
        {"name": "Opcode", "type": "opcode", "constraints": [{"name": "m72", "type": "F16", "bits": [[72, 72]]},
                                                             {"name": "m73", "type": "BF16", "bits": [[73, 73]]}]},
        reg("Rd", "Register", 16, 23), reg("Ra", "Register", 24, 31), unnamed(60, 61)]}
    halves = {0: "", 1: ".H1", 2: ".INVALID2", 3: ".INVALID3"}
    rows = []
    for w in drawn_words(200):
        f16, bf16 = field(w, 72, 72), field(w, 73, 73)
        mods = (".F16" if f16 else "") + (".BF16" if bf16 else "")
        rows.append((w, "MUFU.RCP%s %s, %s%s" % (mods, gpr(field(w, 16, 23)), gpr(field(w, 24, 31)),
                                                 halves[field(w, 60, 61)] if f16 or bf16 else "")))
    enums["FIXED_RCP"] = {"0": "RCP"}
    c["operands"][0]["constraints"].insert(0, {"name": "rcp", "type": "FIXED_RCP"})
    got = SF.split({}, enums, c, rows)
    names = sorted(f[0]["class"] for f in got[1]) if got else None
    if names != ["case_b72_0_b73_0", "case_b72_0_b73_1", "case_b72_1"]:
        return ["a form split again by a second bit: %s" % (names,)]
    return []


def rendering_case():
    """compare.py's texts of the forms written by hand: a scoreboard set, a register named after
    another's pair, an attribute address whose URZ prints, and an empty last operand."""
    c = {"class": "case", "opcode": "0x0001", "syntax": ["Sb", "Sa", "URb", "URb+2", "="], "operands": [
        {"name": "Opcode", "type": "opcode"}, {"name": "Sb", "type": "ScoreboardSet", "bits": [[38, 43]]},
        {"name": "Sa", "type": "A", "a_src_attr": [dict(reg("URa", "UniformRegister", 24, 29), default=-1),
                                                  {"name": "Sa_offset", "type": "Immediate", "bits": [[40, 50]]}]},
        reg("URb", "UniformRegister", 32, 37)]}
    r = C.Renderer({"enums": {}, "classes": [c], "common": {}})
    values = {"Sb": 0b110101, "URa": 63, "Sa_offset": 0x10, "URb": 28}
    ops = []
    for d in c["operands"][1:]:
        subs = C.LISTS.get(d["type"])
        node = {"name": d["name"], "type": d["type"]}
        if subs:
            node["list_suboperands"] = [{"name": s["name"], "type": s["type"], "value": "0x%x" % values[s["name"]]} for s in d[subs[0]]]
        else:
            node["value"] = "0x%x" % values[d["name"]]
        ops.append(node)
    got = r.render({"name": "case", "readable_name": "CASE", "pc": 0, "list_operands": ops})
    want = "CASE {5,4,2,0}, a[URZ+0x10], UR28, UR30,"
    return [] if got == want else ["hand-written forms render as %r, not %r" % (got, want)]


def pc_placement_case():
    """A branch rendered once without a pc (as the library corpus renders each distinct word) reads
    at every pc as rendered there, targets before address 0 included."""
    c = {"class": "case", "opcode": "0x0001", "operands": [
        {"name": "Opcode", "type": "opcode"},
        {"name": "sImm", "type": "Immediate", "optype": "r", "imm": True, "signed": True, "pcrel": True,
         "bits": [[32, 63]]}]}
    r = C.Renderer({"enums": {}, "classes": [c], "common": {}})
    failures = []
    expected = {(0x40, 0x100): "BRA 0x150", (-0x40, 0x100): "BRA 0xd0", (-0x1000, 0x100): "BRA -0xef0"}
    for offset in (0x40, -0x40, -0x1000):
        value = ("-0x%x" if offset < 0 else "0x%x") % abs(offset)
        ins = {"name": "case", "readable_name": "BRA", "list_operands": [{"name": "sImm", "value": value}]}
        once = r.render(ins, pc=None)
        for pc in (0, 0x100, 0x2000):
            there = r.render(ins, pc=pc)
            if C.place_pc(once, pc) != there or expected.get((offset, pc), there) != there:
                failures.append("a branch by %d placed at 0x%x: %s, rendered there: %s"
                                % (offset, pc, C.place_pc(once, pc), there))
    return failures


def surface_zero_case():
    """A surface address names no zero register: RZ there prints ???255, alone in its brackets
    too, where another register leaves its zero out."""
    mem = {"name": "Sa", "type": "mem", "optype": "r", "mem": [
        {"name": "Sa_Ra", "type": "Register", "optype": "r", "bits": [[24, 31]], "zero_unnamed": True},
        {"name": "Sa_off", "type": "Immediate", "optype": "r", "imm": True, "bits": [[40, 47]]}]}
    c = {"class": "case", "opcode": "0x0001", "operands": [{"name": "Opcode", "type": "opcode"}, mem]}
    r = C.Renderer({"enums": {}, "classes": [c], "common": {}})
    failures = []
    for ra, off, want in ((255, 0, "SULD [???255]"), (255, 0x10, "SULD [???255+0x10]"), (7, 0, "SULD [R7]")):
        ins = {"name": "case", "readable_name": "SULD", "list_operands": [{"name": "Sa", "list_suboperands": [
            {"name": "Sa_Ra", "value": "0x%x" % ra}, {"name": "Sa_off", "value": "0x%x" % off}]}]}
        if r.render(ins) != want:
            failures.append("a surface address: %s, not %s" % (r.render(ins), want))
    unmarked = copy.deepcopy(c)
    del unmarked["operands"][1]["mem"][0]["zero_unnamed"]
    ins = {"name": "case", "readable_name": "LD", "list_operands": [{"name": "Sa", "list_suboperands": [
        {"name": "Sa_Ra", "value": "0xff"}, {"name": "Sa_off", "value": "0x10"}]}]}
    if C.Renderer({"enums": {}, "classes": [unmarked], "common": {}}).render(ins) != "LD [0x10]":
        failures.append("an address register's zero is left out")
    return failures


def offset_alone_case():
    """An address that prints only a negative offset prints it unsigned, as its field holds it
    (LDS [0xfffff0]), but where the offset is marked "signed_alone" (LDSM.16.M88.4); with a
    register it stays signed."""
    def render(ra, off, marked):
        sub = {"name": "Sa_off", "type": "Immediate", "optype": "r", "imm": True, "signed": True, "bitlen": 24,
               "bits": [[40, 63]]}
        if marked:
            sub["signed_alone"] = True
        c = {"class": "case", "opcode": "0x0001", "operands": [{"name": "Opcode", "type": "opcode"}, {
            "name": "Sa", "type": "mem", "optype": "r", "mem": [reg("Sa_Ra", "Register", 24, 31), sub]}]}
        ins = {"name": "case", "readable_name": "LDS", "list_operands": [{"name": "Sa", "list_suboperands": [
            {"name": "Sa_Ra", "value": "0x%x" % ra}, {"name": "Sa_off", "value": off}]}]}
        return C.Renderer({"enums": {}, "classes": [c], "common": {}}).render(ins)
    failures = []
    for ra, off, marked, want in ((255, "-0x10", False, "LDS [0xfffff0]"), (255, "-0x10", True, "LDS [-0x10]"),
                                  (3, "-0x10", False, "LDS [R3+-0x10]"), (255, "0x10", False, "LDS [0x10]")):
        if render(ra, off, marked) != want:
            failures.append("an address of R%d and %s: %s, not %s" % (ra, off, render(ra, off, marked), want))
    return failures


def relayout_case():
    """Modifier fields read as one joint field and split again in printed order: an operation,
    a cache operation and a type whose validity is a bit among the operation's (ATOM's float
    forms); a label printed only with one value of another field (CAST's .SPIN) keeps the two
    fields one. The class takes the fields' bits from its old modifier fields and unnamed fields,
    and the old bits no field takes become unnamed."""
    op, cop, typ = ["ADD", "MIN", "MAX", "INVALID3"], ["EF", "", "EL", "LU", "EU", "NA", "INVALID6", "INVALID7"], \
        ["F16x2.RN", "F32.RN", "F64.RN", "BF16x2.RN"] + ["INVALID%d" % i for i in range(4, 16)]
    group = [{"name": "op", "bits": [[88, 89]]}, {"name": "cop", "bits": [[84, 86]]},
             {"name": "type", "bits": [[87, 87], [73, 76]]}]
    table = {}
    for o in range(4):
        for k in range(8):
            for valid in range(2):
                for t in range(16):
                    w = (o << 88) | (k << 84) | (valid << 87) | (t << 73)
                    table[w] = ".".join(x for x in (op[o], cop[k], typ[t] if not valid else "INVALID%d" % (t + 16)) if x)
    failures = []
    got = RL.split_labels(group, table)
    want = [dict(enumerate(op)), dict(enumerate(cop)),
            {2 * t + valid: typ[t] if not valid else "INVALID%d" % (t + 16) for t in range(16) for valid in range(2)}]
    if got != want:
        failures.append("a joint field split in printed order: %s" % (got,))
    spin = {(c << 87) | (s << 88): ("CAST.SPIN" if c and s else "CAST" if c else "CAS") for c in range(2) for s in range(2)}
    if RL.split_labels([{"name": "op", "bits": [[87, 87]]}, {"name": "spin", "bits": [[88, 88]]}], spin) is not None:
        failures.append("a label printed only with a value of another field split apart")
    c = {"class": "case", "opcode": "0x0001", "operands": [
        {"name": "Opcode", "type": "opcode", "constraints": [{"name": "m72_77", "type": "OLD", "bits": [[72, 77]]}]},
        unnamed(84, 90)]}
    RL.relayout(c, [{"name": "e", "bits": [[72, 72]], "enum": "E"}, {"name": "op", "bits": [[88, 89]], "enum": "OP"},
                    {"name": "type", "bits": [[87, 87], [73, 76]], "enum": "TYPE"}], {})
    names = sorted(o["name"] for o in c["operands"][1:])
    if names != ["u77_77", "u84_86", "u90_90"] or owned_bits(c) != set(range(72, 78)) | set(range(84, 91)):
        failures.append("the bits of a laid-out class: %s" % names)
    return failures


def qualified_float_case():
    """compare.py renders a qualified single-precision immediate as the reference does: the
    qualifier follows a number directly and an infinity or NaN after a blank (F2IP's +QNAN .H1)."""
    c = {"class": "case", "opcode": "0x0001", "syntax": ["Sb"], "operands": [
        {"name": "Opcode", "type": "opcode"},
        {"name": "Sb", "type": "ImmediateF32", "bits": [[32, 63]], "constraints": [{"name": "half", "type": "H1", "bits": [[72, 72]]}]}]}
    r = C.Renderer({"enums": {"H1": {"0": "", "1": "H1"}}, "classes": [c], "common": {}})
    failures = []
    for value, half, want in ((0x3f800000, 1, "F2IP 1.H1"), (0x7fc00000, 1, "F2IP +QNAN .H1"),
                              (0xff800000, 1, "F2IP -INF .H1"), (0x7fc00000, 0, "F2IP +QNAN")):
        ins = {"name": "case", "readable_name": "F2IP", "pc": 0, "list_operands": [
            {"name": "Opcode", "type": "opcode"},
            {"name": "Sb", "type": "ImmediateF32", "value": "0x%x" % value,
             "list_constrains": [{"name": "half", "value": "0x%x" % half}]}]}
        got = r.render(ins)
        if got != want:
            failures.append("qualified immediate: %r, expected %r" % (got, want))
    return failures


def built_class_case():
    """fit_kept.py turns the ignored constant bits of a class that the instrumentation builds by name
    into kept fields that default to those constants: an instruction built by name (its empty
    instruction, encoded) is the word it was, and a word with other bits there writes back as read."""
    src = D.load(os.path.join(sys.argv[1], "..", "..", "isa", "sass", "sm_90"))

    def expanded(c):
        c = copy.deepcopy(c)
        for use in c.get("uses", []):
            for part in ("operands", "modifiers", "constants"):
                c.setdefault(part, []).extend(copy.deepcopy(src["common"]["fragments"][use].get(part, [])))
        return c

    def built_word(c):
        codec = D.Codec(src, expanded(c))
        shell = codec.decode(codec.shell_word())
        shell.update({"Rd": 4, "usched_info": 0, "batch_t": 0})
        return codec.encode(shell)

    old = {"class": "case_", "opcode": "0x0001", "uses": ["sched_fixed"],
           "operands": [{"name": "Opcode", "type": "opcode"}, reg("Rd", "Register", 16, 23)],
           "constants": [{"name": "c_24_39", "bits": [[24, 39]], "value": 0x1234},
                         {"name": "c_40_47", "bits": [[40, 47]], "value": 7}]}
    verdict = {b: ("kept", None) for b in list(range(24, 40)) + list(range(110, 116))}
    verdict.update({b: ("refused", None) for b in range(40, 48)})
    new = copy.deepcopy(old)
    failures = []
    if not FK.apply_to_class(new, verdict, with_defaults=True):
        return ["built class: nothing changed"]
    if new["uses"] != ["sched_fixed_built"]:
        failures.append("built class: uses %s, expected sched_fixed_built" % new["uses"])
    if new.get("modifiers") != [{"name": "u24_39", "type": "/kept", "bits": [[24, 39]], "default": 0x1234}] or \
            new["constants"] != [old["constants"][1]]:
        failures.append("built class: %s" % json.dumps(new))
    if built_word(new) != built_word(old):
        failures.append("built class: built word %#x, expected %#x" % (built_word(new), built_word(old)))
    codec = D.Codec(src, expanded(new))
    read = built_word(old) ^ (0x5a << 24) ^ (0x15 << 110)
    if codec.encode(codec.decode(read)) != read:
        failures.append("built class: %#x does not write back as read" % read)
    return failures


def propose_case():
    """propose.py drafts a register slot whole however few of its bits the sample varied (bits 16-21
    alone, 24-30 alone, 32-39 beside an immediate's 40-63), as an unsettled register slot that is read;
    it names no general or uniform register, and with --take-all a slot the words never vary is one
    too. The draft reads every word it was made from and writes it back bit for bit."""
    import propose as P
    src = D.load(os.path.join(sys.argv[1], "..", "..", "isa", "sass", "sm_90"))
    key = 0x0848

    def word(d, a, imm):
        return (key & 0xfff) | ((key >> 12) << 91) | (7 << 12) | (d << 16) | (a << 24) | (imm << 32) | (0x3f << 110)

    words = [word(4, 6, 0xfffffffe), word(5, 0x46, 3), word(0x3c, 2, 7)]
    rows = [{"key": key, "word": L.hexword(w), "text": "", "count": 1} for w in words]
    failures = []
    for take in (False, True):
        c = P.draft(key, rows)
        c = P.take_all(c) if take else c
        slots = [(16, 23), (24, 31), (32, 39)] + ([(64, 71)] if take else [])
        for o in c["operands"]:
            if o["type"] in ("Register", "UniformRegister"):
                failures.append("propose: %s names a %s" % (o["name"], o["type"]))
        fields = [(o, tuple(r)) for o in c["operands"] + c.get("modifiers", []) + c.get("constants", [])
                  for r in o.get("bits", [])]
        for lo, hi in slots:
            whole = [o for o, r in fields if r == (lo, hi)]
            if len(whole) != 1 or whole[0].get("type") != P.UNSETTLED or whole[0].get("optype") != "r":
                failures.append("propose (take all %s): slot %d-%d is %s" % (take, lo, hi, whole))
        for o, (lo, hi) in fields:
            if any(lo <= s_hi and s_lo <= hi and (lo, hi) != (s_lo, s_hi) for s_lo, s_hi in P.REGISTER_SLOTS):
                failures.append("propose: %s cuts a register slot" % o["name"])
        c = copy.deepcopy(c)
        for use in c.get("uses", []):
            for part in ("operands", "modifiers", "constants"):
                c.setdefault(part, []).extend(copy.deepcopy(src["common"]["fragments"][use].get(part, [])))
        codec = D.Codec(src, c)
        for w in words:
            if codec.encode(codec.decode(w)) != w:
                failures.append("propose: %#x does not write back" % w)
    return failures


def main():
    failures = [msg for case in CASES for msg in run_case(*case)] + split_case() + relabel_case() + swap_case() \
        + syntax_cases() + split_forms_case()
    failures += nested_forms_case() + rendering_case() + pc_placement_case() + relayout_case() + surface_zero_case() \
        + qualified_float_case() + offset_alone_case() + built_class_case() + propose_case()
    print("\n".join(failures) or "%d cases pass" % (len(CASES) + 16))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
