#!/usr/bin/env bash
# Usage: scripts/tsan.sh
#
# Builds the library with ThreadSanitizer in a build tree of its own (build/tsan by default) and
# runs the host programs of tests/install against it, built with ThreadSanitizer too: among them
# the one that deletes the kernel definitions an image handed out on other threads while the image
# refills, adds an argument, exports, edits or ends. A report fails the run. CI does not run it:
# a third build of the library does not fit CI's time, and the sanitized suite runs the same
# program under AddressSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build="${PV_TSAN_BUILD_DIR:-build/tsan}"
jobs="${PV_JOBS:-$(nproc)}"

if command -v ccache > /dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi

# The library alone, with what its install needs; mimalloc would take the allocations that
# ThreadSanitizer has to see.
flags="-fsanitize=thread"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -DPV_BUILD_TESTS=OFF -DPV_BUILD_BENCHMARKS=OFF -DPV_MIMALLOC=OFF > /dev/null
cmake --build "$build" -j "$jobs" --target pivane_fenn_cuda_x86_64 pivane_proto_host_headers

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
build="$(cd "$build" && pwd)"
tests/install/install_tree.sh "$build" "$build/install_tree" "$cxx" thread
echo "tsan: the host programs ran without a report"
