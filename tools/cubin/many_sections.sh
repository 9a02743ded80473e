#!/usr/bin/env bash
# Usage: tools/cubin/many_sections.sh [BUILD_DIR] [KERNELS]
#
# Makes with nvcc a cubin of KERNELS tiny kernels (22000 by default: three sections each, 66,000
# and more in all, past the 65,280 that e_shnum holds, so the file uses extended section
# numbering) and runs pivane on it as a user would: disasm lists every kernel, cfg reads the
# first and the last, and instrument rewrites the last into a file that disasm reads back.
# Prints the section count, nvcc's time and each command's status and time. The tests build
# the same form from a small cubin by its header fields; this is the real file, too slow for CI
# to compile. BUILD_DIR defaults to build/release.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/cuda_libraries.sh"
build="${1:-$pv_root/build/release}"
kernels="${2:-22000}"
pivane="$build/app/pivane/pivane"
pv_require_program "$pivane" pivane
pv_find_cuda
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for ((i = 0; i < kernels; ++i)); do
  echo "extern \"C\" __global__ void k$i(int* p) { p[threadIdx.x] = $i; }"
done > "$work/many.cu"
start=$(date +%s)
"$PV_NVCC" -cubin -arch=sm_90 "$work/many.cu" -o "$work/many.cubin"
echo "nvcc: $(($(date +%s) - start)) s for $kernels kernels"
python3 - "$work/many.cubin" << 'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
(shoff,) = struct.unpack_from("<Q", data, 0x28)
shnum, shstrndx = struct.unpack_from("<HH", data, 0x3C)
(count,) = struct.unpack_from("<Q", data, shoff + 32)
print("e_shnum %d, e_shstrndx %#x, section 0 sh_size %d" % (shnum, shstrndx, count))
EOF

status=0
last="k$((kernels - 1))"
run() {
  local what="$1"
  shift
  local begin=$(date +%s%N) code=0
  "$@" > "$work/out" 2> "$work/err" || code=$?
  printf '%-40s exit %d  %6.2f s\n' "$what" "$code" "$(echo "($(date +%s%N) - $begin) / 1000000000" | bc -l)"
  [ "$code" -eq 0 ] || { status=1; head -n 5 "$work/err"; }
}
run "disasm" "$pivane" -q disasm "$work/many.cubin"
listed=$(grep -c '^\.text\.' "$work/out" || true)
echo "kernels listed: $listed of $kernels"
[ "$listed" -eq "$kernels" ] || status=1
run "cfg --kernel k0" "$pivane" -q cfg --kernel k0 "$work/many.cubin"
run "cfg --kernel $last" "$pivane" -q cfg --kernel "$last" "$work/many.cubin"
run "instrument --kernel $last" "$pivane" -q instrument "$work/many.cubin" --kernel "$last" \
  --task count_control_flow -o "$work/traced.cubin"
run "disasm of the rewritten cubin" "$pivane" -q disasm "$work/traced.cubin"
exit $status
