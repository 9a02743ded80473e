#!/usr/bin/env python3
"""Usage: recipes.py DESC_DIR [--nvdisasm PATH] [--json]

Builds the instructions that the instrumentation creates by class name, as its recipes give the
values (unnamed values keep the class's empty-instruction value), from the description source with
a model of the library's encoder, and shows each word with the reference disassembler's reading
next to the instruction the recipe means. The store recipe decodes its stored template words and
patches them. Exit status 1 when a word is refused or reads otherwise than expected.

With --json the golden words are printed as JSON ({class, values, word, text}; values by source
path: operand, list/sub-operand, operand/constraint; the store rows name their template) for tests
to keep.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desc_source as D  # noqa: E402
import sass90lib as L  # noqa: E402

CTRL = {"batch_t": 0, "pm_pred": 0, "req_bit_set": 0, "usched_info": 0}
LOADCTRL = dict(CTRL, dst_wr_sb=0, src_rel_sb=0xFF)

# (class, values by source path, expected reference text); special-register numbers as the
# description's map gives them: SR_TID.Z 35, SR_CTAID.X 37, SR_GLOBALTIMERLO 82, SR_VIRTUALSMID 67.
RECIPES = [
    ("bra__CONV_DIV", dict(CTRL, **{"Pg": 0, "Pg@not": 1, "Pp": 7, "Pp@not": 0, "sImm": 0x90,
                                    "Opcode/depth": 0, "Opcode/cond": 0}), "@!P0 BRA 0xa0"),
    ("shl__RuIR_RIR", dict(CTRL, **{"Pg": 7, "Ra": 7, "Sb": 5, "Rd": 7, "Opcode/cw": 0, "Ra/reuse_src_a": 0}),
     "SHF.L.U32 R7, R7, 0x5, RZ"),
    ("cs2r_", dict(CTRL, **{"Pg": 7, "Pg@not": 0, "Rd": 2, "SRa": 82, "Opcode/sz": 1}), "CS2R R2, SR_GLOBALTIMERLO"),
    ("s2r_", dict(LOADCTRL, **{"Pg": 7, "Pg@not": 0, "Rd": 0, "SRa": 35}), "S2R R0, SR_TID.Z"),
    ("s2r_", dict(LOADCTRL, **{"Pg": 7, "Pg@not": 0, "Rd": 9, "SRa": 67, "dst_wr_sb": 1}), "S2R R9, SR_VIRTUALSMID"),
    ("s2ur_", dict(LOADCTRL, **{"UPg": 7, "UPg@not": 0, "URd": 4, "SRa": 37, "dst_wr_sb": 0xFF}),
     "S2UR UR4, SR_CTAID.X"),
    ("uldc_const__RCR", dict(CTRL, **{"UPg": 7, "UPg@not": 0, "URd": 6, "Sa/c_first/Sa_bank": 0,
                                      "Sa/c_second/Sa_addr": 0xC, "Opcode/sz": 4}), "ULDC UR6, c[0x0][0xc]"),
    ("uldc_const__RCR", dict(CTRL, **{"UPg": 7, "UPg@not": 0, "URd": 4, "Sa/c_first/Sa_bank": 0,
                                      "Sa/c_second/Sa_addr": 0x208, "Opcode/sz": 5}), "ULDC.64 UR4, c[0x0][0x208]"),
    ("ldc__RaNonRZ", dict(LOADCTRL, **{"Pg": 7, "Pg@not": 0, "Rd": 7, "Sa/c_first/Sa_bank": 0,
                                       "Sa/c_second/Ra": 0xFF, "Sa/c_second/Ra_offset": 8,
                                       "Opcode/sz": 4, "Opcode/ad": 0}), "LDC R7, c[0x0][0x8]"),
    ("ldc__RaNonRZ", dict(LOADCTRL, **{"Pg": 7, "Pg@not": 0, "Rd": 2, "Sa/c_first/Sa_bank": 0,
                                       "Sa/c_second/Ra": 0xFF, "Sa/c_second/Ra_offset": 0x220,
                                       "Opcode/sz": 5, "Opcode/ad": 0}), "LDC.64 R2, c[0x0][0x220]"),
    ("uimad_x__URURUR_URURUR", dict(CTRL, **{"UPg": 7, "UPg@not": 0, "URd": 4, "URa": 7, "URb": 8, "URc": 4,
                                             "UPp": 7, "UPp@not": 1, "URc@invert": 0, "Opcode/fmt": 1,
                                             "Opcode/X": 0, "req_bit_set": 4}), "UIMAD UR4, UR7, UR8, UR4"),
    ("imad_x__RUR_RUR", dict(CTRL, **{"Pg": 7, "Pg@not": 0, "Rd": 0, "Ra": 7, "URb": 4, "Rc": 0, "Pp": 7,
                                      "Pp@not": 1, "Rc@invert": 0, "Opcode/fmt": 1, "Opcode/X": 0,
                                      "Ra/reuse_src_a": 0, "Rc/reuse_src_c": 0, "req_bit_set": 1}),
     "IMAD R0, R7, UR4, R0"),
    ("iadd_noimm__RRR_RRR", dict(CTRL, **{"Pg": 7, "Pg@not": 0, "Pu": 7, "Rd": 4, "Ra": 6, "Ra@negate": 0,
                                          "Rb": 4, "Rb@negate": 0, "Ra/reuse_src_a": 0, "Rb/reuse_src_b": 0}),
     "IADD3 R4, R6, R4, RZ"),
    ("iadd_noimm__RUR_RUR", dict(CTRL, **{"Pg": 7, "Pg@not": 0, "Pu": 0, "Rd": 4, "Ra": 6, "Ra@negate": 0,
                                          "URb": 4, "URb@negate": 0}), "IADD3 R4, P0, R6, UR4, RZ"),
    ("lea_lo_noimm__RRR_RRR", dict(CTRL, **{"Pg": 7, "Pg@not": 0, "Pu": 7, "Ra": 6, "Ra@negate": 0, "Rd": 3,
                                            "Rb": 3, "Rb@negate": 0, "scaleU5": 1, "Opcode/hilo": 1,
                                            "Ra/reuse_src_a": 0, "Rb/reuse_src_b": 0}),
     "LEA.HI R3, R6, R3, RZ, 0x1"),
    ("lea_lo_noimm__RUR_RUR", dict(CTRL, **{"Pg": 7, "Pg@not": 0, "Pu": 7, "Ra": 6, "Ra@negate": 0, "Rd": 5,
                                            "URb": 5, "URb@negate": 0, "scaleU5": 1, "Opcode/hilo": 1}),
     "LEA.HI R5, R6, UR5, RZ, 0x1"),
]

# The store templates (16 bytes each, in storage order) and their patches.
STG_TEMPLATES = [
    ("86 79 00 02 05 28 00 00 04 19 10 0c 00 e2 0f 00", {"Pg": 7, "Pg@not": 0, "Rb": 4,
     "memoryDescriptor/desc_first/URa": 4, "memoryDescriptor/desc_second/Ra": 2,
     "memoryDescriptor/desc_second/Ra_offset": 0x0, "Opcode/sz": 4, "usched_info": 0}, "STG.E [R2.64], R4"),
    ("86 79 00 02 04 08 00 00 04 1b 10 0c 00 e2 0f 00", {"Pg": 0, "Pg@not": 0, "Rb": 6,
     "memoryDescriptor/desc_first/URa": 4, "memoryDescriptor/desc_second/Ra": 2,
     "memoryDescriptor/desc_second/Ra_offset": 0x10, "Opcode/sz": 5, "usched_info": 0},
     "@P0 STG.E.64 [R2.64+0x10], R6"),
]


def build(src):
    by_name = {c["class"]: c for c in src["classes"]}
    out = []
    for cname, vals, expect in RECIPES:
        codec = D.Codec(src, by_name[cname])
        shell = codec.decode(codec.shell_word())
        unknown = [p for p in vals if p not in shell]
        if unknown:
            raise SystemExit("error: %s has no %s" % (cname, ", ".join(unknown)))
        shell.update(vals)
        out.append((cname, codec.encode(shell), expect, vals))
    for text, patch, expect in STG_TEMPLATES:
        w = L.word_to_int(bytes.fromhex(text.replace(" ", "")))
        codec = D.Codec(src, by_name["stg__DESC_R"])
        vals = codec.decode(w)
        if codec.encode(vals) != w:
            raise SystemExit("error: store template %s does not re-encode" % text)
        vals.update(patch)
        out.append(("stg__DESC_R", codec.encode(vals), expect, dict(patch, template=text)))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("desc_dir")
    ap.add_argument("--nvdisasm")
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    built = build(D.load(a.desc_dir))
    # Each word alone at address 0, so that branch targets read as offsets from 0x10.
    texts = [L.disassemble(nvdisasm, [w])[0] for _, w, _, _ in built]
    bad = 0
    rows = []
    for (cname, w, expect, vals), t in zip(built, texts):
        ok = t == expect
        bad += not ok
        rows.append({"class": cname, "values": vals, "word": L.hexword(w), "text": t})
        if not a.json:
            print("%-4s %-24s %s  %s%s" % ("ok" if ok else "BAD", cname, L.hexword(w), t,
                                          "" if ok else "   (expected %s)" % expect))
    if a.json:
        print("[\n" + ",\n".join("  " + json.dumps(r) for r in rows) + "\n]")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
