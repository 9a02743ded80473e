#!/usr/bin/env bash
# Usage: tools/ptx/run_fatbin_ptx.sh [BUILD_DIR]
#
# Parses every PTX entry of the fat binaries of cuBLAS, NCCL and cuRAND (found beside the
# toolkit's nvcc) with the PTX text image, and reports every module whose kernels do not
# parse or whose statements do not decode. CI runs a fixed sample of the same test.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/cuda_libraries.sh"
build="${1:-$pv_root/build/asan}"
pv_run_every_library "$build/tests/test_ptx_kernel" PV_PTX_FATBIN_ALL=1 'PtxFatbinCorpus.*'
