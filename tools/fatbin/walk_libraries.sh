#!/usr/bin/env bash
# Usage: tools/fatbin/walk_libraries.sh [BUILD_DIR]
#
# Walks every fat binary of cuBLAS, cuBLASLt, NCCL, cuRAND and cuFFT (found beside the
# toolkit's nvcc) with the library's reader, compares every entry with the tools' own walker
# (list_entries.py), decompresses every entry and prints the figures. CI runs a fixed sample
# of the same tests.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/cuda_libraries.sh"
build="${1:-$pv_root/build/asan}"
pv_run_every_library "$build/tests/test_binary" PV_FATBIN_ALL=1 'FatbinLibraries.*'
