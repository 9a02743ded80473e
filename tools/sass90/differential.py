#!/usr/bin/env python3
"""Usage: differential.py draw OUT.txt [--per-key N] [--seed S] [--keys KEY ...] [--nvdisasm PATH]
       differential.py check WORDS.txt [--build DIR | --pivane PATH] [--nvcc PATH] [--desc DIR] [--json OUT]
       differential.py sample WORDS.txt CHECK.json GOLDEN.txt [--per-key N] [--nvdisasm PATH]

The differential test of the sm_90 description against the reference disassembler.

draw: for every opcode key that the reference reads (data/reference_keys.json) and that has a
class, words drawn at random among those the reference accepts: a class of the key is picked, its
constants and key are set, and every bit it owns (its fields) is set at random; the reference keeps
the words it reads with a syntax. A fixed seed makes the draw repeatable. OUT.txt holds one word a
line, "KEY PC WORD TEXT": the reference's text of the word read at PC, which is where check places
it (words are laid out in chunks of a container kernel's length).

check: the words go into the text of a container kernel (compiled now with nvcc, its words
replaced chunk by chunk), `pivane disasm --json` decodes them through the library, and each
decoded instruction is rendered in the reference's syntax (compare.py) and compared with the
stored text. Per opcode key: words, decoded, agreeing. No reference is needed, so CI runs it on
the committed sample. Exit status 1 when a word does not decode (but one the sample marks "?", which
did not decode when the sample was made), or when a word that the sample marks as agreeing ("="
before its text) no longer agrees.
The library side of the bit-exact re-encoding is the C++ test tests/sass90/differential_test.cpp,
which reads the same files (PV_SASS90_DIFFERENTIAL names a drawn file instead of the sample).

sample: the first N words per key of a draw that check has read (its --json output), for the
committed golden file; each line records whether the rendering agreed ("=") or not ("!"), or the
word did not decode ("?"), when it was made, and the reference's text at the word's new pc.
"""
import argparse
import collections
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_desc as C  # noqa: E402
import compare as CMP  # noqa: E402
import desc_source as D  # noqa: E402
import sass90lib as L  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
WORD = 16
# The text of a word that the reference reads but prints no syntax for (an instruction newer than
# the reference): such a word only has to decode and re-encode.
NO_SYNTAX = "(no syntax)"
# A straight-line kernel whose text holds the words under test: no branches, calls or
# relocations that depend on its own words.
CONTAINER = r"""
extern "C" __global__ void container(float* data) {
  float x = data[threadIdx.x];
#pragma unroll
  for (int i = 0; i < 4096; ++i) x = x * 1.000244140625f + 0.5f;
  data[threadIdx.x] = x;
}
"""


def field_mask(layout_owner):
    """The bits that a class's fields own (not its constants)."""
    m = 0
    for b, owner in layout_owner.items():
        if not owner.startswith("const:"):
            m |= 1 << b
    return m


def class_word(ck, c):
    """(constant word, field mask) of a class c of the checker ck, the key's bits in the constant word."""
    owner, consts, _ = ck.field_layout(c)
    key = D.opcode_of(c)
    base = (key & 0xFFF) | (((key >> 12) & 1) << 91)
    for bits, value in consts:
        base = D.insert(base, bits, value)
    return base, field_mask(owner)


def class_draws(src):
    """{key: [(constant word, field mask)]} of every class."""
    ck = C.Checker(src)
    out = collections.defaultdict(list)
    for c in src["classes"]:
        out[D.opcode_of(c)].append(class_word(ck, c))
    return out


def draw(a):
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    src = D.load(a.desc)
    with open(os.path.join(HERE, "data", "reference_keys.json")) as f:
        ref = json.load(f)["keys"]
    forms = class_draws(src)
    keys = [int(k, 16) for k in (a.keys or ref)]
    keys = sorted(k for k in keys if ref.get("0x%04x" % k, {}).get("syntax") and k in forms)
    rng = random.Random(a.seed)
    kept = collections.defaultdict(list)
    todo = list(keys)
    for _ in range(a.rounds):
        if not todo:
            break
        words = []
        for k in todo:
            for _ in range(a.per_key * 2):
                base, mask = rng.choice(forms[k])
                words.append(base | (rng.getrandbits(128) & mask))
        texts = L.disassemble(nvdisasm, words)
        for w, t in zip(words, texts):
            k = L.opcode_key(w)
            if t and len(kept[k]) < a.per_key and w not in kept[k]:
                kept[k].append(w)
        todo = [k for k in todo if len(kept[k]) < a.per_key]
    write_draw(nvdisasm, keys, kept, a.per_key, a.chunk, a.out)


def write_draw(nvdisasm, keys, kept, per_key, chunk, out):
    """Writes the kept words ({key: [word]}) of the keys as a draw, "KEY PC WORD TEXT" a line, with
    the texts as the reference reads the words at the pcs that check gives them."""
    ordered = [(k, w) for k in keys for w in kept[k]]
    lines = []
    for start in range(0, len(ordered), chunk):
        part = ordered[start:start + chunk]
        texts = L.disassemble(nvdisasm, [w for _, w in part], batch=chunk)
        for i, ((k, w), t) in enumerate(zip(part, texts)):
            if t is not None:
                lines.append("0x%04x 0x%x %s %s" % (k, i * WORD, L.hexword(w), CMP.normalise(t) or NO_SYNTAX))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    short = [k for k in keys if len(kept[k]) < per_key]
    print("%d keys, %d words drawn; keys with fewer than %d words the reference reads: %d %s"
          % (len(keys), len(lines), per_key, len(short), " ".join("0x%04x:%d" % (k, len(kept[k])) for k in short)))


def read_words(path):
    """[(key, pc, word, mark, text)]; mark is "=", "!" or "?" in a sample, None in a draw."""
    out = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            key, pc, word, rest = line.split(" ", 3)
            mark = None
            if rest[:2] in ("= ", "! ", "? "):
                mark, rest = rest[0], rest[2:]
            out.append((int(key, 16), int(pc, 16), L.parse_word(word), mark, rest))
    return out


def find_nvcc(arg):
    nvcc = arg or os.environ.get("NVCC") or shutil.which("nvcc")
    if not nvcc:
        sys.exit("error: nvcc not found: pass --nvcc or put it on PATH")
    return nvcc


def container(nvcc, tmp):
    """(cubin bytes, offset of the kernel's text in the file, its length in words)."""
    cu = os.path.join(tmp, "container.cu")
    cubin = os.path.join(tmp, "container.cubin")
    with open(cu, "w") as f:
        f.write(CONTAINER)
    p = subprocess.run([nvcc, "-cubin", "-arch=sm_90", "-o", cubin, cu], capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("error: compiling the container kernel failed: %s" % p.stderr.strip()[:400])
    with open(cubin, "rb") as f:
        data = f.read()
    for name, body in L.cubin_text_sections(data):
        if name == ".text.container":
            return data, data.index(body), len(body) // WORD
    sys.exit("error: the container cubin holds no .text.container")


class RawDecoder:
    """Decodes raw words through the library: laid into the text of a container kernel (compiled
    once), a chunk of at most `length` words at a time, and read back with `pivane disasm --json`."""

    def __init__(self, pivane, nvcc, tmp):
        self.pivane = pivane
        self.data, self.offset, self.length = container(nvcc, tmp)
        self.path = os.path.join(tmp, "chunk.cubin")

    def decode_chunk(self, body):
        """{pc: pivane's instruction} of the words of body (bytes, at most `length` words), pcs from
        0; words no class decodes are left out."""
        if len(body) > self.length * WORD or len(body) % WORD:
            raise ValueError("a chunk holds at most %d whole words" % self.length)
        with open(self.path, "wb") as f:
            f.write(self.data[:self.offset] + body + self.data[self.offset + len(body):])
        kernels, _ = CMP.pivane_json(self.pivane, self.path)
        return {i["pc"]: i for k in kernels if k.get("kernel") == "container"
                for i in k["instructions"] if i["pc"] < len(body) and "raw" not in i}

    def decode_text(self, body):
        """{pc: instruction} of a whole text section's words, chunk after chunk."""
        out = {}
        step = self.length * WORD
        for start in range(0, len(body) - len(body) % WORD, step):
            for pc, ins in self.decode_chunk(body[start:start + step]).items():
                out[start + pc] = ins
        return out


def decoded_words(words, pivane, nvcc):
    """(key, pc, word, mark, reference text, pivane's instruction or None) of every drawn word, decoded
    through the library in the text of a container kernel, chunk by chunk."""
    with tempfile.TemporaryDirectory(prefix="pv-differential-") as tmp:
        raw = RawDecoder(pivane, nvcc, tmp)
        # Consecutive words whose pcs count up from 0 share one chunk.
        chunks, cur = [], []
        for w in words:
            if w[1] == 0 and cur:
                chunks.append(cur)
                cur = []
            cur.append(w)
        if cur:
            chunks.append(cur)
        for chunk in chunks:
            if len(chunk) > raw.length or any(pc != i * WORD for i, (_, pc, _, _, _) in enumerate(chunk)):
                sys.exit("error: words are not laid out in chunks of at most %d" % raw.length)
            decoded = raw.decode_chunk(b"".join(L.int_to_word(w) for _, _, w, _, _ in chunk))
            for key, pc, w, mark, ref in chunk:
                yield key, pc, w, mark, ref, decoded.get(pc)


def pivane_path(a):
    pivane = a.pivane or os.path.join(a.build, "app", "pivane", "pivane")
    if not (os.path.isfile(pivane) and os.access(pivane, os.X_OK)):
        sys.exit("error: pivane not found: %s (build it, or pass --build or --pivane)" % pivane)
    return pivane


def check(a):
    words = read_words(a.words)
    src = D.load(a.desc)
    renderer = CMP.Renderer(src)
    pivane = pivane_path(a)
    nvcc = find_nvcc(a.nvcc)
    per_key = collections.defaultdict(collections.Counter)
    regressions, improved, undecoded, disagree = [], [], [], []
    for key, pc, w, mark, ref, ins in decoded_words(words, pivane, nvcc):
        tally = per_key[key]
        tally["words"] += 1
        tally["no_syntax"] += ref == NO_SYNTAX
        if ins is None:
            if mark == "?":
                tally["known_undecoded"] += 1
            else:
                undecoded.append((key, w))
            continue
        if mark == "?":
            improved.append((key, w))
        tally["decoded"] += 1
        if ref == NO_SYNTAX:
            tally["no_syntax_decoded"] += 1
            continue
        mine = renderer.render(ins)
        mine = CMP.normalise(mine) if mine is not None else "<class %s not in the source>" % ins.get("name")
        same = mine == ref
        tally["agree"] += same
        if not same:
            disagree.append((key, ins.get("name"), w, mine, ref))
        if mark == "=" and not same:
            regressions.append((key, ins.get("name"), w, mine, ref))
        elif mark == "!" and same:
            improved.append((key, w))
    total = collections.Counter()
    for t in per_key.values():
        total.update(t)
    # Words without a syntax have no text to agree with: they count apart.
    words = total["words"] - total["no_syntax"]
    decoded = total["decoded"] - total["no_syntax_decoded"]
    print("keys: %d; words: %d; decoded: %d (%.2f%%); agreeing with the reference: %d (%.2f%%)"
          % (len(per_key), words, decoded, 100.0 * decoded / max(words, 1),
             total["agree"], 100.0 * total["agree"] / max(words, 1)))
    if total["no_syntax"]:
        print("words the reference reads without a syntax: %d; decoded: %d (%.2f%%)"
              % (total["no_syntax"], total["no_syntax_decoded"],
                 100.0 * total["no_syntax_decoded"] / total["no_syntax"]))
    below = sorted(k for k, t in per_key.items() if t["agree"] * 1000 < (t["words"] - t["no_syntax"]) * 999
                   or t["no_syntax_decoded"] < t["no_syntax"])
    print("keys below 99.9%% agreement: %d" % len(below))
    for k in below[:a.top]:
        t = per_key[k]
        example = next((d for d in disagree if d[0] == k), None)
        print("  0x%04x: %d words, %d decoded, %d agree" % (k, t["words"], t["decoded"], t["agree"]))
        if example:
            print("      %s %s\n        pivane:    %s\n        reference: %s"
                  % (example[1], L.hexword(example[2]), example[3], example[4]))
    for key, w in undecoded[:a.top]:
        print("not decoded: key 0x%04x word %s" % (key, L.hexword(w)))
    for key, cls, w, mine, ref in regressions[:a.top]:
        print("no longer agrees: %s %s\n    pivane:    %s\n    reference: %s" % (cls, L.hexword(w), mine, ref))
    if improved:
        print("%d words of the sample now decode or agree: make the sample again" % len(improved))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"per_key": {"0x%04x" % k: dict(t) for k, t in sorted(per_key.items())},
                       "disagreements": [{"key": "0x%04x" % k, "class": c, "word": L.hexword(w), "pivane": m,
                                          "reference": r} for k, c, w, m, r in disagree],
                       "undecoded": [{"key": "0x%04x" % k, "word": L.hexword(w)} for k, w in undecoded]}, f, indent=1)
    return 1 if undecoded or regressions else 0


def sample(a):
    """The golden sample: the first words of each key, marked with check's verdict on them."""
    words = read_words(a.words)
    with open(a.check_json) as f:
        verdict = json.load(f)
    bad = {(int(d["key"], 16), L.parse_word(d["word"])) for d in verdict["disagreements"]}
    lost = {(int(d["key"], 16), L.parse_word(d["word"])) for d in verdict.get("undecoded", [])}
    taken = collections.Counter()
    chosen = []
    for key, _, w, _, text in words:
        if taken[key] < a.per_key:
            taken[key] += 1
            chosen.append((key, w, "?" if (key, w) in lost else "!" if (key, w) in bad else "=", text))
    # The words get new pcs, so the reference reads them again there (pc-relative operands).
    lines = ["# Differential sample of the sm_90 description: KEY PC WORD =|!|? reference text "
             "(tools/sass90/differential.py)"]
    nvdisasm = L.find_nvdisasm(a.nvdisasm)
    texts = L.disassemble(nvdisasm, [w for _, w, _, _ in chosen], batch=a.chunk)
    for i, ((key, w, mark, _), t) in enumerate(zip(chosen, texts)):
        if t is not None:
            lines.append("0x%04x 0x%x %s %s %s" % (key, (i % a.chunk) * WORD, L.hexword(w), mark,
                                                   CMP.normalise(t) or NO_SYNTAX))
    with open(a.golden, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("%d words of %d keys in %s" % (len(lines) - 1, len(taken), a.golden))
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[3:]))
    sub = ap.add_subparsers(dest="command", required=True)
    d = sub.add_parser("draw")
    d.add_argument("out")
    d.add_argument("--per-key", type=int, default=200)
    d.add_argument("--seed", type=int, default=90)
    d.add_argument("--rounds", type=int, default=4, help="draws per key before giving up on more words")
    d.add_argument("--keys", nargs="*")
    c = sub.add_parser("check")
    c.add_argument("words")
    c.add_argument("--build", default=os.path.join(REPO, "build", "release"))
    c.add_argument("--pivane")
    c.add_argument("--nvcc")
    c.add_argument("--json")
    c.add_argument("--top", type=int, default=60)
    s = sub.add_parser("sample")
    s.add_argument("words")
    s.add_argument("check_json", help="the --json output of check over the same words")
    s.add_argument("golden")
    s.add_argument("--per-key", type=int, default=3)
    for p in (d, c, s):
        p.add_argument("--desc", default=os.path.join(REPO, "isa", "sass", "sm_90"))
        p.add_argument("--nvdisasm")
        p.add_argument("--chunk", type=int, default=4096, help="words per container kernel")
    a = ap.parse_args()
    if a.command == "draw":
        draw(a)
        return 0
    if a.command == "check":
        return check(a)
    return sample(a)


if __name__ == "__main__":
    sys.exit(main())
