#!/usr/bin/env python3
"""Usage: tools/sass90/wgmma_registers.py [--nvcc PATH] [--nvdisasm PATH] [--json OUT.json]
                                        [--keep DIR] [--jobs J] [--verbose]

Reads from nvcc's own code which registers the warpgroup matrix words (wgmma.mma_async: HGMMA,
IGMMA, BGMMA and the fp8 keys 0x19f3 and 0x1df3) read, and how their shape field encodes N.
Each kernel issues one `wgmma.mma_async` (sm_90a, -O3) whose operands come from places that tell
them apart: the A descriptor from the parameter at c[0x0][0x218], the B descriptor from
c[0x0][0x220], an A fragment from four loads of `ain`, the accumulators from one load of `out`
each, stored back after the word. The kernels cover every type (f16, bf16, tf32, e4m3/e5m2 in
each pairing, s8/u8 in each pairing with and without .satfinite, b1), f16 and f32 accumulators,
A from a descriptor and from registers, every N the PTX allows for one type of each kind (N = 8
to 256 in steps of 8; 8, 16, 24 and steps of 16 from 32 for s8/u8 and b1), the scale operands
(scale-d from a predicate and as 0, imm-scale-a/b of -1, transposes) at N = 8 and 64, and the
sparse forms (.sp, with their metadata register) at N = 8, 64 and 256.

For each word the script follows the listing before it (the reference's text of every other
word; the matrix word's register fields read from its bits: the destination in bits 16-23, the
accumulator in 64-71, A's descriptor in 24-29 or A's register in 24-31 with B's descriptor in
32-37, the sparse metadata in 40-47) and reports, per key and form:
  - where ptxas put each operand relative to the field that names it: A's descriptor in
    URx..URx+1 and B's in URx+2..URx+3 of a descriptor field URx (B's alone after A's
    registers); A's four registers from Ra on; the accumulators from Rc on, as many as the shape
    gives (N/2 of 32-bit, N/4 of 16-bit accumulators), and the word writes the same range from Rd;
  - that no other instruction reads those registers between their load and the word;
  - the value of bits 53-59 (the shape) against N, and the other bits that change with the type.
Exit status 1 when a word does not read its operands so. nvcc and the reference disassembler
are found as the other tools of this folder find them; --json writes every kernel's record,
--keep keeps the sources and cubins.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sass90lib as L  # noqa: E402

MATRIX_KEYS = {0x19f0: "HGMMA", 0x1df0: "HGMMA", 0x19f1: "IGMMA", 0x1df1: "IGMMA", 0x19f2: "BGMMA",
               0x1df2: "BGMMA", 0x19f3: "fp8", 0x1df3: "fp8"}
REGISTER_A_KEYS = {k for k in MATRIX_KEYS if k & 0x1000 and k & 0x0400}  # the 0x1dfX keys
PARAM_OUT, PARAM_ADESC, PARAM_BDESC, PARAM_SCALE, PARAM_AIN, PARAM_META = 0x210, 0x218, 0x220, 0x228, 0x230, 0x238
RZ, URZ = 255, 63

N_EVERY8 = list(range(8, 257, 8))
N_INTEGER = [8, 16, 24] + list(range(32, 257, 16))


class Form:
    """One wgmma.mma_async: its types, shape and operands."""

    def __init__(self, family, atype, btype, dtype, n, a_regs, scale="p", neg=False, trans=False, sat=False,
                 sparse=False):
        self.family, self.atype, self.btype, self.dtype = family, atype, btype, dtype
        self.n, self.a_regs, self.scale, self.neg, self.trans, self.sat, self.sparse = \
            n, a_regs, scale, neg, trans, sat, sparse
        k = {"f16": 16, "bf16": 16, "tf32": 8, "fp8": 32, "int8": 32, "b1": 256}[family]
        self.k = k * 2 if sparse else k
        self.nb_acc = n // 4 if dtype == "f16" else n // 2

    @property
    def name(self):
        parts = ["k", self.family, self.atype, self.btype, self.dtype, "n%d" % self.n,
                 "regs" if self.a_regs else "desc", "sp" if self.sparse else "", "sat" if self.sat else "",
                 "neg" if self.neg else "", "tr" if self.trans else "", "scale" + self.scale]
        return "_".join(p for p in parts if p)

    def ptx(self):
        """The instruction text, with %N placeholders numbered as source() hands the operands."""
        shape = "m64n%dk%d" % (self.n, self.k)
        head = "wgmma.mma_async%s.sync.aligned.%s%s.%s.%s.%s%s" % (
            ".sp" if self.sparse else "", shape, ".satfinite" if self.sat else "", self.dtype, self.atype,
            self.btype, ".and.popc" if self.family == "b1" else "")
        i = self.nb_acc
        d = "{" + ",".join("%%%d" % j for j in range(self.nb_acc)) + "}"
        if self.a_regs:
            a = "{%%%d,%%%d,%%%d,%%%d}" % (i, i + 1, i + 2, i + 3)
            i += 4
        else:
            a = "%%%d" % i
            i += 1
        b = "%%%d" % i
        i += 1
        ops = [d, a, b]
        if self.sparse:
            ops += ["%%%d" % i, "0"]
            i += 1
        ops.append("p" if self.scale == "p" else self.scale)
        if self.family in ("f16", "bf16", "tf32", "fp8"):
            ops += ["-1", "-1"] if self.neg else ["1", "1"]
        if self.family in ("f16", "bf16"):
            t = "1" if self.trans else "0"
            ops += [t] if self.a_regs else [t, t]
        setp = "setp.ne.b32 p, %%%d, 0; " % i if self.scale == "p" else ""
        return "{ .reg .pred p; %s%s %s; }" % (setp, head, ", ".join(ops))

    def source(self):
        acc_type, constraint = ("float", "f") if self.dtype == "f32" else ("unsigned", "r")
        outs = ", ".join('"+%s"(d[%d])' % (constraint, j) for j in range(self.nb_acc))
        ins = ['"r"(a[%d])' % j for j in range(4)] if self.a_regs else ['"l"(adesc)']
        ins.append('"l"(bdesc)')
        if self.sparse:
            ins.append('"r"(meta[threadIdx.x])')
        if self.scale == "p":
            ins.append('"r"(scale)')
        return r'''
extern "C" __global__ void %(name)s(%(acc)s* out, uint64_t adesc, uint64_t bdesc, int scale, const unsigned* ain,
                                    const unsigned* meta) {
  %(acc)s d[%(nb)d];
  for (int k = 0; k < %(nb)d; ++k) d[k] = out[threadIdx.x + 128 * k];
  unsigned a[4] = {ain[threadIdx.x], ain[threadIdx.x + 128], ain[threadIdx.x + 256], ain[threadIdx.x + 384]};
  (void)a; (void)meta; (void)adesc; (void)scale;
  asm volatile("wgmma.fence.sync.aligned;");
  asm volatile("%(ptx)s" : %(outs)s : %(ins)s);
  asm volatile("wgmma.commit_group.sync.aligned;");
  asm volatile("wgmma.wait_group.sync.aligned 0;");
  for (int k = 0; k < %(nb)d; ++k) out[threadIdx.x + 128 * k] = d[k];
}
''' % {"name": self.name, "acc": acc_type, "nb": self.nb_acc, "ptx": self.ptx(), "outs": outs,
       "ins": ", ".join(ins)}


def forms():
    out = []
    # Every N of one type of each kind, A from a descriptor and from registers.
    for family, at, bt, dt, ns in (("f16", "f16", "f16", "f32", N_EVERY8), ("tf32", "tf32", "tf32", "f32", N_EVERY8),
                                   ("fp8", "e4m3", "e4m3", "f32", N_EVERY8), ("int8", "s8", "s8", "s32", N_INTEGER),
                                   ("b1", "b1", "b1", "s32", N_INTEGER)):
        for n in ns:
            for a_regs in (False, True):
                out.append(Form(family, at, bt, dt, n, a_regs))
    # Every type, accumulator type and scale operand at two N.
    variants = [("f16", "f16", "f16", dt) for dt in ("f32", "f16")] + [("bf16", "bf16", "bf16", "f32"),
                                                                       ("tf32", "tf32", "tf32", "f32")]
    variants += [("fp8", at, bt, dt) for at in ("e4m3", "e5m2") for bt in ("e4m3", "e5m2") for dt in ("f32", "f16")]
    variants += [("int8", at, bt, "s32") for at in ("s8", "u8") for bt in ("s8", "u8")]
    variants += [("b1", "b1", "b1", "s32")]
    for family, at, bt, dt in variants:
        for n in (8, 64):
            for a_regs in (False, True):
                scales = [dict(scale="p"), dict(scale="0")]
                if family in ("f16", "bf16", "tf32", "fp8"):
                    scales.append(dict(scale="p", neg=True, trans=family in ("f16", "bf16")))
                if family == "int8":
                    scales.append(dict(scale="p", sat=True))
                for extra in scales:
                    f = Form(family, at, bt, dt, n, a_regs, **extra)
                    if not any(g.name == f.name for g in out):
                        out.append(f)
    # The sparse forms.
    for family, at, bt, dt in (("f16", "f16", "f16", "f32"), ("bf16", "bf16", "bf16", "f32"),
                               ("tf32", "tf32", "tf32", "f32"), ("fp8", "e4m3", "e5m2", "f32"),
                               ("fp8", "e4m3", "e4m3", "f16"), ("int8", "s8", "u8", "s32")):
        for n in (8, 64, 256) if family != "int8" else (8, 64, 256):
            for a_regs in (False, True):
                out.append(Form(family, at, bt, dt, n, a_regs, sparse=True))
    return out


def find_nvcc(arg):
    for cand in (arg, os.environ.get("NVCC"), shutil.which("nvcc"),
                 os.path.join(L.find_cuda_home(), "bin", "nvcc")):
        if cand and os.path.isfile(cand) and os.access(cand, os.X_OK):
            return cand
    sys.exit("error: nvcc not found; pass --nvcc PATH or set NVCC or CUDA_HOME")


def compile_group(nvcc, work, index, group):
    source = os.path.join(work, "wgmma_%02d.cu" % index)
    cubin = source[:-3] + ".cubin"
    with open(source, "w") as f:
        f.write("#include <cstdint>\n" + "".join(form.source() for form in group))
    result = subprocess.run([nvcc, "-cubin", "-arch=sm_90a", "-O3", "-w", "-o", cubin, source],
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("error: nvcc failed on %s:\n%s" % (source, result.stderr[-3000:]))
    with open(cubin, "rb") as f:
        return dict(L.cubin_text_sections(f.read()))


# ---------------------------------------------------------------------------------------------
# The listing before the matrix word

NO_DESTINATION = ("ST", "STG", "STS", "STL", "RED", "REDG", "BAR", "WARPGROUP", "EXIT", "BRA", "NOP", "MEMBAR",
                  "WARPSYNC", "DEPBAR", "FENCE")
REG = re.compile(r"\b(U?R)(\d+|Z)(\.64)?\b")


def registers_in(text):
    """{(kind, id)} of the registers an operand's text names, a .64 register with the one above."""
    out = set()
    for kind, reg, wide in REG.findall(text):
        if reg == "Z":
            continue
        for i in range(2 if wide else 1):
            out.add((kind, int(reg) + i))
    return out


def reads_and_writes(text, mnemonic, modifiers, ops):
    """({registers read}, {registers written}) of a non-matrix instruction by its text."""
    if mnemonic in NO_DESTINATION or not ops:
        return set().union(*(registers_in(o) for o in ops)) if ops else set(), set()
    dest = registers_in(ops[0])
    if "64" in modifiers and dest:
        kind, first = min(dest)
        dest = {(kind, first), (kind, first + 1)}
    if "128" in modifiers and dest:
        kind, first = min(dest)
        dest = {(kind, first + i) for i in range(4)}
    reads = set().union(*(registers_in(o) for o in ops[1:])) if len(ops) > 1 else set()
    return reads, dest


CBANK = re.compile(r"c\[0x0\]\[(0x[0-9a-f]+)\]")
ADDRESS = re.compile(r"\[(R\d+)(?:\.64)?(?:\+(0x[0-9a-f]+))?\]")


def follow(texts):
    """What each register holds before each word: {(kind, id): (source, index)} with source a
    parameter offset (a descriptor's halves 0 and 1) or "ain"/"out"/"meta" (index: the element
    loaded, threadIdx.x + 128 * index). Returns the list of (contents, reads of each word)."""
    holds = {}
    bases = {}  # general register -> parameter offset of the pointer it holds
    states = []
    for text in texts:
        states.append(dict(holds))
        if not text:
            continue
        guard, mnemonic, modifiers, ops = L.split_text(text)
        reads, writes = reads_and_writes(text, mnemonic, modifiers, ops)
        for reg in writes:
            holds.pop(reg, None)
        if mnemonic in ("ULDC", "LDC") and len(ops) == 2:
            m = CBANK.search(ops[1])
            if m:
                offset = int(m.group(1), 16)
                for i, reg in enumerate(sorted(writes)):
                    holds[reg] = (offset, i)
                if mnemonic == "LDC" and "64" in modifiers:
                    bases[min(writes)[1]] = offset
        elif mnemonic == "IMAD" and "WIDE" in modifiers and len(ops) == 4:
            # IMAD.WIDE.U32 R2, R5, 0x4, R2: the pointer plus threadIdx.x, in the same pair.
            dest, added = registers_in(ops[0]), registers_in(ops[3])
            if dest and added and min(added)[1] in bases:
                bases[min(dest)[1]] = bases[min(added)[1]]
        elif mnemonic == "LDG" and len(ops) == 2:
            m = ADDRESS.search(ops[1])
            if m and int(m.group(1)[1:]) in bases:
                source = {PARAM_OUT: "out", PARAM_AIN: "ain", PARAM_META: "meta"}.get(bases[int(m.group(1)[1:])])
                if source:
                    index = int(m.group(2), 16) // 0x200 if m.group(2) else 0
                    for reg in writes:
                        holds[reg] = (source, index)
        for reg in writes:
            if reg[0] == "R" and reg[1] in bases and mnemonic not in ("LDC", "IMAD"):
                del bases[reg[1]]
    return states


def matrix_fields(word):
    key = L.opcode_key(word)
    fields = {"Rd": L.bits_of(word, 16, 23), "Rc": L.bits_of(word, 64, 71), "shape": L.bits_of(word, 53, 59)}
    if key in REGISTER_A_KEYS:
        fields["Ra"] = L.bits_of(word, 24, 31)
        fields["URb"] = L.bits_of(word, 32, 37)
    else:
        fields["URa"] = L.bits_of(word, 24, 29)
    if L.bits_of(word, 73, 73) and key & 0xBFF != 0x9F2:
        fields["Re"] = L.bits_of(word, 40, 47)
    return fields


def check_kernel(form, words, texts):
    """The record of one kernel: its matrix word's fields and where its operands are."""
    index = next((i for i, w in enumerate(words) if L.opcode_key(w) in MATRIX_KEYS), None)
    ptx = form.ptx()
    record = {"kernel": form.name, "ptx": ptx[ptx.index("wgmma"):].rstrip("; }"), "faults": []}
    if index is None:
        record["faults"].append("no matrix word")
        return record
    word = words[index]
    key = L.opcode_key(word)
    f = matrix_fields(word)
    record.update(key="0x%04x" % key, word=L.hexword(word), text=texts[index], fields=f)
    holds = follow(texts)[index]
    faults = record["faults"]

    def expect(kind, first, count, source, what):
        for i in range(count):
            got = holds.get((kind, first + i))
            if got != source(i):
                faults.append("%s: %s%d holds %s, not %s" % (what, kind, first + i, got, source(i)))

    descriptor = f["URb"] if key in REGISTER_A_KEYS else f["URa"]
    if key not in REGISTER_A_KEYS:
        expect("UR", descriptor, 2, lambda i: (PARAM_ADESC, i), "A descriptor")
    expect("UR", descriptor + 2, 2, lambda i: (PARAM_BDESC, i), "B descriptor")
    if key in REGISTER_A_KEYS:
        expect("R", f["Ra"], 4, lambda i: ("ain", i), "A fragment")
    if form.scale == "0" and f["Rc"] == RZ:
        record["accumulator_input"] = "RZ"
    else:
        expect("R", f["Rc"], form.nb_acc, lambda i: ("out", i), "accumulator")
    if form.sparse:
        expect("R", f["Re"], 1, lambda i: ("meta", 0), "sparse metadata")
    # Which registers hold each operand, relative to the field naming it.
    where = collections.defaultdict(list)
    for (kind, reg), (source, i) in holds.items():
        where[str(source)].append("%s%d" % (kind, reg))
    # Nothing else reads the operand registers between their load and the word.
    operand_regs = set()
    if key not in REGISTER_A_KEYS:
        operand_regs |= {("UR", descriptor + i) for i in range(2)}
    operand_regs |= {("UR", descriptor + 2 + i) for i in range(2)}
    if key in REGISTER_A_KEYS:
        operand_regs |= {("R", f["Ra"] + i) for i in range(4)}
    if f["Rc"] != RZ:
        operand_regs |= {("R", f["Rc"] + i) for i in range(form.nb_acc)}
    accesses = []
    last_write = {}
    for i, text in enumerate(texts[:index]):
        if not text:
            continue
        _, mnemonic, modifiers, ops = L.split_text(text)
        reads, writes = reads_and_writes(text, mnemonic, modifiers, ops)
        accesses.append((i, text, reads))
        for reg in writes & operand_regs:
            last_write[reg] = i
    for i, text, reads in accesses:
        for reg in reads & operand_regs:
            if reg in last_write and i > last_write[reg]:
                faults.append("%s%d is read at 0x%x (%s) before the word" % (reg[0], reg[1], i * 16, text))
    # The word writes its destination range: the stores after it write out[k] from Rd + k.
    stored = {}
    for text in texts[index + 1:]:
        if not text:
            continue
        _, mnemonic, modifiers, ops = L.split_text(text)
        if mnemonic == "STG" and len(ops) == 2:
            m = ADDRESS.search(ops[0])
            offset = int(m.group(2), 16) // 0x200 if m and m.group(2) else 0
            for kind, reg in registers_in(ops[1]):
                stored[offset] = reg
    for k in range(form.nb_acc):
        if stored.get(k) != f["Rd"] + k:
            faults.append("out[%d] is stored from R%s, not R%d" % (k, stored.get(k), f["Rd"] + k))
    return record


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--nvcc")
    ap.add_argument("--nvdisasm")
    ap.add_argument("--json")
    ap.add_argument("--keep")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    nvcc = find_nvcc(a.nvcc)
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    work = a.keep or tempfile.mkdtemp(prefix="wgmma_registers_")
    os.makedirs(work, exist_ok=True)
    all_forms = forms()
    groups = [all_forms[i:i + 24] for i in range(0, len(all_forms), 24)]
    sections = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        for found in pool.map(lambda item: compile_group(nvcc, work, *item), enumerate(groups)):
            sections.update(found)
    words_of = {}
    flat = []
    for form in all_forms:
        text = sections.get(".text." + form.name)
        if text is None:
            sys.exit("error: no text section for %s" % form.name)
        words_of[form.name] = [L.word_to_int(text[i:i + 16]) for i in range(0, len(text) - 15, 16)]
        flat.extend(words_of[form.name])
    texts = L.disassemble(nvdisasm, flat)
    records = []
    at = 0
    for form in all_forms:
        words = words_of[form.name]
        record = check_kernel(form, words, [t or "" for t in texts[at:at + len(words)]])
        at += len(words)
        record.update(family=form.family, types="%s.%s.%s" % (form.dtype, form.atype, form.btype), n=form.n,
                      a="registers" if form.a_regs else "descriptor", sparse=form.sparse, scale=form.scale,
                      neg=form.neg, trans=form.trans, sat=form.sat, accumulators=form.nb_acc)
        records.append(record)
    if not a.keep:
        shutil.rmtree(work)

    faulty = [r for r in records if r["faults"]]
    per_key = collections.defaultdict(list)
    for r in records:
        per_key[r.get("key", "none")].append(r)
    print("%d kernels, %d whose matrix word does not read its operands as expected" % (len(records), len(faulty)))
    for key in sorted(per_key):
        rs = per_key[key]
        forms_seen = sorted({"%s%s %s A from %s" % (r["family"], ".sp" if r["sparse"] else "", r["types"], r["a"])
                             for r in rs})
        print("\n%s (%s): %d kernels" % (key, MATRIX_KEYS.get(int(key, 16), "?") if key != "none" else "", len(rs)))
        for text in forms_seen:
            print("    " + text)
        shapes = collections.defaultdict(set)
        for r in rs:
            if "fields" in r:
                shapes[(r["family"], r["sparse"], r["types"].split(".")[0])].add((r["n"], r["fields"]["shape"]))
        for (family, sparse, dtype), pairs in sorted(shapes.items()):
            print("    shape bits 53-59 of %s%s %s: %s" % (family, ".sp" if sparse else "", dtype,
                                                            " ".join("N%d=%d" % p for p in sorted(pairs))))
        high = collections.defaultdict(set)
        for r in rs:
            if "word" in r:
                w = int(r["word"], 16)
                # Bits 72-83 hold the type and mode bits of these keys; 84-86 the matrix scoreboard.
                high[L.bits_of(w, 72, 83)].add("%s%s%s%s" % (r["types"], ".sat" if r["sat"] else "",
                                                             ".neg" if r["neg"] else "", ".sp" if r["sparse"] else ""))
        for value, names in sorted(high.items()):
            print("    bits 72-83 = 0x%03x: %s" % (value, ", ".join(sorted(names))))
    for r in faulty[: None if a.verbose else 30]:
        print("  %s %s: %s" % (r["kernel"], r.get("text", ""), "; ".join(r["faults"])))
    if a.json:
        with open(a.json, "w") as f:
            f.write("[\n" + ",\n".join(json.dumps(r, sort_keys=True) for r in records) + "\n]\n")
    return 1 if faulty else 0


if __name__ == "__main__":
    sys.exit(main())
