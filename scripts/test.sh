#!/usr/bin/env bash
# Installs what the project needs, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

./scripts/setup.sh

build="${PV_BUILD_DIR:-build/asan}"
jobs="${PV_JOBS:-$(nproc)}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPV_SANITIZE=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# A small sample of the mutation run: damaged nvcc-made PTX, cubins and fat binaries through
# every command of pivane (a larger run is made by hand).
./scripts/mutation-run.py --build "$build" --kinds ptx,cubin,fatbin --count 1 --timeout 60 \
  --sources int_arith.cu,control_flow.cu

if [ -x scripts/fuzz.sh ]; then
  ./scripts/fuzz.sh smoke
fi
