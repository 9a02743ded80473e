#!/usr/bin/env python3
"""Usage: tools/cubin/trace_coverage.py [--pivane PATH] [--cuda-home DIR] [--per-library N]
                                     [--per-cubin M] [--name-part TEXT] [--libraries NAME,...]
                                     [--keep DIR] [--answers FILE] [--compare FILE] [--verbose]

How whole the register-operation traces are on a fixed sample of the CUDA libraries' sm_90
kernels: for each kernel, `pivane export --content instructions,reg_op_trace`, and for every
instruction every register its JSON names (operands, the members of composite operands, the
covered registers) that the trace of its class does not list at the instruction's pc. The
sample: in each of cuBLAS, cuBLASLt, cuDNN's precompiled engines, NCCL and cuRAND, its sm_90
cubins in file order, at most M kernels of each (default 2) until N (default 10) are taken; with
--name-part, only kernels whose names hold TEXT (sm90_xmma: the warpgroup matrix kernels), with
--libraries, those libraries instead.

Also the answers that the register-allocation context's alloc_extra gives from those traces
(it hands out the first run of ids, starting at an even one, that no trace lists, below the
class's last id): of each class, for runs of 1, 2 and 4. --answers FILE writes them, one line
per kernel; given a FILE of an earlier run with --compare, the kernels whose answers differ are
counted and listed.

PATH defaults to build/release/app/pivane/pivane.
"""
import collections
import glob
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import instrument_sample  # noqa: E402

LIBRARIES = ["cublas", "cublasLt", "cudnn_engines_precompiled", "nccl", "curand"]

# Operand type -> (class, the id that names no register: the zero register or the true predicate).
CLASSES = {"Register": ("general", 255), "Predicate": ("predicate", 7),
           "UniformRegister": ("uniform_general", 63), "UniformPredicate": ("uniform_predicate", 7)}
RUNS = (1, 2, 4)


def named_registers(operands, out):
    """(class, id) of every register operand of a JSON operand list, members included."""
    for operand in operands:
        kind = CLASSES.get(operand.get("type"))
        value = operand.get("value")
        if kind is not None and isinstance(value, str) and value.startswith("0x"):
            out.append((kind[0], int(value, 16)))
        named_registers(operand.get("list_suboperands", []), out)


def first_free_run(ids, count, limit):
    """alloc_extra's answer: the first run of count ids free in the trace, starting at an even
    id, below limit - 1; None when there is none."""
    start, run = 0, 0
    for reg in range(0, limit - 1):
        if reg in ids:
            run = 0
        elif run > 0:
            run += 1
        elif reg % 2 == 0:
            start, run = reg, 1
        if run == count:
            return start
    return None


def check_kernel(pivane, cubin, kernel, work):
    """(instructions, missing registers, instructions missing one, alloc_extra answers, examples)
    of one kernel; None when the export fails."""
    folder = tempfile.mkdtemp(dir=work)
    result = subprocess.run([pivane, "export", "--kernel", kernel, "--content", "instructions,reg_op_trace", cubin,
                             folder], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    traces = {}
    instructions = None
    for path in glob.glob(os.path.join(folder, "*.json")):
        with open(path) as f:
            data = json.load(f)
        base = os.path.basename(path)
        if base.startswith("instructions_"):
            instructions = data["instructions"]
            continue
        for reg_class, _ in CLASSES.values():
            if base.startswith("reg_op_trace_%s_" % reg_class):
                traces[reg_class] = {int(k): {a["pc"] for a in v} for k, v in data.items() if k.isdigit()}
    if instructions is None or len(traces) != len(CLASSES):
        return None
    missing, words, examples = 0, 0, []
    for instruction in instructions:
        named = []
        named_registers(instruction["list_operands"], named)
        absent = [(c, r) for c, r in set(named) if instruction["pc"] not in traces[c].get(r, ())]
        missing += len(absent)
        words += 1 if absent else 0
        if absent and len(examples) < 3:
            examples.append("%#x %s %s" % (instruction["pc"], instruction["readable_name"], sorted(absent)))
    answers = {}
    for reg_class, limit in CLASSES.values():
        for count in RUNS:
            answers["%s/%d" % (reg_class, count)] = first_free_run(set(traces[reg_class]), count, limit)
    return len(instructions), missing, words, answers, examples


def main():
    parser = instrument_sample.sample_arguments(__doc__, 10)
    parser.add_argument("--name-part", default="")
    parser.add_argument("--libraries", default=",".join(LIBRARIES))
    parser.add_argument("--answers")
    parser.add_argument("--compare")
    args = parser.parse_args()
    cuda_home, work = instrument_sample.sample_setup(args, "trace_coverage")
    kernels = instrument_sample.sample(cuda_home, work, args.per_library, args.per_cubin, args.libraries.split(","),
                                       args.name_part)
    totals = collections.Counter()
    answers = {}
    for library, cubin, kernel in kernels:
        checked = check_kernel(args.pivane, cubin, kernel, work)
        if checked is None:
            totals["kernels not exported"] += 1
            print("%s %s: not exported" % (library, kernel))
            continue
        instructions, missing, words, kernel_answers, examples = checked
        totals["kernels"] += 1
        totals["instructions"] += instructions
        totals["missing registers"] += missing
        totals["instructions missing one"] += words
        answers["%s %s" % (library, kernel)] = kernel_answers
        if args.verbose:
            print("%s %s: %d instructions, %d missing in %d" % (library, kernel, instructions, missing, words))
            for example in examples:
                print("    " + example)
    for key in ("kernels", "kernels not exported", "instructions", "missing registers", "instructions missing one"):
        print("%-26s %d" % (key, totals[key]))
    if args.answers:
        with open(args.answers, "w") as f:
            json.dump(answers, f, indent=1, sort_keys=True)
    if args.compare:
        with open(args.compare) as f:
            earlier = json.load(f)
        changed = sorted(k for k in answers if k in earlier and earlier[k] != answers[k])
        print("kernels whose alloc_extra answers differ from %s: %d of %d" %
              (args.compare, len(changed), len(set(answers) & set(earlier))))
        for key in changed:
            moved = {c: (earlier[key][c], answers[key][c]) for c in answers[key] if earlier[key][c] != answers[key][c]}
            print("  %s %s" % (key, moved))
    return 0


if __name__ == "__main__":
    sys.exit(main())
