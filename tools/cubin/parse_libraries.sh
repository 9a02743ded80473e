#!/usr/bin/env bash
# Usage: tools/cubin/parse_libraries.sh [BUILD_DIR]
#
# Parses every sm_90 cubin of the cuBLAS, cuBLASLt, NCCL and cuRAND fat binaries found beside
# nvcc through the cubin image and checks the kernel-set, instruction-count and EXIT oracles
# (CI checks a fixed sample). BUILD_DIR defaults to build/asan.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/cuda_libraries.sh"
build="${1:-$pv_root/build/asan}"
pv_run_every_library "$build/tests/test_binary" PV_CUBIN_ALL=1 'CubinLibraries.*'
