"""Older-ABI cubins that the 11.8 reference disassembler reads whole, and readers of its listings.

nvcc 13 writes PTX; its .version is lowered to 7.8 (the kernels use nothing newer) and the 11.8
ptxas assembles it for sm_90. The comparison scripts beside this module share these steps.
"""
import bisect
import glob
import json
import os
import re
import shutil
import subprocess
import sys


def run(argv, tolerate=None, **kwargs):
    """The standard output of argv; a failure ends the script, unless tolerate (a function of the
    standard error) is given, which is told of it and the output is kept."""
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        if tolerate is None:
            sys.exit("failed: %s\n%s%s" % (" ".join(argv), result.stdout[-4000:], result.stderr[-4000:]))
        tolerate(result.stderr)
    return result.stdout


def find_nvcc():
    nvcc = shutil.which("nvcc")
    if not nvcc:
        candidate = os.path.join(os.environ.get("CUDA_HOME", "/usr/local/cuda"), "bin", "nvcc")
        nvcc = candidate if os.access(candidate, os.X_OK) else None
    if not nvcc:
        sys.exit("nvcc not found on PATH")
    return nvcc


def require_executables(*tools):
    for tool in tools:
        if not os.access(tool, os.X_OK):
            sys.exit("not executable: %s" % tool)


def older_abi_cubin(nvcc, ptxas, work, name, source, arch="sm_90", lineinfo=True, debug=False, relocatable=False):
    """Writes NAME.cu, NAME.ptx (version 7.8) and NAME.cubin in WORK; returns the cubin's path.
    With debug, the kernels are built for the debugger (nvcc -G, ptxas -g); relocatable makes
    separate device code (nvcc -rdc=true, ptxas -c: a relocatable cubin)."""
    cu = os.path.join(work, name + ".cu")
    with open(cu, "w") as f:
        f.write(source)
    ptx_path = os.path.join(work, name + ".ptx")
    line_flags = ["-lineinfo"] if lineinfo and not debug else []
    nvcc_flags = line_flags + (["-G"] if debug else []) + (["-rdc=true"] if relocatable else [])
    run([nvcc, "-ptx", "-arch=" + arch] + nvcc_flags + ["-o", ptx_path, cu])
    with open(ptx_path) as f:
        text = re.sub(r"^\.version .*$", ".version 7.8", f.read(), count=1, flags=re.M)
    ptxas_flags = line_flags + (["-g"] if debug else []) + (["-c"] if relocatable else [])
    return assemble_ptx(ptxas, work, name, text, arch, ptxas_flags)


def assemble_ptx(ptxas, work, name, ptx_text, arch="sm_90", flags=()):
    """Writes NAME.ptx (PTX of .version 7.8 at most) and NAME.cubin in WORK; returns the cubin's path."""
    ptx_path = os.path.join(work, name + ".ptx")
    with open(ptx_path, "w") as f:
        f.write(ptx_text)
    cubin = os.path.join(work, name + ".cubin")
    run([ptxas, "-arch=" + arch] + list(flags) + ["-o", cubin, ptx_path])
    return cubin


def ptx_entries(cubin):
    """The kernels (.entry) of the PTX beside an older-ABI cubin: its other functions are device
    functions, which a -G build places in sections of their own."""
    with open(cubin[:-len(".cubin")] + ".ptx") as f:
        return set(re.findall(r"\.entry\s+([\w$]+)", f.read()))


def pivane_complaints(stderr):
    """Prints the lines in which pivane names what it could not do (a kernel that does not decode)."""
    for text in stderr.splitlines():
        if text.startswith("pivane:"):
            print(text)


def library_exports(pivane, cubin, work, contents, prefix):
    """Runs `pivane export --content CONTENTS` and returns {mangled name: JSON} of the files whose
    name starts with PREFIX (kernels that pivane reports it cannot read are missing)."""
    out_dir = os.path.join(work, "export_%s_%s" % (os.path.basename(cubin), contents.replace(",", "_")))
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    run([pivane, "export", "--content", contents, cubin, out_dir], tolerate=lambda err: None)
    kernels = {}
    for path in glob.glob(os.path.join(out_dir, prefix + "*.json")):
        with open(path) as f:
            data = json.load(f)
        kernels[data["mangled_prototype"]] = data
    return kernels


# --print-line-info listings: the line of an instruction is the last "//## File" comment before it.
LINE = re.compile(r'^\s*//## File "([^"]*)", line (\d+)')
# An instruction's pc; the offsets of the directives in the data sections after the text are not.
PC = re.compile(r"^\s*/\*([0-9a-f]{4,})\*/\s+[^.\s]")
SECTION = re.compile(r"^\.text\.(\S+):")


def reference_lines(nvdisasm, cubin, ptx):
    """kernel -> {pc: (file, line)} from the reference listing."""
    flag = "--print-line-info-ptx" if ptx else "--print-line-info"
    out = run([nvdisasm, flag, cubin])
    kernels, kernel, current = {}, None, None
    for text in out.splitlines():
        match = SECTION.match(text)
        if match:
            kernel, current = match.group(1), None
            kernels[kernel] = {}
            continue
        match = LINE.match(text)
        if match and kernel:
            current = (match.group(1), int(match.group(2)))
            continue
        match = PC.match(text)
        if match and kernel and current:
            kernels[kernel][int(match.group(1), 16)] = current
    return kernels


def library_lines(pivane, cubin, work, ptx):
    """kernel -> sorted [(address, (file, line))] from the library's debug-info export."""
    prefix = "ptx_debug_info__" if ptx else "debug_info__"
    key = "map_address_to_ptx_line" if ptx else "map_address_to_line"
    exports = library_exports(pivane, cubin, work, "debug_info", prefix)
    return {name: sorted((a, (l[0], l[1])) for a, l in data.get(key, [])) for name, data in exports.items()}


def line_at(rows, pc):
    """The line of the row at the greatest address not above pc."""
    index = bisect.bisect_right(rows, pc, key=lambda row: row[0])
    return rows[index - 1][1] if index else None


def compare_lines(nvdisasm, pivane, cubin, work, ptx, label, report):
    """(agreeing instructions, instructions) of one cubin's SASS or PTX line table, over its
    kernels (a device function in a section of its own has no line table of the library's)."""
    entries = ptx_entries(cubin)
    reference = {k: v for k, v in reference_lines(nvdisasm, cubin, ptx).items() if k in entries}
    ours = library_lines(pivane, cubin, work, ptx)
    agree = total = 0
    for kernel, pcs in sorted(reference.items()):
        rows = ours.get(kernel, [])
        for pc, (path, line) in sorted(pcs.items()):
            mine = line_at(rows, pc)
            # PTX rows name the PTX text by its file-table entry; the reference by section.
            same = mine is not None and mine[1] == line and (ptx or mine[0] == path)
            agree += same
            total += 1
            if not same:
                report("%s %s %s pc 0x%04x: reference %s:%d, library %s" % (
                    label, "ptx" if ptx else "sass", kernel, pc, path, line, mine))
    return agree, total
