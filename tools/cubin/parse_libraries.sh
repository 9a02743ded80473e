#!/bin/sh
# Usage: tools/cubin/parse_libraries.sh [BUILD_DIR]
# Parses every sm_90 cubin of the cuBLAS, cuBLASLt, NCCL and cuRAND fat binaries found beside
# nvcc through the cubin image and checks the kernel-set, instruction-count and EXIT oracles
# (CI checks a fixed sample). BUILD_DIR defaults to build/asan.
set -e
build=${1:-build/asan}
PV_CUBIN_ALL=1 exec "$build/tests/test_binary" --gtest_filter='CubinLibraries.*'
