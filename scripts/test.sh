#!/usr/bin/env bash
# Installs what the project needs, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; then builds what users run (Release, pivane
# linked with mimalloc, as run-example.sh builds it) and runs there the tests that skip under the
# sanitizers and every pivane command once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

./scripts/setup.sh

build="${PV_BUILD_DIR:-build/asan}"
release="${PV_RELEASE_BUILD_DIR:-build/release}"
jobs="${PV_JOBS:-$(nproc)}"

# Every configuration below (the fuzz targets' too) compiles through ccache when the machine has
# it: CI runs on the same machine again and again, and most objects do not change between runs.
# Paths below the root are kept relative, so that clones at other paths share the cache.
if command -v ccache > /dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  # Debug information names the compile folder; without this, a clone at another path would
  # hash its own folder into every object and miss the cache.
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPV_SANITIZE=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# The build users run. Only what its tests need is built: the library, pivane and the test
# programs that hold the tests skipped under the sanitizers (an address-space limit cannot be set
# under AddressSanitizer, which reserves terabytes). Each such test says so with GTEST_SKIP.
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$release" -j "$jobs" --target pivane pivane_fenn_cuda_x86_64 test_pivane test_ptx_kernel test_store \
  test_websocket test_instrumentation_sass_tasks
ctest --test-dir "$release" --output-on-failure --no-tests=error -j "$jobs" \
  -R '^(PivaneMemory\.RunningOutIsAnErrorOfEveryCommandAndLeavesNoPartialFile|PivanePtx\.RunningOutOfMemoryIsAnErrorNotAnAbort|(Store|WebSocket)Memory\.RunningOutIsAFailureCodeNotAnException|TraceFile\.RunningOutOfMemoryIsAnErrorAndTheTextIsWrittenInPieces)$'
./scripts/smoke.sh "$release"

# A small sample of the mutation run: damaged nvcc-made PTX, cubins and fat binaries through
# every command of pivane (a larger run is made by hand).
./scripts/mutation-run.py --build "$build" --kinds ptx,cubin,fatbin --count 1 --timeout 60 \
  --sources int_arith.cu,control_flow.cu

if [ -x scripts/fuzz.sh ]; then
  ./scripts/fuzz.sh smoke
fi
