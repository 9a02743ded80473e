#!/usr/bin/env bash
# Usage: tools/fatbin/walk_libraries.sh [BUILD_DIR]
#
# Walks every fat binary of cuBLAS, cuBLASLt, NCCL, cuRAND and cuFFT (found beside the
# toolkit's nvcc) with the library's reader, compares every entry with the tools' own walker
# (list_entries.py), decompresses every entry and prints the figures. CI runs a fixed sample
# of the same tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/asan}"
program="$build/tests/test_binary"
if [ ! -x "$program" ]; then
  echo "walk_libraries: $program not found; build the tests first" >&2
  exit 2
fi
PV_FATBIN_ALL=1 exec "$program" --gtest_filter='FatbinLibraries.*'
