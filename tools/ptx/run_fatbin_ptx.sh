#!/usr/bin/env bash
# Usage: tools/ptx/run_fatbin_ptx.sh [BUILD_DIR]
#
# Parses every PTX entry of the fat binaries of cuBLAS, NCCL and cuRAND (found beside the
# toolkit's nvcc) with the PTX text image, and reports every module whose kernels do not
# parse or whose statements do not decode. CI runs a fixed sample of the same test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/asan}"
program="$build/tests/test_ptx_kernel"
if [ ! -x "$program" ]; then
  echo "run_fatbin_ptx: $program not found; build the tests first" >&2
  exit 2
fi
PV_PTX_FATBIN_ALL=1 exec "$program" --gtest_filter='PtxFatbinCorpus.*'
