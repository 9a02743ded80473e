#!/usr/bin/env python3
"""Usage: scripts/mutation-run.py [--build DIR] [--kinds ptx,cubin] [--count N] [--seed S]
                                [--sources a.cu,b.cu] [--timeout SEC] [--keep DIR]

Runs pivane over damaged copies of nvcc-made inputs and checks how it ends. The inputs are the
CUDA sources of tests/sass90/corpus (or --sources), compiled for sm_90 to PTX (pivane ptx) and
to cubins (pivane disasm). Each original must read cleanly first; then N mutations of each:

  truncation   cut inside a kernel body (PTX) or anywhere after the ELF header (cubin)
  header edit  PTX: .version, .target or .address_size removed or spoiled;
               cubin: section table, section count or a text section pointing past the end
  byte flip    one byte anywhere set to another value

A run fails on a crash (a signal, a sanitizer report, an exit status other than 0, 1 or 2), on a
hang (--timeout, 20 s by default), and on exit status 0 for a truncation or a header edit: those
inputs are damaged, and saying nothing is losing code silently. A flipped byte may still leave a
valid input, so only crashes and hangs count there. Failing inputs are copied to --keep (by
default a folder under the build tree). The seed makes a run repeatable.
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def find_nvcc():
    nvcc = shutil.which("nvcc")
    if nvcc is None:
        sys.exit("mutation-run: nvcc not found on PATH (the CUDA toolkit provides it)")
    return nvcc


def compile_inputs(nvcc, sources, kinds, work):
    inputs = []
    for source in sources:
        name = os.path.splitext(os.path.basename(source))[0]
        arch = "sm_90a" if source.endswith("_sm90a.cu") else "sm_90"
        for kind, flag, ext in (("ptx", "-ptx", ".ptx"), ("cubin", "-cubin", ".cubin")):
            if kind not in kinds:
                continue
            out = os.path.join(work, name + ext)
            result = subprocess.run([nvcc, flag, "-arch=" + arch, "-o", out, source], capture_output=True, text=True)
            if result.returncode != 0:
                sys.exit("mutation-run: nvcc failed on %s:\n%s" % (source, result.stderr))
            with open(out, "rb") as f:
                inputs.append((kind, name + ext, f.read()))
    return inputs


# --- PTX mutations -------------------------------------------------------------------------

def kernel_bodies(text):
    """(open, close) offsets of each .entry body."""
    spans = []
    at = 0
    while True:
        entry = text.find(b".entry", at)
        if entry < 0:
            return spans
        open_brace = text.find(b"{", entry)
        if open_brace < 0:
            return spans
        depth = 0
        for i in range(open_brace, len(text)):
            if text[i:i + 1] == b"{":
                depth += 1
            elif text[i:i + 1] == b"}":
                depth -= 1
                if depth == 0:
                    spans.append((open_brace, i))
                    break
        at = open_brace + 1


def ptx_truncation(data, rng):
    spans = kernel_bodies(data)
    # Inside a body, after at least one statement could have begun, before its closing brace.
    open_brace, close_brace = rng.choice(spans)
    return data[:rng.randrange(open_brace + 1, close_brace)]


def ptx_header_edit(data, rng):
    edits = [
        (b".version", b".versio"),
        (b".target", b".targe"),
        (b".address_size", b".address_siz"),
        (b".target sm_", b".target compute_"),
    ]
    old, new = rng.choice(edits)
    if rng.random() < 0.5:
        # Cut the file inside the header word instead.
        line = data.find(old)
        return data[:line + rng.randrange(0, len(old))]
    return data.replace(old, new, 1)


# --- cubin mutations -----------------------------------------------------------------------

def elf_sections(data):
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    sections = []
    for i in range(shnum):
        o = shoff + i * shentsize
        name, kind, _flags, _addr, offset, size = struct.unpack_from("<IIQQQQ", data, o)
        sections.append((o, name, kind, offset, size))
    names_offset = sections[shstrndx][3]

    def name_of(s):
        start = names_offset + s[1]
        return data[start:data.index(b"\0", start)]
    return [(s[0], name_of(s), s[2], s[3], s[4]) for s in sections]


def cubin_truncation(data, rng):
    return data[:rng.randrange(64, len(data))]


def cubin_header_edit(data, rng):
    out = bytearray(data)
    texts = [s for s in elf_sections(data) if s[1].startswith(b".text.")]
    choice = rng.randrange(4)
    if choice == 0:  # section table past the end
        struct.pack_into("<Q", out, 0x28, len(data) + rng.randrange(1, 1 << 20))
    elif choice == 1:  # more sections than the table holds
        struct.pack_into("<H", out, 0x3C, 0xFFF0)
    elif choice == 2 and texts:  # a text section that starts past the end
        struct.pack_into("<Q", out, texts[0][0] + 0x18, len(data) + rng.randrange(16, 1 << 16))
    elif texts:  # a text section that runs past the end
        header, _name, _kind, offset, _size = rng.choice(texts)
        struct.pack_into("<Q", out, header + 0x20, len(data) - offset + rng.randrange(16, 1 << 16))
    else:
        struct.pack_into("<Q", out, 0x28, len(data) + 1)
    return bytes(out)


def byte_flip(data, rng):
    out = bytearray(data)
    at = rng.randrange(len(out))
    out[at] = (out[at] + rng.randrange(1, 256)) % 256
    return bytes(out)


MUTATIONS = {
    "ptx": [("truncation", ptx_truncation, True), ("header edit", ptx_header_edit, True),
            ("byte flip", byte_flip, False)],
    "cubin": [("truncation", cubin_truncation, True), ("header edit", cubin_header_edit, True),
              ("byte flip", byte_flip, False)],
}
COMMANDS = {"ptx": "ptx", "cubin": "disasm"}


def run_pivane(pivane, kind, path, timeout):
    try:
        result = subprocess.run([pivane, COMMANDS[kind], "--json", path], capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, b""
    return result.returncode, result.stderr


def crashed(status, stderr):
    return (status not in (0, 1, 2) or b"AddressSanitizer" in stderr or b"runtime error:" in stderr
            or b"LeakSanitizer" in stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "asan"))
    parser.add_argument("--kinds", default="ptx,cubin")
    parser.add_argument("--count", type=int, default=200, help="mutations per input and kind of mutation")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--sources", default="")
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--keep", default="")
    args = parser.parse_args()

    pivane = os.path.join(args.build, "app", "pivane", "pivane")
    if not os.access(pivane, os.X_OK):
        sys.exit("mutation-run: %s not found (build the project first)" % pivane)
    kinds = [k for k in args.kinds.split(",") if k]
    for kind in kinds:
        if kind not in MUTATIONS:
            sys.exit("mutation-run: unknown kind %s (ptx, cubin)" % kind)
    corpus = os.path.join(ROOT, "tests", "sass90", "corpus")
    if args.sources:
        sources = [os.path.join(corpus, s) if not os.path.isabs(s) else s for s in args.sources.split(",")]
    else:
        sources = sorted(os.path.join(corpus, s) for s in os.listdir(corpus) if s.endswith(".cu"))
    keep = args.keep or os.path.join(args.build, "mutation-run")
    os.makedirs(keep, exist_ok=True)

    rng = random.Random(args.seed)
    failures = []
    runs = 0
    with tempfile.TemporaryDirectory(prefix="pv_mutation_") as work:
        inputs = compile_inputs(find_nvcc(), sources, kinds, work)
        for kind, name, data in inputs:
            original = os.path.join(work, "original_" + name)
            with open(original, "wb") as f:
                f.write(data)
            status, stderr = run_pivane(pivane, kind, original, args.timeout)
            if status != 0:
                failures.append("%s: the original does not read cleanly (status %s)\n%s" %
                                (name, status, stderr.decode(errors="replace")[-2000:]))
                continue
            for label, mutate, must_fail in MUTATIONS[kind]:
                for i in range(args.count):
                    damaged = mutate(data, rng)
                    path = os.path.join(work, "damaged_" + name)
                    with open(path, "wb") as f:
                        f.write(damaged)
                    status, stderr = run_pivane(pivane, kind, path, args.timeout)
                    runs += 1
                    problem = None
                    if status is None:
                        problem = "hang"
                    elif crashed(status, stderr):
                        problem = "crash (status %d)" % status
                    elif must_fail and status == 0 and damaged != data:
                        problem = "exit status 0"
                    if problem is None:
                        continue
                    kept = os.path.join(keep, "%s.%s.%d" % (name, label.replace(" ", "_"), i))
                    with open(kept, "wb") as f:
                        f.write(damaged)
                    failures.append("%s, %s %d: %s; input kept as %s\n%s" %
                                    (name, label, i, problem, kept, stderr.decode(errors="replace")[-2000:]))
    print("mutation-run: %d runs over %d inputs, %d failures" % (runs, len(inputs), len(failures)))
    for failure in failures:
        print("  " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
