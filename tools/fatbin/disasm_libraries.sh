#!/usr/bin/env bash
# Usage: tools/fatbin/disasm_libraries.sh [BUILD_DIR]
#
# Runs `pivane -q disasm` on each CUDA library found beside the toolkit's nvcc (cuBLAS,
# cuBLASLt, NCCL, cuRAND, cuFFT), as a user would, and prints per library the sm_90/sm_90a
# kernels listed, their instructions, the words no class decodes, the exit status and the time.
# A Release build is the one to use (BUILD_DIR defaults to build/release).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/cuda_libraries.sh"
build="${1:-$pv_root/build/release}"
pivane="$build/app/pivane/pivane"
pv_require_program "$pivane" pivane
pv_find_cuda
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

status=0
printf '%-22s %8s %12s %8s %5s %9s\n' library kernels instructions raw exit seconds
for name in cublas cublasLt nccl curand cufft; do
  library="$(pv_cuda_library "$name")"
  if [ -z "$library" ]; then
    echo "$pv_script: lib$name not found in $pv_cuda_lib_dir" >&2
    status=1
    continue
  fi
  start=$(date +%s%N)
  # The listing of a large library runs to gigabytes: it is counted as it streams.
  read -r kernels instructions raw code < <(
    { "$pivane" -q disasm "$library" 2> "$work/errors" || echo "pivane-exit $?"; } |
      awk '/^\.text\./ { k++ } /^  \/\*/ { i++ } /\.raw / { r++ } /^pivane-exit / { e = $2 }
           END { print k + 0, i + 0, r + 0, e + 0 }')
  tenths=$(( ($(date +%s%N) - start) / 100000000 ))
  printf '%-22s %8d %12d %8d %5d %7d.%d\n' "$(basename "$library")" "$kernels" "$instructions" "$raw" "$code" \
    $((tenths / 10)) $((tenths % 10))
  [ "$code" -eq 0 ] || { status=1; head -n5 "$work/errors" >&2; }
done
exit "$status"
