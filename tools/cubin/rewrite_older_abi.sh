#!/bin/sh
# Usage: tools/cubin/rewrite_older_abi.sh [BUILD_DIR]
# Rewrites older-ABI cubins (nvcc's PTX lowered to .version 7.8, assembled by the 11.8 ptxas)
# through dynamic_instrument and has the 11.8 reference disassembler read the results: it must
# read them without complaint and list the intended change. The 11.8 tools come from
# tools/reference/fetch_tools.sh (which takes them from PV_PTXAS_11_8 and PV_NVDISASM_11_8 when
# they are set); CI does not run this. BUILD_DIR defaults to build/asan.
set -e
build=${1:-build/asan}
get="$(dirname "$0")/../reference/fetch_tools.sh"
PV_PTXAS_11_8=$("$get" --ptxas)
PV_NVDISASM_11_8=$("$get")
export PV_PTXAS_11_8 PV_NVDISASM_11_8
exec "$build/tests/test_binary" --gtest_filter='CubinInstrumentReference.*'
