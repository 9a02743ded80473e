"""Shared helpers of the sm_90 description tools: ELF and fat-binary reading, the reference
disassembler, instruction-word arithmetic and the parse of the reference's text.

Usage: imported by the tools of this folder; not run directly.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

WORD_BYTES = 16
EM_CUDA = 190
SM90 = 90

# ---------------------------------------------------------------------------------------------
# Words


def word_to_int(b):
    """16 little-endian bytes -> 128-bit integer (bit i = bit i mod 8 of byte i div 8)."""
    return int.from_bytes(b, "little")


def int_to_word(v):
    return (v & ((1 << 128) - 1)).to_bytes(WORD_BYTES, "little")


def opcode_key(w):
    """13-bit key: word bits 0-11, and word bit 91 as key bit 12."""
    return (w & 0xFFF) | (((w >> 91) & 1) << 12)


def key_bits():
    return list(range(12)) + [91]


def bits_of(w, lo, hi):
    return (w >> lo) & ((1 << (hi - lo + 1)) - 1)


def hexword(w):
    return "0x%032x" % w


def parse_word(text):
    return int(text, 16)


# ---------------------------------------------------------------------------------------------
# ELF


class ElfError(Exception):
    pass


def _elf_sections(data):
    if len(data) < 64 or data[:4] != b"\x7fELF":
        raise ElfError("not an ELF file")
    if data[4] != 2 or data[5] != 1:
        raise ElfError("only 64-bit little-endian ELF files are read")
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    if shentsize != 64 or shoff + shnum * 64 > len(data) or shstrndx >= max(shnum, 1):
        raise ElfError("bad section header table")
    raw = []
    for i in range(shnum):
        name, stype, flags, addr, off, size = struct.unpack_from("<IIQQQQ", data, shoff + i * 64)
        raw.append((name, stype, off, size))
    _, _, stroff, strsize = raw[shstrndx]
    if stroff + strsize > len(data):
        raise ElfError("bad section name table")
    out = []
    for name, stype, off, size in raw:
        end = data.find(b"\0", stroff + name, stroff + strsize)
        sname = data[stroff + name:end].decode("latin-1") if end >= 0 else ""
        body = b""
        if stype != 8:  # SHT_NOBITS has no bytes in the file
            if off + size > len(data):
                raise ElfError("section %s reaches past the file" % sname)
            body = data[off:off + size]
        out.append((sname, body))
    return out


def elf_machine_and_arch(data):
    (machine,) = struct.unpack_from("<H", data, 0x12)
    (flags,) = struct.unpack_from("<I", data, 0x30)
    return machine, (flags >> 8) & 0xFF


SHT_SYMTAB = 2
STT_FUNC = 2
# The symbol flag (st_other) that marks a kernel: an entry the host launches, where the other
# functions of a text section are device functions that kernels call.
STO_CUDA_ENTRY = 0x10


def cubin_kernel_names(data):
    """The names of a cubin's kernels: its function symbols flagged as entries."""
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    secs = _elf_sections(data)
    names = set()
    for i, (_, body) in enumerate(secs):
        (stype,) = struct.unpack_from("<I", data, shoff + i * 64 + 4)
        (link,) = struct.unpack_from("<I", data, shoff + i * 64 + 40)
        if stype != SHT_SYMTAB or link >= len(secs):
            continue
        strtab = secs[link][1]
        for at in range(0, len(body) - len(body) % 24, 24):
            name, info, other = struct.unpack_from("<IBB", body, at)
            end = strtab.find(b"\0", name)
            if info & 0xF == STT_FUNC and other & STO_CUDA_ENTRY and end >= 0:
                names.add(strtab[name:end].decode("latin-1"))
    return names


def cubin_text_sections(data):
    """[(kernel section name, bytes)] of a cubin: every .text.* section."""
    return [(n, b) for n, b in _elf_sections(data) if n.startswith(".text.") and b]


def is_sm90_cubin(data):
    try:
        machine, arch = elf_machine_and_arch(data)
    except struct.error:
        return False
    return machine == EM_CUDA and arch == SM90


# ---------------------------------------------------------------------------------------------
# Fat binaries inside host libraries

FATBIN_MAGIC = 0xBA55ED50


def lz4_block_decompress(src, size_hint):
    out = bytearray()
    i = 0
    n = len(src)
    while i < n:
        token = src[i]
        i += 1
        lit = token >> 4
        if lit == 15:
            while True:
                b = src[i]
                i += 1
                lit += b
                if b != 255:
                    break
        out += src[i:i + lit]
        i += lit
        if i >= n:
            break
        offset = src[i] | (src[i + 1] << 8)
        i += 2
        if offset == 0 or offset > len(out):
            raise ValueError("bad LZ4 offset")
        mlen = token & 15
        if mlen == 15:
            while True:
                b = src[i]
                i += 1
                mlen += b
                if b != 255:
                    break
        mlen += 4
        start = len(out) - offset
        for k in range(mlen):
            out.append(out[start + k])
        if len(out) > size_hint + 64:
            raise ValueError("LZ4 output exceeds its declared size")
    return bytes(out)


def zstd_decompress(data):
    """zstd frames through the zstd command (the standard library has no zstd before 3.14)."""
    exe = shutil.which("zstd")
    if exe is None:
        return None
    p = subprocess.run([exe, "-d", "-c", "-q"], input=data, capture_output=True)
    return p.stdout if p.returncode == 0 else None


def fatbin_entries(blob):
    """Yield one dict per entry of the fat-binary containers found in blob (a fat binary, or a
    .nv_fatbin section holding several back to back): container (its offset in blob), index,
    kind (1 PTX, 2 ELF, 8 LTO IR), arch, flags, payload (offset in blob), payload_size,
    compressed_size and decompressed_size (0 when stored)."""
    pos = 0
    while pos + 16 <= len(blob):
        magic, version, hsize, total = struct.unpack_from("<IHHQ", blob, pos)
        if magic != FATBIN_MAGIC:
            pos += 8
            continue
        end = pos + hsize + total
        e = pos + hsize
        index = 0
        while e + 64 <= min(end, len(blob)):
            kind, _, ehsize, psize, csize = struct.unpack_from("<HHIQI", blob, e)
            (entry_arch,) = struct.unpack_from("<I", blob, e + 28)
            (flags,) = struct.unpack_from("<Q", blob, e + 40)
            (dsize,) = struct.unpack_from("<Q", blob, e + 56)
            compressed = flags & 0xA000 != 0
            yield {"container": pos, "index": index, "kind": kind, "arch": entry_arch, "flags": flags,
                   "payload": e + ehsize, "payload_size": psize,
                   "compressed_size": csize if compressed else 0, "decompressed_size": dsize if compressed else 0}
            index += 1
            e += ehsize + psize
            if psize == 0:
                break
        pos = end if end > pos else pos + 8


def fatbin_cubins(blob, stats, arch=SM90):
    """Yield the ELF payloads for one SM architecture of the fat-binary containers found in blob
    (a .nv_fatbin section); the entry header names the architecture, so others stay compressed."""
    for entry in fatbin_entries(blob):
        if entry["kind"] != 2 or entry["arch"] != arch:
            continue
        start, flags = entry["payload"], entry["flags"]
        payload = None
        if flags & 0x8000:
            payload = zstd_decompress(blob[start:start + entry["compressed_size"]])
            if payload is None:
                stats["zstd"] = stats.get("zstd", 0) + 1
        elif flags & 0x2000:
            try:
                payload = lz4_block_decompress(blob[start:start + entry["compressed_size"]], entry["decompressed_size"])
            except (ValueError, IndexError):
                stats["bad"] = stats.get("bad", 0) + 1
        else:
            payload = blob[start:start + entry["payload_size"]]
        if payload is not None:
            yield payload


def fatbin_blob(data):
    """The fat-binary bytes of a file: the .nv_fatbin section of a host ELF file, or the file."""
    if data[:4] == b"\x7fELF":
        for name, body in _elf_sections(data):
            if name == ".nv_fatbin":
                return body
        return b""
    return data


def library_sm90_cubins(path, stats):
    """Yield the sm_90 cubins held in the .nv_fatbin section of a host shared library."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        secs = _elf_sections(data)
    except ElfError:
        return
    for name, body in secs:
        if name == ".nv_fatbin":
            for cubin in fatbin_cubins(body, stats):
                if is_sm90_cubin(cubin):
                    yield cubin


def cuda_libraries(cuda_home):
    """The shared libraries of a CUDA installation (real files, not links), sorted by name."""
    found = []
    for sub in ("lib64", os.path.join("targets", "x86_64-linux", "lib")):
        d = os.path.join(cuda_home, sub)
        if not os.path.isdir(d):
            continue
        for n in sorted(os.listdir(d)):
            p = os.path.join(d, n)
            if ".so" in n and os.path.isfile(p) and not os.path.islink(p):
                found.append(os.path.realpath(p))
        if found:
            break
    return sorted(set(found))


def find_cuda_home(arg=None):
    for cand in (arg, os.environ.get("CUDA_HOME"), os.environ.get("CUDA_PATH")):
        if cand and os.path.isdir(cand):
            return cand
    nvcc = shutil.which("nvcc")
    if nvcc:
        return os.path.dirname(os.path.dirname(os.path.realpath(nvcc)))
    if os.path.isdir("/usr/local/cuda"):
        return "/usr/local/cuda"
    sys.exit("error: CUDA installation not found; pass --cuda-home or set CUDA_HOME")


# ---------------------------------------------------------------------------------------------
# The reference disassembler


def find_nvdisasm(arg=None):
    """The reference disassembler: --nvdisasm, then $PV_NVDISASM; a clear exit when neither works."""
    cand = arg or os.environ.get("PV_NVDISASM")
    if not cand:
        sys.exit("error: the reference disassembler is needed: pass --nvdisasm PATH or set PV_NVDISASM "
                 "(tools/reference/fetch_tools.sh fetches it and prints its path)")
    if not (os.path.isfile(cand) and os.access(cand, os.X_OK)):
        sys.exit("error: reference disassembler not found or not executable: %s" % cand)
    return cand


_HEX = re.compile(r"/\* (0x[0-9a-f]{16}) \*/\s*$")
_TEXT = re.compile(r"^\s*/\*([0-9a-f]{4,})\*/\s*(.*?)\s*/\* 0x[0-9a-f]{16} \*/\s*$")
_ERR = re.compile(r"at address (0x[0-9a-f]+)")


def _run_once(nvdisasm, blob):
    # The listing of a large text runs to gigabytes: it is read as it streams.
    with tempfile.NamedTemporaryFile(suffix=".bin") as f, tempfile.TemporaryFile() as err:
        f.write(blob)
        f.flush()
        p = subprocess.Popen([nvdisasm, "-b", "SM90", "-hex", f.name], stdout=subprocess.PIPE, stderr=err,
                             text=True)
        # Every word prints as two hex comments; the first carries the text, which is empty for
        # words that the reference knows no syntax for.
        texts = {}
        index = 0
        half = 0
        for line in p.stdout:
            if not _HEX.search(line):
                continue
            if half == 0:
                m = _TEXT.match(line)
                text = m.group(2).strip().rstrip(";").strip() if m else ""
                texts[index] = text
                half = 1
            else:
                half = 0
                index += 1
        p.stdout.close()
        code = p.wait()
        err.seek(0)
        stderr = err.read().decode("utf-8", "replace")
    bad = set(int(m.group(1), 16) // WORD_BYTES for m in _ERR.finditer(stderr))
    if code != 0 and not bad:
        raise RuntimeError("reference disassembler failed: %s" % stderr.strip()[:400])
    return texts, bad


def disassemble(nvdisasm, words, batch=20000):
    """Texts of the words (list of ints) as the reference prints them: None for words it refuses,
    "" for words it prints without syntax (instructions newer than the reference).

    The reference prints nothing when any word of a file is invalid; it names the invalid words'
    addresses, so those are replaced by NOPs and the batch runs again. It prints nothing either for
    a file of words without a syntax alone, so a NOP closes every batch. Branch targets print as
    absolute addresses of the batch, so callers compare words at the same index only.
    """
    nop = 0x000FC000000000000000000000007918
    out = [None] * len(words)
    for base in range(0, len(words), batch):
        chunk = list(words[base:base + batch])
        invalid = set()
        for _ in range(64):
            blob = b"".join(int_to_word(w) for w in chunk + [nop])
            texts, bad = _run_once(nvdisasm, blob)
            if not bad:
                for i, t in texts.items():
                    if i not in invalid and i < len(chunk):
                        out[base + i] = t
                break
            for i in bad:
                invalid.add(i)
                chunk[i] = nop
        else:
            raise RuntimeError("reference disassembler keeps refusing words")
    return out


# ---------------------------------------------------------------------------------------------
# The reference's text

_GUARD = re.compile(r"^@(!?)(U?P[T0-6])\s+")


def split_text(text):
    """'@!P0 IADD3.X R1, P0, R2, -R3, RZ' -> (guard, mnemonic, [modifiers], [operands])."""
    guard = ""
    m = _GUARD.match(text)
    if m:
        guard = m.group(0).strip()
        text = text[m.end():]
    head, _, rest = text.partition(" ")
    parts = head.split(".")
    ops = []
    depth = 0
    cur = ""
    for ch in rest:
        if ch in "[{(":
            depth += 1
        elif ch in "]})":
            depth -= 1
        if ch == "," and depth == 0:
            ops.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        ops.append(cur.strip())
    return guard, parts[0], parts[1:], ops


def load_corpus_words(paths):
    """[(source, kernel section, index, word)] of every word of the cubins given (files or folders)."""
    files = []
    for p in paths:
        if os.path.isdir(p):
            for n in sorted(os.listdir(p)):
                if n.endswith(".cubin"):
                    files.append(os.path.join(p, n))
        else:
            files.append(p)
    out = []
    for f in files:
        with open(f, "rb") as fh:
            data = fh.read()
        for name, body in cubin_text_sections(data):
            for i in range(len(body) // WORD_BYTES):
                out.append((os.path.basename(f), name, i, word_to_int(body[i * 16:i * 16 + 16])))
    return out
