#!/usr/bin/env python3
"""Usage: tools/fatbin/analysis_speed.py [--build DIR | --pivane PATH] [--versus PATH]
                                      [--nvdisasm PATH] [--ptxas PATH] [--plr] [--pairs N]
                                      [--only NAME,...] [--cuda-home DIR] [--work DIR]

What pivane's analyses cost, in paired runs: the commands of one row run in turn (A B A B ...),
N times each (3 by default), and the row gives each command's median processor time (user +
system of the whole process, start-up included) and its largest peak resident memory. The
figures are GNU time's, which reads them from wait4's resource usage of the command alone (a
process forked from this script would count the script's memory as its own peak). Rows (--only
takes their names):
  - cfg7k, cfg29k, cfg39k: `pivane -q cfg --json` on generated older-ABI kernels of about 7k,
    29k and 39k instructions (tools/fatbin/speed_table.py makes them: a hundred values live
    through many branches), against `nvdisasm -bbcfg` of the 11.8 reference on the same cubin
    (graph only); with --plr also against `nvdisasm -plr` (register life ranges, minutes);
  - cublas, cublaslt: `pivane -q cfg --json` over every kernel of the largest sm_90 cubin of
    cuBLAS (about 230k instructions), of cuBLASLt (about 1M), in instructions per processor
    second;
  - distinct: `pivane -q disasm` of the 29k kernel's cubin, whose words are mostly distinct (the
    share is printed), so that the decoder's memo of repeated words does not hide its cost;
  - ptx: `pivane -q ptx` of the largest PTX module of cuRAND.
--versus names another pivane (a build of an earlier commit, or a wrapper script that sets
PIVANE_LIBRARY for it): it joins every row as the "before", paired with the measured one, and
the ratio column compares them. The peak memory is of one kernel in the cfg rows (one kernel per
cubin) and of the largest kernel in the cublas row. A Release build is the one to measure (DIR
defaults to build/release); print `uptime` beside the table: the figures follow the machine's
load, the ratios much less.
"""
import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "sass90"))
sys.path.insert(0, os.path.join(HERE, "..", "cubin"))
sys.path.insert(0, os.path.join(HERE, "..", "ptx"))
import older_abi  # noqa: E402
import ptx_speed  # noqa: E402
import sass90lib as L  # noqa: E402
import speed_table  # noqa: E402

ROWS = ("cfg7k", "cfg29k", "cfg39k", "cublas", "cublaslt", "distinct", "ptx")
# The library of each whole-cubin row.
LIBRARIES = {"cublas": ("libcublas.so", "cuBLAS"), "cublaslt": ("libcublasLt.so", "cuBLASLt")}
# Operations of each branch of the generated long kernels: 32 make about 29k instructions, 44
# about 39k.
LONG_OPERATIONS = {"cfg29k": 32, "cfg39k": 44}


def words_of(cubin_path):
    """(instruction words, distinct words) of a cubin's text sections."""
    with open(cubin_path, "rb") as f:
        data = f.read()
    words = [body[i:i + L.WORD_BYTES] for _, body in L.cubin_text_sections(data)
             for i in range(0, len(body) - L.WORD_BYTES + 1, L.WORD_BYTES)]
    return len(words), len(set(words))


def paired_runs(commands, pairs):
    """Runs [(label, argv)] in turn, pairs times over: {label: (median seconds, largest peak MiB)}."""
    seconds = {label: [] for label, _ in commands}
    peaks = {label: [] for label, _ in commands}
    for _ in range(pairs):
        for label, argv in commands:
            taken, peak, _ = speed_table.run_measured(argv)
            seconds[label].append(taken)
            peaks[label].append(peak)
    return {label: (statistics.median(seconds[label]), max(peaks[label])) for label in seconds}


def print_row(work, count, unit, figures, base_label):
    """One line per command: its median, its rate of count units per second, its peak and its
    time as a multiple of the base command's."""
    base = figures[base_label][0] if base_label in figures else None
    for label, (taken, peak) in figures.items():
        rate = "%.0f" % (count / taken) if count and taken > 0 else ""
        ratio = "%.2fx" % (taken / base) if base and label != base_label else ""
        print("| %s | %s | %s %s | %.2f | %s | %.0f | %s |" % (work, label, count, unit, taken, rate, peak, ratio))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    speed_table.add_pivane_arguments(ap)
    ap.add_argument("--versus", help="an earlier pivane, measured beside the build's")
    ap.add_argument("--nvdisasm", help="the 11.8 reference disassembler (or $PV_NVDISASM)")
    ap.add_argument("--ptxas", help="the 11.8 ptxas of the reference's package (or $PV_PTXAS_11_8)")
    ap.add_argument("--plr", action="store_true", help="also time nvdisasm -plr on the cfg rows")
    ap.add_argument("--pairs", type=int, default=3)
    ap.add_argument("--only", help="comma-separated rows among " + ", ".join(ROWS))
    a = ap.parse_args()
    rows = ROWS if a.only is None else tuple(a.only.split(","))
    unknown = [name for name in rows if name not in ROWS]
    if unknown:
        sys.exit("error: unknown rows %s (known: %s)" % (", ".join(unknown), ", ".join(ROWS)))
    if a.pairs < 1:
        sys.exit("error: --pairs must be at least 1")

    pivane = speed_table.measured_pivane(a)
    if a.versus is not None and not os.access(a.versus, os.X_OK):
        sys.exit("error: %s is not executable" % a.versus)
    programs = [("pivane", pivane)] + ([("before", a.versus)] if a.versus else [])
    base = "before" if a.versus else None
    work, temporary = speed_table.work_folder(a)

    cfg_rows = [name for name in rows if name.startswith("cfg")]
    needs_long = cfg_rows or "distinct" in rows
    if needs_long:
        nvdisasm = L.find_nvdisasm(a.nvdisasm)
        ptxas = a.ptxas or os.environ.get("PV_PTXAS_11_8")
        if not ptxas or not os.access(ptxas, os.X_OK):
            sys.exit("error: the 11.8 ptxas is needed: pass --ptxas PATH or set PV_PTXAS_11_8")

    def kernel_cubin(name):
        if name == "cfg7k":
            return older_abi.older_abi_cubin(older_abi.find_nvcc(), ptxas, work, "large",
                                             speed_table.large_kernel_source())
        operations = LONG_OPERATIONS[name]
        return older_abi.assemble_ptx(ptxas, work, "long%d" % operations, speed_table.long_kernel_ptx(operations))

    print("| work | command | input | median cpu s | per s | peak MiB | time vs %s |" % (base or "-"))
    print("|---|---|---|---|---|---|---|")
    for name in rows:
        if name.startswith("cfg"):
            cubin = kernel_cubin(name)
            count, _ = words_of(cubin)
            commands = [(label, [program, "-q", "cfg", "--json", cubin]) for label, program in programs]
            commands.append(("nvdisasm -bbcfg", [nvdisasm, "-bbcfg", cubin]))
            if a.plr:
                commands.append(("nvdisasm -plr", [nvdisasm, "-plr", cubin]))
            figures = paired_runs(commands, a.pairs)
            print_row("cfg --json, older-ABI kernel", count, "instructions", figures, base or "nvdisasm -bbcfg")
            if base:
                for label in ("pivane", "before"):
                    print("| | %s / nvdisasm -bbcfg | | | | | %.2fx |" % (
                        label, figures[label][0] / figures["nvdisasm -bbcfg"][0]))
        elif name in LIBRARIES:
            stem, library = LIBRARIES[name]
            cuda_home = L.find_cuda_home(a.cuda_home)
            containers = speed_table.sm90_containers(speed_table.library_path(cuda_home, stem))
            largest = max((c for cs, _ in containers for c in cs), key=len)
            path = os.path.join(work, "%s_largest_sm90.cubin" % name)
            with open(path, "wb") as f:
                f.write(largest)
            count, _ = words_of(path)
            figures = paired_runs([(label, [program, "-q", "cfg", "--json", path]) for label, program in programs],
                                  a.pairs)
            print_row("cfg --json, %s's largest sm_90 cubin (%d kernels)" % (library, len(L.cubin_kernel_names(largest))),
                      count, "instructions", figures, base)
        elif name == "distinct":
            cubin = kernel_cubin("cfg29k")
            count, distinct = words_of(cubin)
            figures = paired_runs([(label, [program, "-q", "disasm", cubin]) for label, program in programs],
                                  a.pairs)
            print_row("disasm, a cubin of %.0f%% distinct words" % (100.0 * distinct / count), count, "words",
                      figures, base)
        elif name == "ptx":
            path, origin = ptx_speed.largest_ptx_entry(["curand"], work)
            with open(path, "rb") as f:
                lines = f.read().count(b"\n")
            figures = paired_runs([(label, [program, "-q", "ptx", path]) for label, program in programs], a.pairs)
            print_row("ptx text, %s" % origin, lines, "lines", figures, base)
        sys.stdout.flush()

    if temporary is not None:
        temporary.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
