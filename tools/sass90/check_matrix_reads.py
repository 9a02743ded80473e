#!/usr/bin/env python3
"""Usage: tools/sass90/check_matrix_reads.py [--pivane PATH] [--cuda-home DIR] [--libraries NAME,...]
           [--per-library K] [--tasks TASK,...] [--jobs J] [--keep DIR] [--verbose]

Checks, on kernels of the CUDA libraries' sm_90 code that hold warpgroup matrix words (HGMMA,
IGMMA, BGMMA and QGMMA: keys 0x19f0-0x19f3 with A from a descriptor, 0x1df0-0x1df3 with A in
registers), that the library holds every register such a word reads:
  (a) reads: the registers each matrix word reads, from its bits as nvcc's kernels show them
      (tools/sass90/wgmma_registers.py): A's and B's descriptors in the uniform registers
      URx..URx+3 of a descriptor field URx (bits 24-29), B's alone in URx+2..URx+3 after A's
      registers (bits 32-37); A's four registers from bits 24-31; the accumulators from bits
      64-71 (unless RZ), N/2 registers of 32-bit and N/4 of 16-bit ones, N from the shape field;
      a sparse form's metadata register (bits 40-47). A read that the word's decoded operands,
      as `pivane disasm` lists them (every register a wide operand covers, the registers of its
      descriptor operand), do not hold is missing from what liveness takes the word to read, and
      so from the live set into it wherever nothing after the word reads it. Counted per key and
      register class. (The register trace of `pivane export` lists an instruction's top-level
      operands only, not the registers of a descriptor operand.);
  (b) instrumentation: `pivane instrument --dry-run` of each kernel with each task, instrumented
      or refused (by the key of the refusal), and the snippets that write a register which a
      matrix word after them (along the kernel's graph) reads before the kernel writes it.
The sample: in each library, the first K kernels (default 20) that hold matrix words, in file
order. PATH defaults to build/release/app/pivane/pivane. Exits 1 when a read is missing or a
snippet writes such a register. Not for CI: it reads the libraries' fat binaries.
"""
import argparse
import collections
import concurrent.futures
import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_drafts_libraries as C  # noqa: E402
import sass90lib as L  # noqa: E402

ROOT = os.path.join(HERE, "..", "..")
MATRIX_KEYS = {0x19f0: "HGMMA", 0x1df0: "HGMMA", 0x19f1: "IGMMA", 0x1df1: "IGMMA", 0x19f2: "BGMMA",
               0x1df2: "BGMMA", 0x19f3: "QGMMA", 0x1df3: "QGMMA"}
# N of IGMMA and BGMMA by the index their shape field holds.
N_INTEGER = [8, 16, 24] + list(range(32, 257, 16))
RZ, URZ = 255, 63


def accumulators(word):
    """How many registers the word's accumulators take; None for a shape no compiler writes."""
    family = L.opcode_key(word) & 0xBFF  # the same for A in registers (bit 10)
    sparse = L.bits_of(word, 73, 73)
    if family in (0x9F0, 0x9F3):
        # HGMMA and QGMMA: N/8 - 1 in bits 53-57 (bits 58-59 tell K apart), F32 in bit 75.
        n = 8 * (L.bits_of(word, 53, 57) + 1)
        return n // 2 if L.bits_of(word, 75, 75) else n // 4
    if family == 0x9F1:
        # IGMMA: three values an N, the first of a sparse form one up.
        index, rest = divmod(L.bits_of(word, 53, 58) - sparse, 3)
    else:
        index, rest = L.bits_of(word, 53, 58), 0
    return N_INTEGER[index] // 2 if rest == 0 and 0 <= index < len(N_INTEGER) else None


def matrix_reads(word, nb_general):
    """{(register class, id)} that the matrix word reads, general registers below nb_general."""
    key = L.opcode_key(word)
    reads = set()
    if key & 0x400:  # A in registers
        b = L.bits_of(word, 32, 37)
        reads |= {("uniform_general", b + i) for i in (2, 3)}
        a = L.bits_of(word, 24, 31)
        reads |= {("general", a + i) for i in range(4) if a != RZ}
    else:
        a = L.bits_of(word, 24, 29)
        reads |= {("uniform_general", a + i) for i in range(4)}
    c = L.bits_of(word, 64, 71)
    count = accumulators(word)
    if c != RZ and count:
        reads |= {("general", c + i) for i in range(count)}
    if L.bits_of(word, 73, 73) and key & 0xBFF != 0x9F2:
        e = L.bits_of(word, 40, 47)
        if e != RZ:
            reads.add(("general", e))
    return {(cls, r) for cls, r in reads
            if r < (URZ if cls == "uniform_general" else min(RZ, nb_general or RZ))}


HEADING = re.compile(r"^\.text\.(\S+)\s+\(")
LINE = re.compile(r"^\s+/\*([0-9a-f]+)\*/\s+\S+(.*)$")
READ_OPERAND = re.compile(r"\b(U?)R([abce])(?:_\w+)?=0x([0-9a-f]+)")


def listed_reads(pivane, path, kernels):
    """{kernel: {pc: {(register class, id)}}} of the sources (Ra, Rc, Re, URa, URb and the
    registers they cover) that `pivane disasm` lists for the matrix words of a cubin, whatever
    class decodes them."""
    wanted = {name: {i * 16 for i, w in enumerate(words) if L.opcode_key(w) in MATRIX_KEYS}
              for name, (words, _) in kernels.items()}
    out = collections.defaultdict(dict)
    kernel = None
    result = C.run([pivane, "disasm", path])
    for line in result.stdout.splitlines():
        m = HEADING.match(line)
        if m:
            kernel = m.group(1)
            continue
        m = LINE.match(line)
        if not m or int(m.group(1), 16) not in wanted.get(kernel, ()):
            continue
        regs = set()
        for uniform, _, value in READ_OPERAND.findall(m.group(2)):
            regs.add(("uniform_general" if uniform else "general", int(value, 16)))
        out[kernel][int(m.group(1), 16)] = regs
    return out


def check_kernel(pivane, path, name, kernel, exported, listed_at, tasks, stats, verbose):
    words, nb_general = kernel
    at = C.trace_at(exported)
    matrix_pcs = [i * 16 for i, w in enumerate(words) if L.opcode_key(w) in MATRIX_KEYS]
    for pc in matrix_pcs:
        word = words[pc // 16]
        key = "%s 0x%04x" % (MATRIX_KEYS[L.opcode_key(word)], L.opcode_key(word))
        listed = listed_at.get(pc, set())
        expected = matrix_reads(word, nb_general)
        missing = expected - listed
        stats["a"]["words"] += 1
        stats["a"]["words of " + key] += 1
        stats["a"]["reads"] += len(expected)
        for cls, _ in missing:
            stats["a"]["missing %s reads of %s" % (cls, key)] += 1
        if missing:
            stats["a"]["words missing reads"] += 1
            if verbose:
                print("  (a) %s pc %#x %s %s: missing %s" % (name, pc, key, L.hexword(word), sorted(missing)))
    if not tasks:
        return
    cfg = exported.get("cfg")
    if cfg is None:
        stats["b"]["kernels without a graph"] += 1
        return
    kills = collections.defaultdict(set)
    for pc, listed in at.items():
        word = words[pc // 16] if pc // 16 < len(words) else 0
        if C.unconditional(word):
            kills[pc] = {(cls, reg) for cls, reg, access in listed if "w" in access}

    def reads(pc):
        index = pc // 16
        if index >= len(words) or L.opcode_key(words[index]) not in MATRIX_KEYS:
            return set()
        return matrix_reads(words[index], nb_general)

    exposed = C.exposed(cfg, reads, kills)
    for task in tasks:
        result = C.run([pivane, "instrument", path, "--kernel", name, "--task", task, "--dry-run"])
        if result.returncode != 0:
            m = re.search(r"refused \[(\w+)\]", result.stderr)
            stats["b"]["%s refused [%s]" % (task, m.group(1) if m else "other")] += 1
            if verbose or not m:
                first = next((line for line in result.stderr.splitlines() if "pivane:" in line or "Warn" in line), "")
                print("  (b) %s %s: %s" % (task, name, first[-200:]))
            continue
        stats["b"][task + " instrumented"] += 1
        for origin, regs in C.snippet_writes(result.stdout):
            clobbered = regs & exposed(origin)
            stats["b"]["snippets"] += 1
            if clobbered:
                stats["b"]["snippets writing what a later matrix word reads"] += 1
                print("  (b) %s %s: the snippet before %#x writes %s, which a later matrix word reads"
                      % (task, name, origin, ", ".join("%s%d" % ("UR" if c == "uniform_general" else "R", r)
                                                      for c, r in sorted(clobbered))))


def library_kernels(path, per_library):
    """[(cubin bytes, {kernel: (words, register count)})] of the first per_library kernels of the
    library that hold matrix words."""
    out = []
    taken = 0
    for cubin in L.library_sm90_cubins(path, {}):
        kernels = {}
        counts = C.register_counts(cubin)
        for section, text in L.cubin_text_sections(cubin):
            if taken + len(kernels) >= per_library:
                break
            if MATRIX_KEYS.keys() & set(C.keys_of(text)):
                kernels[section[len(".text."):]] = (C.words_of(text), counts.get(section, 0))
        if kernels:
            out.append((cubin, kernels))
            taken += len(kernels)
        if taken >= per_library:
            break
    return out


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--pivane", default=os.path.join(ROOT, "build", "release", "app", "pivane", "pivane"))
    ap.add_argument("--cuda-home")
    ap.add_argument("--libraries", help="only these libraries (names as in libNAME.so)")
    ap.add_argument("--per-library", type=int, default=20)
    ap.add_argument("--tasks", default=",".join(C.TASKS))
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--keep")
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    if not os.access(a.pivane, os.X_OK):
        sys.exit("check_matrix_reads: not executable: %s (build pivane first)" % a.pivane)
    start = time.time()
    tasks = [t for t in a.tasks.split(",") if t]
    libraries = L.cuda_libraries(L.find_cuda_home(a.cuda_home))
    if a.libraries:
        wanted = set(a.libraries.split(","))
        libraries = [p for p in libraries if re.sub(r"^lib|\.so.*$", "", os.path.basename(p)) in wanted]
    work = a.keep or tempfile.mkdtemp(prefix="check_matrix_reads_")
    os.makedirs(work, exist_ok=True)
    stats = {"a": collections.Counter(), "b": collections.Counter()}
    per_library = collections.Counter()

    def check_cubin(item):
        lib_name, index, cubin, kernels = item
        path = os.path.join(work, "%s_%d.cubin" % (lib_name, index))
        with open(path, "wb") as f:
            f.write(cubin)
        folder = tempfile.mkdtemp(dir=work)
        local = {"a": collections.Counter(), "b": collections.Counter()}
        exported, result = C.export(a.pivane, path, folder, ["reg_op_trace", "cfg"])
        os.rmdir(folder)
        if result.returncode != 0:
            local["a"]["cubins whose export reported a failure"] += 1
        listed = listed_reads(a.pivane, path, kernels)
        for name, kernel in kernels.items():
            if name not in exported or name not in listed:
                local["a"]["kernels not exported or listed"] += 1
                continue
            check_kernel(a.pivane, path, name, kernel, exported[name], listed[name], tasks, local, a.verbose)
        if not a.keep:
            os.unlink(path)
        return local

    for lib in libraries:
        lib_name = re.sub(r"\.so.*$", "", os.path.basename(lib))
        cubins = library_kernels(lib, a.per_library)
        if not cubins:
            continue
        items = [(lib_name, index, cubin, kernels) for index, (cubin, kernels) in enumerate(cubins)]
        per_library[lib_name] = sum(len(k) for _, k in cubins)
        print("%s: %d kernels with matrix words" % (lib_name, per_library[lib_name]), flush=True)
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
            for local in pool.map(check_cubin, items):
                for part in local:
                    stats[part].update(local[part])

    print("\nsummary (%.0f s)" % (time.time() - start))
    print("kernels by library: %s" % ", ".join("%s %d" % kv for kv in sorted(per_library.items())))
    sa, sb = stats["a"], stats["b"]
    missing = sum(v for k, v in sa.items() if k.startswith("missing "))
    print("(a) matrix words: %d, reads %d, missing from the word's decoded operands %d (%d words)"
          % (sa["words"], sa["reads"], missing, sa["words missing reads"]))
    for k, v in sorted(sa.items()):
        if k.startswith(("words of", "missing", "cubins", "kernels")):
            print("    %s: %d" % (k, v))
    print("(b) snippets: %d, writing what a later matrix word reads: %d"
          % (sb["snippets"], sb["snippets writing what a later matrix word reads"]))
    for k, v in sorted(sb.items()):
        if "instrumented" in k or "refused" in k or "graph" in k:
            print("    %s: %d" % (k, v))
    failed = missing > 0 or sb["snippets writing what a later matrix word reads"] > 0
    print("result: %s" % ("FAILED" if failed else "passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
