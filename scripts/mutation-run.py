#!/usr/bin/env python3
"""Usage: scripts/mutation-run.py [--build DIR] [--kinds ptx,cubin,fatbin] [--count N] [--seed S]
                                [--sources a.cu,b.cu] [--timeout SEC] [--keep DIR]

Runs pivane over damaged copies of nvcc-made inputs and checks how it ends. The inputs are the
CUDA sources of tests/sass90/corpus and the kernels with tables of device functions of
tests/fixtures/calls (or --sources: names in the corpus, or paths from the repository's root),
compiled for sm_90 to PTX, to cubins and to fat binaries (sm_90 code and compute_90 PTX, stored uncompressed so that edits reach the code).
Each original is run first through every command of its kind:

  ptx     pivane ptx --json
  cubin   pivane disasm, disasm --json, cfg --json, export, instrument --dry-run
  fatbin  pivane disasm, disasm --json, instrument --dry-run

then N mutations of each kind of mutation, each run through every command of its kind (a command
that refuses the original, such as cfg on a kernel with an indirect branch, counts only crashes and
hangs):

  truncation     cut inside a kernel body (PTX), anywhere after the ELF header (cubin) or anywhere
                 after the container header (fat binary)
  header edit    PTX: .version, .target or .address_size removed or spoiled;
                 cubin: section table, section count or a text section pointing past the end;
                 fat binary: the container or an entry reaching past the end
  text edit      cubin: a kernel's text section made empty, cut by a few bytes or nameless
  symbol edit    cubin: a kernel symbol's entry flag cleared, or its name made another kernel's
  layout edit    cubin: a kernel's text section cut by whole instructions, or moved over another
                 section's bytes
  .nv.info edit  cubin: a record's size off by a few bytes, or a kernel section's name index 0
  label edit     fat binary: an ELF entry's kind word set to another value (LTO IR among them), or
                 its architecture field to 0, a huge value or another architecture
  kernel twice   PTX: a kernel written again after itself, under its own name
  deep blocks    PTX: thousands to a million blocks nested around a line of a body
  stray directive  PTX: a dot written before an instruction of a body
  callee edit    cubin: a function that a kernel's table in constant bank 2 names, its symbol moved
                 off the function's start by 8 or made NOTYPE
  bank 2 edit    cubin: an entry of a kernel's function table moved to another instruction of the
                 function it named
  byte flip      one byte anywhere set to another value

The callee and bank 2 edits damage what only a rewrite reads: they run through
`pivane instrument FILE --kernel K --task count_control_flow -o OUT` alone, K the kernel whose
table they touched, and only inputs with such tables take them (the kernels of
tests/fixtures/calls: tables.cu and virtual.cu, which the default sources include).

Where a kind of mutation has two forms (symbol, layout, callee and label edits), the inputs take them in
turn, so that a sample of one mutation per input over two inputs has both.

A run fails on a crash (a signal, a sanitizer report, an exit status other than 0, 1 or 2), on a
hang (--timeout, 20 s by default), on exit status 0 for a truncation, header, text, symbol, layout,
callee, bank 2 or label edit, a kernel twice, deep blocks or a stray directive (those inputs lose
code or would misplace it, and saying nothing is losing it silently), and on exit status 0 from a JSON listing of a cubin or fat binary with a
flipped byte or an .nv.info edit that lists other
counts of kernels (and of instructions, for disasm) than the original's: code lost. A flipped byte or a
record read out of step may otherwise leave every kernel readable. Failing inputs are copied to --keep (by
default a folder under the build tree). The seed makes a run repeatable.
"""

import argparse
import json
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


FORMS = {
    "ptx": (["-ptx"], ".ptx"),
    "cubin": (["-cubin"], ".cubin"),
    "fatbin": (["-fatbin", "--no-compress"], ".fatbin"),
}


def compile_inputs(nvcc, sources, kinds, work):
    inputs = []
    for source in sources:
        name = os.path.splitext(os.path.basename(source))[0]
        arch = "sm_90a" if source.endswith("_sm90a.cu") else "sm_90"
        for kind in kinds:
            flags, ext = FORMS[kind]
            out = os.path.join(work, name + ext)
            result = subprocess.run([nvcc] + flags + ["-arch=" + arch, "-o", out, source], capture_output=True,
                                    text=True)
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


def ptx_duplicate_kernel(data, rng):
    """A kernel written again after itself, under its own name: ptxas refuses the module."""
    spans = kernel_bodies(data)
    open_brace, close_brace = rng.choice(spans)
    entry = data.rfind(b".entry", 0, open_brace)
    line = data.rfind(b"\n", 0, entry) + 1
    end = close_brace + 1
    return data[:end] + b"\n" + data[line:end] + data[end:]


def ptx_deep_blocks(data, rng):
    """Blocks nested far deeper than ptxas reads, around a statement of a body."""
    spans = kernel_bodies(data)
    open_brace, close_brace = rng.choice(spans)
    at = data.rfind(b"\n", open_brace, close_brace)
    depth = rng.choice([5000, 100000, 1000000])
    return data[:at + 1] + b"{" * depth + b"\n" + b"}" * depth + b"\n" + data[at + 1:]


def statement_lines(data):
    """(offset, indent) of the lines of kernel bodies that begin an instruction statement and end it:
    a lower-case word after the blanks, a ';' at the end, the statement before ended."""
    lines = []
    for open_brace, close_brace in kernel_bodies(data):
        before = b"{"
        at = data.find(b"\n", open_brace) + 1
        while 0 < at < close_brace:
            end = data.find(b"\n", at)
            line = data[at:end]
            text = line.strip()
            if text[:1].isalpha() and text[:1].islower() and text.endswith(b";") and before[-1:] in b";{}:":
                lines.append((at, len(line) - len(line.lstrip())))
            if text and not text.startswith((b"//", b".loc", b".file")):
                before = text
            at = end + 1
    return lines


def ptx_stray_directive(data, rng):
    """An instruction written with a dot before it: no directive a body holds, so ptxas refuses it
    and so must the decoder, where it would otherwise be passed over as one."""
    lines = statement_lines(data)
    if not lines:
        return data
    at, indent = rng.choice(lines)
    return data[:at + indent] + b"." + data[at + indent:]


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


def text_edit(data, rng):
    out = bytearray(data)
    texts = [s for s in elf_sections(data) if s[1].startswith(b".text.")]
    header, _name, _kind, _offset, size = rng.choice(texts)
    choice = rng.randrange(3)
    if choice == 0:  # empty
        struct.pack_into("<Q", out, header + 0x20, 0)
    elif choice == 1:  # not whole instructions
        struct.pack_into("<Q", out, header + 0x20, max(0, size - rng.choice((1, 4, 8, 12))))
    else:  # nameless
        struct.pack_into("<I", out, header, 0)
    return bytes(out)


def elf_symbols(data):
    """(record offset, name, st_other) of each function symbol of .symtab."""
    sections = {s[1]: s for s in elf_sections(data)}
    _header, _name, _kind, offset, size = sections[b".symtab"]
    names = sections[b".strtab"][3]
    symbols = []
    for at in range(offset, offset + size - size % 24, 24):
        name, info, other = struct.unpack_from("<IBB", data, at)
        if info & 0xF == 2:  # STT_FUNC
            start = names + name
            symbols.append((at, data[start:data.index(b"\0", start)], other))
    return symbols


def symbol_edit(data, rng, form):
    out = bytearray(data)
    kernels = [s for s in elf_symbols(data) if s[2] & 0x10]
    at, _name, other = rng.choice(kernels)
    if form == 0 or len(kernels) < 2:  # the entry flag cleared: the kernel looks like a device function
        out[at + 5] = other & ~0x10
    else:  # the name of another kernel
        other_kernel = rng.choice([k for k in kernels if k[0] != at])
        out[at:at + 4] = data[other_kernel[0]:other_kernel[0] + 4]
    return bytes(out)


def layout_edit(data, rng, form):
    out = bytearray(data)
    sections = elf_sections(data)
    texts = [s for s in sections if s[1].startswith(b".text.") and s[4] > 16]
    header, _name, _kind, offset, size = rng.choice(texts)
    if form == 0:  # cut by whole instructions
        struct.pack_into("<Q", out, header + 0x20, 16 * rng.randrange(1, size // 16))
    else:  # moved over the bytes of another section
        others = [s for s in sections if s[0] != header and s[4] > 0 and s[2] != 8]  # not SHT_NOBITS
        _h, _n, _k, other_offset, other_size = rng.choice(others)
        struct.pack_into("<Q", out, header + 0x18, other_offset + 16 * rng.randrange(0, max(1, other_size // 16)))
    return bytes(out)


def nv_info_records(data, offset, size):
    """Offsets of the records of an .nv.info section."""
    records = []
    at = offset
    while at + 4 <= offset + size:
        records.append(at)
        fmt, value = data[at], struct.unpack_from("<H", data, at + 2)[0]
        at += 4 + (value if fmt == 4 else 0)
    return records


def nv_info_edit(data, rng):
    out = bytearray(data)
    sections = elf_sections(data)
    if rng.random() < 0.3:  # a kernel section without its name
        kernel_sections = [s for s in sections if s[1].startswith((b".nv.info.", b".text."))]
        struct.pack_into("<I", out, rng.choice(kernel_sections)[0], 0)
        return bytes(out)
    infos = [s for s in sections if s[1] == b".nv.info" or s[1].startswith(b".nv.info.")]
    sized = []
    for _header, _name, _kind, offset, size in infos:
        sized += [r for r in nv_info_records(data, offset, size) if data[r] == 4]
    record = rng.choice(sized)
    value = struct.unpack_from("<H", data, record + 2)[0]
    struct.pack_into("<H", out, record + 2, (value + rng.choice((-8, -4, -2, -1, 1, 2, 4, 8))) % 0x10000)
    return bytes(out)


def function_tables(data):
    """The kernels whose table of their own functions (.nv.constant2.KERNEL) names functions of
    their text, as (kernel, [(table entry offset, symbol record offset, function start)]).
    Table entries are 64-bit offsets into the kernel's text, without relocations."""
    sections = elf_sections(data)
    index_of = {s[1]: i for i, s in enumerate(sections)}
    symtab = sections[index_of[b".symtab"]]
    names = sections[index_of[b".strtab"]][3]
    functions = {}  # section index -> {start: symbol record offset}
    kernels = {}    # kernel name -> its text section index
    for at in range(symtab[3], symtab[3] + symtab[4] - symtab[4] % 24, 24):
        name, info, other, shndx, value = struct.unpack_from("<IBBHQ", data, at)
        if info & 0xF != 2:  # STT_FUNC
            continue
        start = names + name
        text = data[start:data.index(b"\0", start)]
        if other & 0x10:
            kernels[text] = shndx
        elif value != 0:
            functions.setdefault(shndx, {})[value] = at
    tables = []
    for kernel, text_index in sorted(kernels.items()):
        table = index_of.get(b".nv.constant2." + kernel)
        starts = functions.get(text_index, {})
        if table is None or not starts:
            continue
        _h, _n, _k, offset, size = sections[table]
        entries = []
        for at in range(offset, offset + size - size % 8, 8):
            value, = struct.unpack_from("<Q", data, at)
            if value in starts:
                entries.append((at, starts[value], value))
        if entries:
            tables.append((kernel.decode(errors="replace"), entries))
    return tables


def table_entry(data, rng):
    """(kernel, table entry offset, symbol record offset, function start) of an entry of a kernel's
    function table, drawn at random; None when the input has no such table."""
    tables = function_tables(data)
    if not tables:
        return None
    kernel, entries = rng.choice(tables)
    return (kernel,) + rng.choice(entries)


def callee_edit(data, rng, form):
    """A function that the kernel's table names, its symbol damaged: moved off the function's start
    by 8, or made NOTYPE. Instrumenting the kernel must refuse it, not leave the entry behind."""
    drawn = table_entry(data, rng)
    if drawn is None:
        return data
    kernel, _entry, symbol, start = drawn
    out = bytearray(data)
    if form == 0:
        struct.pack_into("<Q", out, symbol + 8, start + 8)
    else:
        out[symbol + 4] = data[symbol + 4] & 0xF0  # STT_NOTYPE
    return bytes(out), kernel


def bank2_edit(data, rng):
    """An entry of a kernel's function table moved from its function's start to another
    instruction of that function."""
    drawn = table_entry(data, rng)
    if drawn is None:
        return data
    kernel, entry, _symbol, start = drawn
    out = bytearray(data)
    struct.pack_into("<Q", out, entry, start + 16)
    return bytes(out), kernel


# --- fat-binary mutations ------------------------------------------------------------------

def fatbin_entries(data):
    """(offset, kind) of each entry header of the first container."""
    entries_size, = struct.unpack_from("<Q", data, 8)
    entries = []
    at = 16
    while at + 64 <= min(16 + entries_size, len(data)):
        kind, _version, header_size, payload_size = struct.unpack_from("<HHIQ", data, at)
        entries.append((at, kind))
        at += header_size + payload_size
    return entries


def fatbin_truncation(data, rng):
    return data[:rng.randrange(16, len(data))]


def fatbin_header_edit(data, rng):
    out = bytearray(data)
    at, _kind = rng.choice(fatbin_entries(data))
    choice = rng.randrange(3)
    if choice == 0:  # the container past the end
        struct.pack_into("<Q", out, 8, len(data) + rng.randrange(1, 1 << 20))
    elif choice == 1:  # an entry's payload past the end
        struct.pack_into("<Q", out, at + 8, len(data) + rng.randrange(1, 1 << 20))
    else:  # an entry's header past the end
        struct.pack_into("<I", out, at + 4, len(data) + rng.randrange(1, 1 << 20))
    return bytes(out)


def label_edit(data, rng, form):
    out = bytearray(data)
    at, _kind = rng.choice([e for e in fatbin_entries(data) if e[1] == 2])
    if form == 0:  # the kind word: none the format has, PTX or LTO IR
        struct.pack_into("<H", out, at, rng.choice([0, 1, 3, 4, 8, 0x102, 0xffff, 0x0202]))
    else:  # the architecture field
        arch, = struct.unpack_from("<I", data, at + 28)
        struct.pack_into("<I", out, at + 28, rng.choice([0, 0xffffffff, 1 << 16, 80 if arch != 80 else 90]))
    return bytes(out)


def byte_flip(data, rng):
    out = bytearray(data)
    at = rng.randrange(len(out))
    out[at] = (out[at] + rng.randrange(1, 256)) % 256
    return bytes(out)


def in_turn(edit):
    """A mutation of two forms, taking the form of its turn: the number of its input plus its own."""
    def mutate(data, rng, turn):
        return edit(data, rng, turn % 2)
    mutate.takes_turn = True
    return mutate


def rewriting(edit):
    """A mutation that only instrumenting a kernel into a new cubin can notice: it gives the damaged
    bytes and the kernel, and runs through REWRITE alone."""
    edit.rewrites = True
    return edit


MUTATIONS = {
    "ptx": [("truncation", ptx_truncation, True), ("header edit", ptx_header_edit, True),
            ("kernel twice", ptx_duplicate_kernel, True), ("deep blocks", ptx_deep_blocks, True),
            ("stray directive", ptx_stray_directive, True), ("byte flip", byte_flip, False)],
    "cubin": [("truncation", cubin_truncation, True), ("header edit", cubin_header_edit, True),
              ("text edit", text_edit, True), ("symbol edit", in_turn(symbol_edit), True),
              ("layout edit", in_turn(layout_edit), True), (".nv.info edit", nv_info_edit, False),
              ("callee edit", rewriting(in_turn(callee_edit)), True), ("bank 2 edit", rewriting(bank2_edit), True),
              ("byte flip", byte_flip, False)],
    "fatbin": [("truncation", fatbin_truncation, True), ("header edit", fatbin_header_edit, True),
               ("label edit", in_turn(label_edit), True), ("byte flip", byte_flip, False)],
}

# Sources of tests/fixtures/calls whose kernels keep tables of their functions in constant bank 2.
CALL_TABLE_SOURCES = ["tables.cu", "virtual.cu"]

# The commands of each kind: "@" stands for the input, "@out" for an export folder and "@kernel"
# for the first kernel of the original.
INSTRUMENT = ["instrument", "@", "--kernel", "@kernel", "--task", "count_control_flow", "--dry-run"]
# The kernel instrumented into a new cubin: what the function-table edits are run through, for the
# kernel they damaged.
REWRITE = ["instrument", "@", "--kernel", "@kernel", "--task", "count_control_flow", "-o", "@out/out.cubin"]
COMMANDS = {
    "ptx": [["ptx", "--json", "@"]],
    "cubin": [["disasm", "@"], ["disasm", "--json", "@"], ["cfg", "--json", "@"], ["export", "@", "@out"], INSTRUMENT],
    "fatbin": [["disasm", "@"], ["disasm", "--json", "@"], INSTRUMENT],
}


def run_pivane(pivane, command, path, kernel, work, timeout):
    out_dir = os.path.join(work, "export")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    args = [{"@": path, "@out": out_dir, "@kernel": kernel}.get(a, a).replace("@out/", out_dir + "/")
            for a in command]
    env = dict(os.environ, TMPDIR=work)
    try:
        result = subprocess.run([pivane] + args, capture_output=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return None, b"", b""
    return result.returncode, result.stdout, result.stderr


def listing_counts(stdout):
    """(kernels, instructions) of a JSON listing (no instructions for a CFG listing); None for text
    that is no listing."""
    try:
        listing = json.loads(stdout)
    except ValueError:
        return None
    if not isinstance(listing, list):
        return None
    items = sum(len(k.get("instructions", [])) for k in listing if isinstance(k, dict))
    return len(listing), items


def crashed(status, stderr):
    return (status not in (0, 1, 2) or b"AddressSanitizer" in stderr or b"runtime error:" in stderr
            or b"LeakSanitizer" in stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "asan"))
    parser.add_argument("--kinds", default="ptx,cubin,fatbin")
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
            sys.exit("mutation-run: unknown kind %s (%s)" % (kind, ", ".join(MUTATIONS)))
    corpus = os.path.join(ROOT, "tests", "sass90", "corpus")
    if args.sources:
        sources = [s if os.path.isabs(s) else os.path.join(ROOT, s) if os.sep in s else os.path.join(corpus, s)
                   for s in args.sources.split(",")]
    else:
        sources = sorted(os.path.join(corpus, s) for s in os.listdir(corpus) if s.endswith(".cu"))
        sources += [os.path.join(ROOT, "tests", "fixtures", "calls", s) for s in CALL_TABLE_SOURCES]
    for source in sources:
        if not os.path.isfile(source):
            sys.exit("mutation-run: no source %s" % source)
    keep = args.keep or os.path.join(args.build, "mutation-run")
    os.makedirs(keep, exist_ok=True)

    rng = random.Random(args.seed)
    failures = []
    notes = []
    runs = 0
    counts = {}  # (kind, mutation) -> [runs, exit 0, exit 1, exit 2]
    with tempfile.TemporaryDirectory(prefix="pv_mutation_") as work:
        inputs = compile_inputs(find_nvcc(), sources, kinds, work)
        for number, (kind, name, data) in enumerate(inputs):
            original = os.path.join(work, "original_" + name)
            with open(original, "wb") as f:
                f.write(data)
            kernel = ""
            expected = {}  # command index -> listing counts of the original
            baseline = {}  # command index -> whether the original reads cleanly through it
            for index, command in enumerate(COMMANDS[kind]):
                if command is INSTRUMENT and not kernel:
                    continue
                status, stdout, stderr = run_pivane(pivane, command, original, kernel, work, args.timeout)
                if status is None or crashed(status, stderr):
                    failures.append("%s: the original %s through %s\n%s" %
                                    (name, "hangs" if status is None else "crashes", " ".join(command),
                                     stderr.decode(errors="replace")[-2000:]))
                    continue
                # A command that refuses the original (a kernel it cannot analyse) still must not
                # crash or hang on the mutants, but its exit status says nothing about them.
                baseline[index] = status == 0
                if status != 0:
                    notes.append("%s: the original ends with status %d through %s; only crashes and hangs count "
                                 "there" % (name, status, " ".join(command)))
                if status == 0 and "--json" in command:
                    expected[index] = listing_counts(stdout)
                    if command[0] == "disasm" and not kernel:
                        listing = json.loads(stdout)
                        kernel = listing[0]["kernel"] if listing else ""
            for label, mutate, must_fail in MUTATIONS[kind]:
                tally = counts.setdefault((kind, label), [0, 0, 0, 0])
                for i in range(args.count):
                    if getattr(mutate, "takes_turn", False):
                        damaged = mutate(data, rng, number // len(kinds) + i)
                    else:
                        damaged = mutate(data, rng)
                    target = kernel
                    if isinstance(damaged, tuple):
                        damaged, target = damaged
                    if damaged == data:
                        continue
                    commands = list(enumerate(COMMANDS[kind]))
                    if getattr(mutate, "rewrites", False):
                        key = ("rewrite", target)
                        commands = [(key, REWRITE)]
                        if key not in baseline:
                            status, _stdout, stderr = run_pivane(pivane, REWRITE, original, target, work,
                                                                 args.timeout)
                            if status is None or crashed(status, stderr):
                                failures.append("%s: the original %s through %s of %s\n%s" %
                                                (name, "hangs" if status is None else "crashes", " ".join(REWRITE),
                                                 target, stderr.decode(errors="replace")[-2000:]))
                                continue
                            baseline[key] = status == 0
                            if status != 0:
                                notes.append("%s: the original ends with status %d through %s of %s; only crashes "
                                             "and hangs count there" % (name, status, " ".join(REWRITE), target))
                    path = os.path.join(work, "damaged_" + name)
                    with open(path, "wb") as f:
                        f.write(damaged)
                    for index, command in commands:
                        if index not in baseline:
                            continue
                        status, stdout, stderr = run_pivane(pivane, command, path, target, work, args.timeout)
                        runs += 1
                        tally[0] += 1
                        if status in (0, 1, 2):
                            tally[1 + status] += 1
                        problem = None
                        if status is None:
                            problem = "hang"
                        elif crashed(status, stderr):
                            problem = "crash (status %d)" % status
                        elif not baseline[index]:
                            pass
                        elif must_fail and status == 0:
                            problem = "exit status 0"
                        elif (status == 0 and index in expected and kind != "ptx" and
                              listing_counts(stdout) != expected[index]):
                            problem = "exit status 0 with %s listed, the original %s" % (listing_counts(stdout),
                                                                                        expected[index])
                        if problem is None:
                            continue
                        kept = os.path.join(keep, "%s.%s.%d" % (name, label.replace(" ", "_"), i))
                        with open(kept, "wb") as f:
                            f.write(damaged)
                        shown = " ".join(target if a == "@kernel" else a for a in command)
                        failures.append("%s, %s %d, %s: %s; input kept as %s\n%s" %
                                        (name, label, i, shown, problem, kept,
                                         stderr.decode(errors="replace")[-2000:]))
    print("mutation-run: %d runs over %d inputs, %d failures" % (runs, len(inputs), len(failures)))
    for (kind, label), (total, zero, one, two) in sorted(counts.items()):
        print("  %-6s %-15s %6d runs: exit 0 %d, exit 1 %d, exit 2 %d" % (kind, label, total, zero, one, two))
    for note in notes:
        print("  " + note)
    for failure in failures:
        print("  " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
