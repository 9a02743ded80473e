#!/usr/bin/env python3
"""Usage: tools/sass90/check_drafts_libraries.py [--pivane PATH] [--baseline PATH] [--cuda-home DIR]
           [--libraries NAME,...] [--sample N] [--instrument-per-library K] [--tasks TASK,...]
           [--jobs J] [--keep DIR] [--verbose]

Checks, on the sm_90 code of every CUDA library of the installation, how the library reads the
words of the draft classes of isa/sass/sm_90 (the ten keys measured in library code, and every
class marked "draft" or holding an unsettled register slot):
  (a) words: for every word of the ten keys, the accesses that `pivane export --content
      reg_op_trace` lists at its pc are those of its fields in the description source: each
      register, uniform register and predicate field with its access, the registers a wide
      operand covers past its first, and for an unsettled register slot ("UnsettledRegister")
      every register it may name as a read (the general register of its byte, the uniform one of
      its low six bits, and the aligned pair or quad each may start);
  (b) instrumentation: for kernels that hold draft words, `pivane instrument --dry-run` with each
      task; no snippet writes a register that a draft word after it (along the kernel's graph)
      may read before the kernel writes it. The snippet's writes are the registers its listed
      instructions name as destinations, of the registers the run reports taken;
  (c) listings: with --baseline, `pivane disasm` of each library by both builds prints the same
      lines, but for the words of the draft classes (of this source's keys), which are compared
      by count only.
The kernels of (b) are, in each library, the first K that hold draft words (default 40; 0 for
all). --sample N takes, in each library, only the first N sm_90 cubins that hold draft words, and
runs (c) on those cubins rather than on the whole library: a quick run. PATH defaults to
build/release/app/pivane/pivane. Prints a summary per part and exits 1 when a part failed.
Not for CI: the whole run reads every library several times.
"""
import argparse
import collections
import concurrent.futures
import copy
import glob
import itertools
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desc_source as D  # noqa: E402
import sass90lib as L  # noqa: E402

ROOT = os.path.join(HERE, "..", "..")
# The keys whose drafts library code holds and whose fields were measured there. The fp8
# warpgroup matrix keys 0x19f3 and 0x1df3, measured there too, are settled classes now, which
# check_matrix_reads.py checks with the other matrix keys.
MEASURED_KEYS = [0x1c46, 0x1e46, 0x0246, 0x1c48, 0x0248, 0x0446, 0x0846, 0x0848, 0x020f, 0x1c0f]
TASKS = ["count_control_flow", "trace_dmem_cycle", "trace_control_flow"]
UNSETTLED = "UnsettledRegister"
# Operand type -> (register class, id that names no register).
REGISTER_TYPES = {"Register": ("general", 255), "UniformRegister": ("uniform_general", 63),
                  "Predicate": ("predicate", 7), "UniformPredicate": ("uniform_predicate", 7)}
VALUELESS = {cls: zero for cls, zero in REGISTER_TYPES.values()}
CLASSES = list(VALUELESS)
WIDEST = 4  # registers a settled wide operand may cover, its first included


# ---------------------------------------------------------------------------------------------
# The description source: which class reads a word, and what its fields access


def aligned_span(first, zero):
    if first >= zero:
        return 0
    span = 4 if first % 4 == 0 else 2 if first % 2 == 0 else 1
    return min(span, zero - first)


class Description:
    def __init__(self, root):
        src = D.load(root)
        fragments = src["common"]["fragments"]
        self.by_key = collections.defaultdict(list)
        self.draft_keys = set(MEASURED_KEYS)
        self.draft_names = set()
        for c in src["classes"]:
            e = copy.deepcopy(c)
            for use in e.get("uses", []):
                for part in ("operands", "modifiers", "constants"):
                    e.setdefault(part, []).extend(copy.deepcopy(fragments[use].get(part, [])))
            key = D.opcode_of(c)
            self.by_key[key].append(e)
            unsettled = any(n.get("type") == UNSETTLED for _, n, _ in D.leaves(e))
            if c.get("draft") or unsettled:
                self.draft_keys.add(key)
        for key in self.draft_keys:
            self.draft_names.add("UNKNOWN.%04x" % key)
            self.draft_names.update(readable_name(c["class"]) for c in self.by_key.get(key, []))
        for classes in self.by_key.values():
            classes.sort(key=lambda c: bool(c.get("alternative")))
        self._memo = {}

    def class_of(self, word):
        """The class that reads the word: the first of its key whose constants it holds."""
        for c in self.by_key.get(L.opcode_key(word), []):
            if all(D.extract(word, k["bits"])[0] == k["value"] for k in c.get("constants", [])):
                return c
        return None

    def accesses(self, word, nb_general=0):
        """(class name, {(register class, id, access)} of the fields, {(register class, id,
        access)} that a wide field may cover past its first register), valueless ids left out; an
        unsettled slot names no general register at or past nb_general (0: no bound)."""
        if (word, nb_general) in self._memo:
            return self._memo[(word, nb_general)]
        c = self.class_of(word)
        named, covered = set(), set()
        for _, node, role in (D.leaves(c) if c else []):
            if role not in ("operand", "suboperand") or "bits" not in node:
                continue
            value = D.read_leaf(word, node)
            access = node.get("optype", "")
            if node.get("type") == UNSETTLED:
                general_end = min(nb_general, VALUELESS["general"]) if nb_general else VALUELESS["general"]
                for cls, first, end in (("general", value & 0xFF, general_end),
                                        ("uniform_general", value & 0x3F, VALUELESS["uniform_general"])):
                    for i in range(aligned_span(first, end)):
                        named.add((cls, first + i, "r"))
            elif node.get("type") in REGISTER_TYPES:
                cls, zero = REGISTER_TYPES[node["type"]]
                if value < zero:
                    named.add((cls, value, access))
                    covered.update((cls, value + i, access) for i in range(1, WIDEST) if value + i < zero)
        self._memo[(word, nb_general)] = result = (c["class"] if c else None, named, covered)
        return result


def readable_name(class_name):
    """The mnemonic a listing prints for a class (the library's rule)."""
    text = class_name.split("__")[0]
    if text.endswith("_"):
        text = text[:-1]
    text = text.replace("_", ".")
    head, dot, tail = text.partition(".")
    return head.upper() + dot + tail


def register_counts(cubin):
    """{kernel text section name: its register count} from the cubin's ".nv.info" (EIATTR_REGCOUNT:
    symbol index, count)."""
    sections = dict(L._elf_sections(cubin))
    info, symtab, strtab = (sections.get(n, b"") for n in (".nv.info", ".symtab", ".strtab"))
    counts = {}
    at = 0
    while at + 4 <= len(info):
        fmt, attribute, value = struct.unpack_from("<BBH", info, at)
        if fmt == 4 and attribute == 0x2F and value >= 8 and at + 12 <= len(info):
            symbol, count = struct.unpack_from("<II", info, at + 4)
            if symbol * 24 + 4 <= len(symtab):
                (name,) = struct.unpack_from("<I", symtab, symbol * 24)
                end = strtab.find(b"\0", name)
                counts[".text." + strtab[name:end].decode("latin-1")] = count
        at += 4 + (value if fmt == 4 else 0)
    return counts


def words_of(text):
    return [int.from_bytes(text[i:i + 16], "little") for i in range(0, len(text) - 15, 16)]


def keys_of(text):
    """The opcode key of every word of a text section, fast: bits 0-11 and bit 91."""
    return [(text[i] | (text[i + 1] & 0xF) << 8) | ((text[i + 11] >> 3) & 1) << 12
            for i in range(0, len(text) - 15, 16)]


def unconditional(word):
    return (word >> 12) & 0xF == 7


# ---------------------------------------------------------------------------------------------
# pivane runs


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def export(pivane, cubin, folder, contents):
    """{mangled name: {content: json}} of the export of every kernel of a cubin."""
    result = run([pivane, "export", "--content", ",".join(contents), cubin, folder])
    out = collections.defaultdict(dict)
    for path in glob.glob(os.path.join(folder, "*.json")):
        name = os.path.basename(path)
        content = next((c for c in ["reg_op_trace_" + k for k in CLASSES] + ["cfg"] if name.startswith(c + "_")), None)
        with open(path) as f:
            data = json.load(f)
        os.unlink(path)
        if content:
            out[data.get("mangled_prototype")][content] = data
    return out, result


def trace_at(exported):
    """{pc: {(register class, id, access)}} of a kernel's register traces, valueless ids aside."""
    at = collections.defaultdict(set)
    for cls in CLASSES:
        for reg, accesses in exported.get("reg_op_trace_" + cls, {}).items():
            if reg == "mangled_prototype" or int(reg) >= VALUELESS[cls]:
                continue
            for a in accesses:
                at[a["pc"]].add((cls, int(reg), a["optype"]))
    return at


# ---------------------------------------------------------------------------------------------
# (a) the register traces of the measured keys' words


def check_words(desc, kernels, at_by_kernel, stats, verbose):
    for name, (words, nb_general) in kernels.items():
        at = at_by_kernel.get(name)
        if at is None:
            stats["kernels not exported"] += 1
            continue
        for index, word in enumerate(words):
            if L.opcode_key(word) not in MEASURED_KEYS:
                continue
            pc = index * 16
            cls, named, covered = desc.accesses(word, nb_general)
            listed = at.get(pc, set())
            missing = named - listed
            unexplained = listed - named - covered
            stats["words"] += 1
            stats["words of " + (cls or "no class")] += 1
            if missing or unexplained:
                stats["words whose trace differs"] += 1
                if stats["words whose trace differs"] <= 20 or verbose:
                    print("  (a) %s pc %#x %s %s: missing %s, not from a field %s"
                          % (name, pc, cls, L.hexword(word), sorted(missing), sorted(unexplained)))


# ---------------------------------------------------------------------------------------------
# (b) inserted code against the registers the draft words after it may read


def draft_exposed(desc, cfg, words, nb_general, kills):
    """Function of a pc giving the registers that a draft word may read on some path from pc
    before a kill."""

    def reads(pc):
        index = pc // 16
        if index >= len(words) or L.opcode_key(words[index]) not in desc.draft_keys:
            return set()
        _, named, _ = desc.accesses(words[index], nb_general)
        return {(cls, reg) for cls, reg, access in named if "r" in access and cls in ("general", "uniform_general")}

    return exposed(cfg, reads, kills)


def exposed(cfg, reads, kills):
    """Function of a pc inside a block giving the registers (register class, id) that reads(pc)
    names at some pc on a path from it before kills(pc) ends them, by a backward fixed point over
    the exported graph."""
    blocks = {b["id"]: b for b in cfg.get("blocks", [])}
    pcs = {i: [x["pc"] for x in b.get("instructions", [])] for i, b in blocks.items()}
    succ = {i: [e["to_bb_id"] for e in b.get("outgoing_edges", []) if e.get("to_bb_id") in blocks]
            for i, b in blocks.items()}
    pred = collections.defaultdict(list)
    for i, ss in succ.items():
        for s in ss:
            pred[s].append(i)

    def transfer(block_pcs, live):
        live = set(live)
        for pc in reversed(block_pcs):
            live = (live - kills.get(pc, set())) | reads(pc)
        return live

    live_in = {i: set() for i in blocks}
    work = collections.deque(blocks)
    queued = set(blocks)
    while work:
        i = work.popleft()
        queued.discard(i)
        out = set().union(*(live_in[s] for s in succ[i])) if succ[i] else set()
        new = transfer(pcs[i], out)
        if new != live_in[i]:
            live_in[i] = new
            for p in pred[i]:
                if p not in queued:
                    queued.add(p)
                    work.append(p)
    block_of = {pc: i for i, ps in pcs.items() for pc in ps}

    def at(pc):
        i = block_of.get(pc)
        if i is None:
            return set()
        out = set().union(*(live_in[s] for s in succ[i])) if succ[i] else set()
        return transfer([p for p in pcs[i] if p >= pc], out)

    return at


SNIPPET = re.compile(r"^\s+\d+ inserted at 0x([0-9a-f]+)\.\.0x([0-9a-f]+), before the instruction at 0x([0-9a-f]+)")
LISTED = re.compile(r"^\s+/\*([0-9a-f]+)\*/ \+\s+(\S+)(.*)$")
WRITTEN = re.compile(r"\b(U?R)d=0x([0-9a-f]+)")


def snippet_writes(stdout):
    """[(origin pc, {(register class, id)})] of a dry run: each snippet with the destinations its
    instructions name, of the registers the run reports taken."""
    taken = set()
    for line in stdout.splitlines():
        if line.strip().startswith("registers taken:"):
            for reg in line.split(":", 1)[1].split():
                m = re.fullmatch(r"(U?R)(\d+)", reg)
                if m:
                    taken.add(("uniform_general" if m.group(1) == "UR" else "general", int(m.group(2))))
    inserted = {}
    snippets = []
    for line in stdout.splitlines():
        m = SNIPPET.match(line)
        if m:
            snippets.append((int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16)))
            continue
        m = LISTED.match(line)
        if m:
            regs = {("uniform_general" if k == "UR" else "general", int(v, 16)) for k, v in WRITTEN.findall(m.group(3))}
            if m.group(2).startswith("CS2R"):  # the pair's upper half, which the word does not name
                regs |= {(c, r + 1) for c, r in regs}
            inserted[int(m.group(1), 16)] = regs
    out = []
    for first, last, origin in snippets:
        regs = set().union(*(inserted.get(pc, set()) for pc in range(first, last + 16, 16)))
        out.append((origin, regs & taken if taken else regs))
    return out


def check_instrumented(pivane, desc, cubin, name, kernel, exported, tasks, stats, verbose):
    words, nb_general = kernel
    cfg = exported.get("cfg")
    if cfg is None:
        stats["kernels without a graph"] += 1
        return
    kills = collections.defaultdict(set)
    for pc, listed in trace_at(exported).items():
        word = words[pc // 16] if pc // 16 < len(words) else 0
        if unconditional(word):
            kills[pc] = {(cls, reg) for cls, reg, access in listed if "w" in access}
    exposed = draft_exposed(desc, cfg, words, nb_general, kills)
    for task in tasks:
        result = run([pivane, "instrument", cubin, "--kernel", name, "--task", task, "--dry-run"])
        if result.returncode != 0:
            m = re.search(r"refused \[(\w+)\]", result.stderr)
            stats["%s refused [%s]" % (task, m.group(1) if m else "other")] += 1
            if not m:
                first = next((line for line in result.stderr.splitlines() if "pivane:" in line or "Warn" in line), "")
                print("  (b) %s %s: failed: %s" % (task, name, first[-200:]))
            continue
        stats[task + " instrumented"] += 1
        for origin, regs in snippet_writes(result.stdout):
            clobbered = regs & exposed(origin)
            stats["snippets"] += 1
            if clobbered:
                stats["snippets writing what a later draft word reads"] += 1
                print("  (b) %s %s: the snippet before %#x writes %s, which a later draft word reads"
                      % (task, name, origin, ", ".join("%s%d" % ("UR" if c == "uniform_general" else "R", r)
                                                      for c, r in sorted(clobbered))))
        if verbose:
            print("  (b) %s %s: checked" % (task, name))


# ---------------------------------------------------------------------------------------------
# (c) listings of the other classes by two builds


def mnemonic(line):
    m = re.match(r"^\s+/\*[0-9a-f]+\*/\s+(\S+)", line)
    return m.group(1) if m else None


def compare_listings(pivane, baseline, target, desc, stats, verbose):
    """Reads both listings in step, a line at a time."""
    a = subprocess.Popen([pivane, "disasm", target], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    b = subprocess.Popen([baseline, "disasm", target], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for new, old in itertools.zip_longest(a.stdout, b.stdout):
        if new is None or old is None:
            stats["listings of different lengths"] += 1
            print("  (c) %s: one listing ends first" % target)
            break
        if mnemonic(new) in desc.draft_names or mnemonic(old) in desc.draft_names:
            stats["draft lines"] += 1
            continue
        stats["lines"] += 1
        if new != old:
            stats["lines that differ"] += 1
            if stats["lines that differ"] <= 20 or verbose:
                print("  (c) %s:\n    new %s    old %s" % (os.path.basename(target), new, old))
    for p in (a, b):
        p.stdout.close()
        p.kill()
        p.wait()


# ---------------------------------------------------------------------------------------------


def library_cubins(path, desc, sample):
    """[(cubin bytes, {kernel: [words]})] of the library's sm_90 cubins that hold draft words."""
    out = []
    for cubin in L.library_sm90_cubins(path, {}):
        kernels = {}
        counts = register_counts(cubin)
        for section, text in L.cubin_text_sections(cubin):
            if desc.draft_keys.intersection(keys_of(text)):
                kernels[section[len(".text."):]] = (words_of(text), counts.get(section, 0))
        if kernels:
            out.append((cubin, kernels))
            if sample and len(out) == sample:
                break
    return out


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--pivane", default=os.path.join(ROOT, "build", "release", "app", "pivane", "pivane"))
    ap.add_argument("--baseline")
    ap.add_argument("--cuda-home")
    ap.add_argument("--libraries", help="only these libraries (names as in libNAME.so)")
    ap.add_argument("--sample", type=int, default=0)
    ap.add_argument("--instrument-per-library", type=int, default=40)
    ap.add_argument("--tasks", default=",".join(TASKS[:2]))
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--keep")
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    for program in [a.pivane] + ([a.baseline] if a.baseline else []):
        if not os.access(program, os.X_OK):
            sys.exit("check_drafts_libraries: not executable: %s (build pivane first)" % program)
    start = time.time()
    desc = Description(os.path.join(ROOT, "isa", "sass", "sm_90"))
    tasks = a.tasks.split(",")
    libraries = L.cuda_libraries(L.find_cuda_home(a.cuda_home))
    if a.libraries:
        wanted = set(a.libraries.split(","))
        libraries = [p for p in libraries if re.sub(r"^lib|\.so.*$", "", os.path.basename(p)) in wanted]
    work = a.keep or tempfile.mkdtemp(prefix="check_drafts_")
    os.makedirs(work, exist_ok=True)
    stats = {part: collections.Counter() for part in ("a", "b", "c")}
    per_library = collections.Counter()

    def check_cubin(item):
        lib_name, index, cubin, kernels, instrumented = item
        path = os.path.join(work, "%s_%d.cubin" % (lib_name, index))
        with open(path, "wb") as f:
            f.write(cubin)
        folder = tempfile.mkdtemp(dir=work)
        local = {part: collections.Counter() for part in ("a", "b")}
        exported, result = export(a.pivane, path, folder, ["reg_op_trace", "cfg"])
        os.rmdir(folder)
        if result.returncode != 0:
            # Kernels the library cannot take are no fault of the drafts: they are named, and
            # their words are counted as not exported.
            local["a"]["cubins whose export reported a failure"] += 1
            first = next((line for line in result.stderr.splitlines() if "pivane:" in line or "Warn" in line), "")
            print("  (a) %s cubin %d: export reported a failure: %s" % (lib_name, index, first[-200:]))
        check_words(desc, kernels, {n: trace_at(e) for n, e in exported.items()}, local["a"], a.verbose)
        for name in instrumented:
            check_instrumented(a.pivane, desc, path, name, kernels[name], exported.get(name, {}), tasks,
                               local["b"], a.verbose)
        if not a.keep:
            os.unlink(path)
        return path, local

    for lib in libraries:
        lib_name = re.sub(r"\.so.*$", "", os.path.basename(lib))
        cubins = library_cubins(lib, desc, a.sample)
        if not cubins:
            continue
        print("%s: %d sm_90 cubins hold draft words, %d kernels" % (lib_name, len(cubins),
                                                                     sum(len(k) for _, k in cubins)), flush=True)
        items = []
        budget = a.instrument_per_library or None
        for index, (cubin, kernels) in enumerate(cubins):
            take = list(kernels) if budget is None else list(kernels)[:max(0, budget)]
            if budget is not None:
                budget -= len(take)
            items.append((lib_name, index, cubin, kernels, take))
            per_library[lib_name] += len(kernels)
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
            for _, local in pool.map(check_cubin, items):
                for part in local:
                    stats[part].update(local[part])
        if a.baseline:
            if a.sample:
                for _, index, cubin, _, _ in items:
                    path = os.path.join(work, "%s_listing_%d.cubin" % (lib_name, index))
                    with open(path, "wb") as f:
                        f.write(cubin)
                    compare_listings(a.pivane, a.baseline, path, desc, stats["c"], a.verbose)
                    os.unlink(path)
            else:
                compare_listings(a.pivane, a.baseline, lib, desc, stats["c"], a.verbose)

    failed = False
    print("\nsummary (%.0f s)" % (time.time() - start))
    print("kernels holding draft words, by library: %s" % ", ".join("%s %d" % kv for kv in sorted(per_library.items())))
    print("(a) words of the measured keys: %d checked, %d whose register trace differs from their fields"
          % (stats["a"]["words"], stats["a"]["words whose trace differs"]))
    for k, v in sorted(stats["a"].items()):
        if k.startswith("words of") or k.startswith("cubins") or k.startswith("kernels"):
            print("    %s: %d" % (k, v))
    failed |= stats["a"]["words whose trace differs"] > 0
    print("(b) snippets: %d checked, %d write a register that a later draft word reads before the kernel writes it"
          % (stats["b"]["snippets"], stats["b"]["snippets writing what a later draft word reads"]))
    for k, v in sorted(stats["b"].items()):
        if "instrumented" in k or "refused" in k or "graph" in k:
            print("    %s: %d" % (k, v))
    failed |= stats["b"]["snippets writing what a later draft word reads"] > 0
    if a.baseline:
        print("(c) listing lines of other classes: %d compared, %d differ; %d draft lines by count only"
              % (stats["c"]["lines"], stats["c"]["lines that differ"], stats["c"]["draft lines"]))
        failed |= stats["c"]["lines that differ"] > 0 or stats["c"]["listings of different lengths"] > 0
    else:
        print("(c) listings: not compared (no --baseline)")
    print("result: %s" % ("FAILED" if failed else "passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
