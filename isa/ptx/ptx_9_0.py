#!/usr/bin/env python3
"""Usage: ptx_9_0.py OUTPUT.json

The PTX 9.0 instruction table: the instruction forms that nvcc 13 writes (and the CUDA libraries'
PTX carries), written as compact tables and expanded into the form table that the
library loads (a JSON array of {"name", "asm", "operands": {"outs", "ins"}}).

How the forms are written
-------------------------
A form is a mnemonic with an operand list. The decoder picks the forms of a statement's
mnemonic and takes the first whose operands match, so the opcode word of a template is the
mnemonic followed by optional modifier variables: qualifiers such as .global, .relaxed, .rn
are captured into the instruction's modifiers when the tables know them, and the statement's
own opcode word is kept as written. Forms of one mnemonic therefore differ in their operands.

Operand lists use these kinds (the letters after ':'):
  r   register, sink '_' or integer immediate (hexadecimal, octal, binary, decimal, U) -> B32 (every width)
  f   floating-point immediate (0f..., 0d..., decimal)   -> f32imm
  h   hexadecimal immediate with a U suffix (0x3fb8U)    -> Hexu32imm (r takes it first)
  s   special register (%tid.x, %clock64)                 -> SpecialRegs
  l   label or symbol, '$' allowed ($L__BB0_2, $str$1)    -> brtarget
  a   memory address: base with an optional offset        -> ADDR
  b   address base only (texture or tensor-map handle)    -> ADDR_base
  p   call parameter list                                  -> CallOperand (ParamList)
  t   call prototype name                                  -> ProtoIdent
Several letters (for example "rf") expand into one form per letter, in the order written, so
that a source operand may be a register or a floating-point constant.

Operand syntax in a form: "d:r" a scalar; "{d:r*4}" a vector of four; "[a:a]" an address;
"[t:b, {c:r*2}]" a handle with a coordinate vector; "(ret:r)" a parenthesised list element;
"x:r|y:r" a predicate pair. The first outs_count operands are written (outs), the rest read.
"""

import itertools
import json
import sys

KINDS = {
    "r": "B32",
    "f": "f32imm",
    "h": "Hexu32imm",
    "s": "SpecialRegs",
    "l": "brtarget",
    "a": "ADDR",
    "b": "ADDR_base",
    "p": "CallOperand",
    "t": "ProtoIdent",
}

# Modifier variables of the opcode word: (variable, operand type, modifier name).
MEM = [("sem", "AtomicCode", "sem"), ("scope", "AtomicCode", "scope"), ("space", "AtomicCode", "addsp")]
CVT = [("rnd", "CvtMode", "base"), ("ftz", "CvtMode", "ftz"), ("sat", "CvtMode", "sat"), ("relu", "CvtMode", "relu")]
FTZ = [("ftz", "FTZFlag", "")]
SPACE = [("space", "AtomicCode", "addsp")]
ALIGNED = [("aligned", "MmaCode", "aligned")]
RED = [("op", "TMAReductionFlags", "")]
PRMT = [("mode", "PrmtMode", "")]

FORMS = []  # (mnemonic, modifiers, operand text, outs count)


def form(mnemonic, operands="", outs=0, mods=()):
    FORMS.append((mnemonic, list(mods), operands, outs))


def forms(mnemonics, operands, outs=1, mods=()):
    for mnemonic in mnemonics.split():
        form(mnemonic, operands, outs, mods)


def vec(name, kind, n):
    return "{%s:%s*%d}" % (name, kind, n)


# --- Integer and floating-point arithmetic ------------------------------------------------
forms("add sub mul min max div rem and or xor copysign mul24 sad_unused", "d:r, a:rf, b:rf", mods=FTZ + CVT[:1] + CVT[2:3])
forms("abs neg not cnot popc clz brev bfind rcp sqrt rsqrt sin cos lg2 ex2 tanh fns_unused", "d:r, a:rf", mods=FTZ + CVT[:1])
forms("mad fma mad24 sad", "d:r, a:rf, b:rf, c:rf", mods=FTZ + CVT[:1] + CVT[2:3])
forms("shl shr", "d:r, a:r, b:r")
forms("shf", "d:r, a:r, b:r, c:r")
forms("bfe", "d:r, a:r, b:r, c:r")
forms("bfi", "d:r, f:r, a:r, b:r, c:r")
forms("bmsk szext", "d:r, a:r, b:r")
forms("prmt", "d:r, a:r, b:r, c:rh", mods=PRMT)
forms("lop3", "d:r, a:r, b:r, c:r, lut:r")
forms("lop3", "d:r|p:r, a:r, b:r, c:r, lut:r, q:r")
forms("dp4a dp2a", "d:r, a:r, b:r, c:r")
forms("vabsdiff4 vadd4 vsub4 vmin4 vmax4 vavrg4 vset4 vabsdiff2 vadd2 vsub2 vmin2 vmax2 vavrg2 vset2", "d:r, a:r, b:r, c:r")
forms("testp", "p:r, a:rf")
forms("fns", "d:r, mask:r, base:r, offset:r")
FORMS[:] = [f for f in FORMS if not f[0].endswith("_unused")]

# --- Comparison and selection ---------------------------------------------------------------
form("setp", "p:r, a:rf, b:rf", 1, FTZ)
form("setp", "p:r, a:rf, b:rf, c:r", 1, FTZ)
form("setp", "p:r|q:r, a:rf, b:rf", 1, FTZ)
form("setp", "p:r|q:r, a:rf, b:rf, c:r", 1, FTZ)
form("set", "d:r, a:rf, b:rf", 1, FTZ)
form("set", "d:r, a:rf, b:rf, c:r", 1, FTZ)
form("selp", "d:r, a:rf, b:rf, c:r", 1)
form("slct", "d:r, a:rf, b:rf, c:rf", 1, FTZ)

# --- Conversion and data movement -----------------------------------------------------------
form("cvt", "d:r, a:rf", 1, CVT)
form("cvt", "d:r, a:rf, b:rf", 1, CVT)
form("cvt", "d:r, a:rf, b:rf, c:r", 1, CVT)
form("cvta", "d:r, a:rl", 1, SPACE)
# Immediates before names: the label form takes a symbol (mov.u64 %rd1, $str), and a text that
# no immediate form takes must not reach it.
form("mov", "d:r, a:r", 1)
form("mov", "d:r, a:s", 1)
form("mov", "d:r, a:f", 1)
form("mov", "d:r, a:h", 1)
form("mov", "d:r, a:l", 1)
for n in (2, 4, 8):
    form("mov", "d:r, %s" % vec("a", "r", n), 1)
    form("mov", "%s, a:r" % vec("d", "r", n), 1)
form("isspacep", "p:r, a:r", 1, SPACE)
form("mapa", "d:r, a:rl, b:r", 1, SPACE)
form("getctarank", "d:r, a:rl", 1, SPACE)
form("istypep", "p:r, a:r", 1)

# --- Memory -----------------------------------------------------------------------------------
for mnemonic in ("ld", "ldu"):
    form(mnemonic, "d:r, [a:a]", 1, MEM)
    form(mnemonic, "d:r, [a:a], policy:r", 1, MEM)
    for n in (1, 2, 4, 8):
        form(mnemonic, "%s, [a:a]" % vec("d", "r", n), 1, MEM)
        form(mnemonic, "%s, [a:a], policy:r" % vec("d", "r", n), 1, MEM)
form("st", "[a:a], b:rf", 0, MEM)
form("st", "[a:a], b:rf, policy:r", 0, MEM)
for n in (1, 2, 4, 8):
    form("st", "[a:a], %s" % vec("b", "r", n), 0, MEM)
    form("st", "[a:a], %s, policy:r" % vec("b", "r", n), 0, MEM)
form("st", "[a:a], b:r, c:r", 0, MEM)  # st.async: value and mbarrier
for n in (2, 4):
    form("st", "[a:a], %s, [mbar:a]" % vec("b", "r", n), 0, MEM)
form("st", "[a:a], b:r, [mbar:a]", 0, MEM)
form("atom", "d:r, [a:a], b:rf", 1, MEM)
form("atom", "d:r, [a:a], b:rf, c:rf", 1, MEM)
form("atom", "d:r, [a:a], b:rf, policy:r", 1, MEM)
form("red", "[a:a], b:rf", 0, MEM)
form("red", "[a:a], b:rf, policy:r", 0, MEM)
for n in (2, 4):
    form("red", "[a:a], %s" % vec("b", "r", n), 0, MEM)
form("red", "[a:a], b:r, [mbar:a]", 0, MEM)  # red.async with its mbarrier
form("multimem", "d:r, [a:a]", 1, MEM)
form("multimem", "[a:a], b:rf", 0, MEM)
for n in (2, 4, 8):
    form("multimem", "%s, [a:a]" % vec("d", "r", n), 1, MEM)
    form("multimem", "[a:a], %s" % vec("b", "r", n), 0, MEM)
form("prefetch", "[a:a]", 0, SPACE)
form("prefetchu", "[a:a]", 0)
form("applypriority", "[a:a], size:r", 0, SPACE)
form("discard", "[a:a], size:r", 0, SPACE)
form("createpolicy", "d:r, a:rf", 1)
form("createpolicy", "d:r, [a:a], b:r, c:r", 1)
form("createpolicy", "d:r, a:rf, b:rf", 1)
form("cp", "", 0, MEM)
form("cp", "n:r", 0, MEM)
form("cp", "[a:a]", 0, MEM)
for n in range(1, 6):
    form("cp", "[t:b, %s]" % vec("c", "r", n), 0, MEM)
form("cp", "[dst:a], [src:a]", 0, MEM)
form("cp", "[dst:a], [src:a], bytes:r", 0, MEM)
form("cp", "[dst:a], [src:a], bytes:r, copied:r", 0, MEM)
form("cp", "[dst:a], [src:a], bytes:r, policy:r", 0, MEM)
form("cp", "[dst:a], [src:a], bytes:r, copied:r, policy:r", 0, MEM)
form("cp", "[dst:a], [src:a], bytes:r, [mbar:a]", 0, MEM)
form("cp", "[dst:a], [src:a], bytes:r, [mbar:a], policy:r", 0, MEM)
form("cp", "[dst:a], [src:a], bytes:r, [mbar:a], ctamask:r", 0, MEM)
form("cp", "[dst:a], [src:a], bytes:r, [mbar:a], ctamask:r, policy:r", 0, MEM)
form("cp", "[dst:a], [src:a], bytes:r, ctamask:r", 0, MEM)
for n in range(1, 6):
    coords = vec("c", "r", n)
    form("cp", "[dst:a], [t:b, %s], [mbar:a]" % coords, 0, MEM)
    form("cp", "[dst:a], [t:b, %s], [mbar:a], policy:r" % coords, 0, MEM)
    form("cp", "[dst:a], [t:b, %s], [mbar:a], ctamask:r" % coords, 0, MEM)
    form("cp", "[dst:a], [t:b, %s], [mbar:a], ctamask:r, policy:r" % coords, 0, MEM)
    form("cp", "[t:b, %s], [src:a]" % coords, 0, MEM)
    form("cp", "[t:b, %s], [src:a], policy:r" % coords, 0, MEM)
    for m in (1, 2, 3):
        offsets = vec("o", "r", m)
        form("cp", "[dst:a], [t:b, %s], [mbar:a], %s" % (coords, offsets), 0, MEM)
        form("cp", "[dst:a], [t:b, %s], [mbar:a], %s, ctamask:r" % (coords, offsets), 0, MEM)
        form("cp", "[dst:a], [t:b, %s], [mbar:a], %s, policy:r" % (coords, offsets), 0, MEM)

# --- Textures and surfaces --------------------------------------------------------------------
for coords in (1, 2, 3, 4):
    for results in (1, 2, 4):
        form("tex", "%s, [t:b, %s]" % (vec("d", "r", results), vec("c", "r", coords)), 1)
        form("tex", "%s, [t:b, %s], lod:rf" % (vec("d", "r", results), vec("c", "r", coords)), 1)
        form("tex", "%s, [t:b, %s], %s, %s" % (vec("d", "r", results), vec("c", "r", coords),
                                                 vec("gx", "r", coords if coords < 4 else 2),
                                                 vec("gy", "r", coords if coords < 4 else 2)), 1)
        form("tex", "%s|p:r, [t:b, %s]" % (vec("d", "r", results), vec("c", "r", coords)), 1)
        form("tld4", "%s, [t:b, %s]" % (vec("d", "r", results), vec("c", "r", coords)), 1)
        form("suld", "%s, [t:b, %s]" % (vec("d", "r", results), vec("c", "r", coords)), 1)
        form("sust", "[t:b, %s], %s" % (vec("c", "r", coords), vec("b", "r", results)), 0)
        form("sured", "[t:b, %s], b:r" % vec("c", "r", coords), 0)
form("txq", "d:r, [t:b]", 1)
form("suq", "d:r, [t:b]", 1)

# --- Control flow ---------------------------------------------------------------------------------
form("bra", "target:l")
form("brx", "index:r, table:l")
form("ret")
form("exit")
form("trap")
form("brkpt")
form("pmevent", "n:r")
form("nanosleep", "t:r")
form("call", "func:l, (params:p)")
form("call", "(ret:r), func:l, (params:p)")
form("call", "func:l")
form("call", "(ret:r), func:l")
form("call", "target:r, (params:p), proto:t")
form("call", "(ret:r), target:r, (params:p), proto:t")
form("call", "target:r, (params:p), table:l")
form("call", "(ret:r), target:r, (params:p), table:l")

# --- Synchronisation and warp operations ---------------------------------------------------------
form("bar", "")
form("bar", "a:r")
form("bar", "a:r, b:r")
form("bar", "d:r, a:r, p:r", 1)
form("bar", "d:r, a:r, b:r, p:r", 1)
form("barrier", "", 0, ALIGNED)
form("barrier", "a:r", 0, ALIGNED)
form("barrier", "a:r, b:r", 0, ALIGNED)
form("barrier", "d:r, a:r, p:r", 1, ALIGNED)
form("barrier", "d:r, a:r, b:r, p:r", 1, ALIGNED)
form("membar", "")
form("fence", "", 0, MEM)
form("fence", "[a:a], size:r", 0, MEM)
form("griddepcontrol", "")
form("activemask", "d:r", 1)
form("elect", "d:r|p:r, mask:r", 1)
form("vote", "d:r, a:r, mask:r", 1)
form("vote", "d:r, a:r", 1)
form("match", "d:r, a:r, mask:r", 1)
form("match", "d:r|p:r, a:r, mask:r", 1)
form("redux", "d:r, a:r, mask:r", 1)
form("shfl", "d:r|p:r, a:r, b:r, c:r, mask:r", 1)
form("shfl", "d:r, a:r, b:r, c:r, mask:r", 1)
form("shfl", "d:r|p:r, a:r, b:r, c:r", 1)
form("shfl", "d:r, a:r, b:r, c:r", 1)
form("mbarrier", "[a:a], count:r", 0, MEM)
form("mbarrier", "[a:a]", 0, MEM)
form("mbarrier", "state:r, [a:a]", 1, MEM)
form("mbarrier", "state:r, [a:a], count:r", 1, MEM)
form("mbarrier", "p:r, [a:a], state:r", 1, MEM)
form("mbarrier", "p:r, [a:a], state:r, hint:r", 1, MEM)
form("mbarrier", "d:r, state:r", 1, MEM)
form("setmaxnreg", "n:r")
form("clusterlaunchcontrol", "[d:a], [m:a]", 0, MEM)
form("tensormap", "[a:a], b:r", 0, MEM)
form("tensormap", "[a:a], b:r, c:r", 0, MEM)

# --- Matrix operations ----------------------------------------------------------------------------
for n in (1, 2, 4):
    form("ldmatrix", "%s, [a:a]" % vec("d", "r", n), 1, ALIGNED)
    form("stmatrix", "[a:a], %s" % vec("b", "r", n), 0, ALIGNED)
for d in (1, 2, 4, 8):
    for a in (1, 2, 4, 8):
        for b in (1, 2, 4):
            form("mma", "%s, %s, %s, %s" % (vec("d", "r", d), vec("a", "r", a), vec("b", "r", b), vec("c", "r", d)),
                 1, ALIGNED)
for n in (1, 2, 4, 8, 16):
    form("wmma", "%s, [a:a], stride:r" % vec("d", "r", n), 1, ALIGNED)
    form("wmma", "%s, [a:a]" % vec("d", "r", n), 1, ALIGNED)
    form("wmma", "[a:a], %s, stride:r" % vec("b", "r", n), 0, ALIGNED)
    form("wmma", "[a:a], %s" % vec("b", "r", n), 0, ALIGNED)
for d in (1, 2, 4, 8):
    for ab in itertools.product((1, 2, 4, 8), repeat=2):
        form("wmma", "%s, %s, %s, %s" % (vec("d", "r", d), vec("a", "r", ab[0]), vec("b", "r", ab[1]),
                                         vec("c", "r", d)), 1, ALIGNED)
form("wgmma", "", 0, ALIGNED)
form("wgmma", "n:r", 0, ALIGNED)
for n in (1, 2, 4, 8, 16, 32, 64, 128):
    d = vec("d", "r", n)
    form("wgmma", "%s" % d, 1, ALIGNED)
    form("wgmma", "%s, n:r" % d, 1, ALIGNED)
    for tail in ("", ", sd:r", ", sd:r, ia:r, ib:r", ", sd:r, ia:r, ib:r, ta:r, tb:r", ", sd:r, ia:r, ib:r, tb:r"):
        form("wgmma", "%s, da:r, db:r%s" % (d, tail), 1, ALIGNED)
        form("wgmma", "%s, %s, db:r%s" % (d, vec("a", "r", 4), tail), 1, ALIGNED)


# --- Expansion --------------------------------------------------------------------------------------

def split_top(text, separator=","):
    """Cuts text at separators outside brackets."""
    parts, depth, current = [], 0, ""
    for c in text:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == separator and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += c
    if current.strip():
        parts.append(current.strip())
    return parts


def expand_operand(text):
    """One operand of the form syntax -> list of (template text, [(variable, type)])."""
    text = text.strip()
    if text.startswith("{") and text.endswith("}"):
        name, rest = text[1:-1].split(":")
        kinds, count = rest.split("*")
        names = ["%s%d_" % (name, i) for i in range(int(count))]
        return [("{{%s}}" % ", ".join("$" + n for n in names), [(n, KINDS[kinds[0]]) for n in names])]
    if text.startswith("[") and text.endswith("]"):
        inner = split_top(text[1:-1])
        results = [("", [])]
        for piece in inner:
            results = [(t + (", " if t else "") + pt, v + pv) for t, v in results for pt, pv in expand_operand(piece)]
        return [("[" + t + "]", v) for t, v in results]
    if text.startswith("(") and text.endswith(")"):
        return [("(" + t + ")", v) for t, v in expand_operand(text[1:-1])]
    if "|" in text:
        left, right = text.split("|")
        return [(lt + "|" + rt, lv + rv) for lt, lv in expand_operand(left) for rt, rv in expand_operand(right)]
    name, kinds = text.split(":")
    if kinds == "p":
        return [("${%s:ParamList}" % name, [(name, KINDS["p"])])]
    return [("$" + name, [(name, KINDS[k])]) for k in kinds]


def type_tag(variables):
    return "".join({"B32": "r", "f32imm": "f", "Hexu32imm": "h", "SpecialRegs": "s", "brtarget": "l", "ADDR": "a",
                    "ADDR_base": "b", "CallOperand": "p", "ProtoIdent": "t"}[t] for _, t in variables)


def build():
    entries, names = [], set()
    for mnemonic, mods, operands, outs in FORMS:
        opcode = mnemonic + "".join("${%s:%s}" % (var, mod) if mod else "${%s}" % var for var, _, mod in mods)
        pieces = [expand_operand(p) for p in split_top(operands)]
        for combination in itertools.product(*pieces) if pieces else [()]:
            texts = [t for t, _ in combination]
            asm = opcode + ("\t" + ", ".join(texts) if texts else "") + ";"
            out_vars = [v for t, vs in combination[:outs] for v in vs]
            in_vars = [v for t, vs in combination[outs:] for v in vs]
            in_vars += [(var, vtype) for var, vtype, _ in mods]
            base = "%s_%s" % (mnemonic, "_".join(type_tag(vs) for _, vs in combination) or "none")
            name, k = base, 1
            while name in names:
                k += 1
                name = "%s_%d" % (base, k)
            names.add(name)
            entries.append({
                "name": name,
                "asm": asm,
                "operands": {
                    "outs": [{"name": n, "type": t} for n, t in out_vars],
                    "ins": [{"name": n, "type": t} for n, t in in_vars],
                },
            })
    return entries


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__.splitlines()[0] + "\n")
        return 2
    with open(sys.argv[1], "w") as out:
        json.dump(build(), out, indent=1)
        out.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
