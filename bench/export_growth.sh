#!/usr/bin/env bash
# Usage: bench/export_growth.sh [BUILD_DIR] [KERNELS...]
#
# How `pivane export` grows with the number of kernels of a cubin, beside `pivane cfg` of the same
# file: for each count (2500, 5000 and 10000 by default) it makes a cubin of that many small
# kernels (PTX written here, assembled by ptxas) and prints the wall time and peak resident memory
# of both commands. Export writes each kernel's files and lets the kernel go before the next, so its
# peak follows the largest kernel: it stays near cfg's at every count while its time grows with the
# count. Runs on the Release build (build/release by default), the build users run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build="${1:-build/release}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(2500 5000 10000)
pivane="$build/app/pivane/pivane"
if [ ! -x "$pivane" ]; then
  echo "export_growth: $pivane not built" >&2
  exit 1
fi
ptxas="$(dirname "$(./scripts/find-nvcc.sh)")/ptxas"
if [ ! -x /usr/bin/time ]; then
  echo "export_growth: /usr/bin/time is needed for the peak memory" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A module of n kernels, each of a load, a store and an exit.
module() {
  printf '.version 9.0\n.target sm_90\n.address_size 64\n'
  for ((k = 0; k < $1; k++)); do
    printf '.visible .entry k%d(.param .u64 p)\n{\n\t.reg .b64 %%rd<3>;\n\t.reg .b32 %%r<2>;\n' "$k"
    printf '\tld.param.u64 %%rd1, [p];\n\tcvta.to.global.u64 %%rd2, %%rd1;\n\tmov.u32 %%r1, %d;\n' "$k"
    printf '\tst.global.u32 [%%rd2], %%r1;\n\tret;\n}\n'
  done
}

# The wall time, the processor time (user and system) and the peak resident memory of a command
# whose output is dropped. Export's wall time is mostly the disk's: it flushes every file it writes
# (eight a kernel) before the file takes its name.
measure() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" > /dev/null
  awk '{ printf "%8.2f s %8.2f s %7d MiB", $1, $2 + $3, $4 / 1024 }' "$work/time"
}

printf '%8s  %-33s  %-33s\n' kernels 'cfg: wall, processor, peak' 'export: wall, processor, peak'
for n in "${counts[@]}"; do
  module "$n" > "$work/m.ptx"
  "$ptxas" -arch=sm_90 -o "$work/m.cubin" "$work/m.ptx"
  rm -rf "$work/out" && mkdir "$work/out"
  cfg="$(measure "$pivane" -q cfg "$work/m.cubin")"
  exported="$(measure "$pivane" -q export "$work/m.cubin" "$work/out")"
  printf '%8d  %s  %s\n' "$n" "$cfg" "$exported"
done
