#!/usr/bin/env python3
"""Usage: tools/cubin/section_alignments.py [--cuda-home DIR] [FILE ...]

Prints the section alignments (sh_addralign) that real CUDA ELF files use: every ELF entry, of
every architecture, of the fat binaries of each FILE that is a library or program (a cubin FILE
is read itself), or without FILE of every shared library of the CUDA installation. One line per alignment value: how many sections ask for it and the section kinds
(names up to their kernel part) that do, then the largest. The rewrite of a cubin refuses
alignments above a bound (kPvCubinMaxSectionAlignment); this shows what that bound must admit.
"""

import collections
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sass90"))
import sass90lib as L  # noqa: E402


def section_kind(name):
    """A section name without its kernel part: ".text", ".nv.shared", ".nv.constant0"."""
    for prefix in (".text.", ".nv.info.", ".nv.shared.", ".nv.local.", ".rel.text.", ".rela.text."):
        if name.startswith(prefix):
            return prefix[:-1]
    if name.startswith(".nv.constant"):
        return ".".join(name.split(".")[:3])
    # A mangled kernel name ends the kind (".nv.capmerc.text._Z...").
    at = name.find("._")
    return name[:at] if at > 0 else name


def alignments(data):
    """[(section name, sh_addralign)] of a 64-bit little-endian ELF file; [] for anything else."""
    if len(data) < 64 or data[:4] != b"\x7fELF" or data[4] != 2:
        return []
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shnum, shstrndx = struct.unpack_from("<HH", data, 0x3C)
    if shnum == 0 and shoff + 64 <= len(data):
        (shnum,) = struct.unpack_from("<Q", data, shoff + 32)
    if shstrndx == 0xFFFF and shoff + 64 <= len(data):
        (shstrndx,) = struct.unpack_from("<I", data, shoff + 40)
    if shoff + shnum * 64 > len(data) or shstrndx >= shnum:
        return []
    (names,) = struct.unpack_from("<Q", data, shoff + shstrndx * 64 + 24)
    out = []
    for i in range(1, shnum):
        name, _, _, _, _, _, _, _, align = struct.unpack_from("<IIQQQQIIQ", data, shoff + i * 64)
        end = data.find(b"\0", names + name)
        out.append((data[names + name:end].decode("latin-1") if end >= 0 else "?", align))
    return out


def library_elves(path, stats):
    """Every ELF entry, of every architecture, of the fat binaries of a library or program."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        blob = L.fatbin_blob(data)
    except L.ElfError:
        return
    arches = {e["arch"] for e in L.fatbin_entries(blob) if e["kind"] == 2}
    for arch in sorted(arches):
        yield from L.fatbin_cubins(blob, stats, arch)


def main():
    args = sys.argv[1:]
    cuda_home = None
    if args[:1] == ["--cuda-home"]:
        if len(args) < 2:
            sys.exit(__doc__.strip())
        cuda_home, args = args[1], args[2:]
    counts = collections.Counter()
    kinds = collections.defaultdict(set)
    files = 0
    stats = {}

    def take(data):
        nonlocal files
        files += 1
        for name, align in alignments(data):
            counts[align] += 1
            kinds[align].add(section_kind(name))

    for path in args:
        with open(path, "rb") as f:
            data = f.read()
        if data[:4] == b"\x7fELF" and struct.unpack_from("<H", data, 0x12)[0] == 190:  # EM_CUDA
            take(data)
        else:
            for elf in library_elves(path, stats):
                take(elf)
    if not args:
        for library in L.cuda_libraries(L.find_cuda_home(cuda_home)):
            for elf in library_elves(library, stats):
                take(elf)
    for align in sorted(counts):
        shown = sorted(kinds[align])
        more = " ..." if len(shown) > 8 else ""
        print("%10d  %8d sections  %s%s" % (align, counts[align], " ".join(shown[:8]), more))
    print("%d ELF files; largest alignment %d%s" % (files, max(counts) if counts else 0,
                                                      "; undecoded entries %s" % stats if stats else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
