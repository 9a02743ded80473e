#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [smoke|long] [seconds per target]
#
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build tree of their own, and runs each one, starting from
# the committed corpus in fuzz/corpus/<target>/. smoke runs each target 20 s (the test script
# calls it); long runs each 10 minutes. New inputs go to the build tree, never into the
# repository; a crash leaves its input in the build tree and fails the script.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

mode="${1:-smoke}"
case "$mode" in
  smoke) seconds="${2:-${PV_FUZZ_SECONDS:-20}}" ;;
  long) seconds="${2:-${PV_FUZZ_SECONDS:-600}}" ;;
  *) echo "usage: $0 [smoke|long] [seconds per target]" >&2; exit 2 ;;
esac

build="${PV_FUZZ_BUILD_DIR:-build/fuzz}"
jobs="${PV_JOBS:-$(nproc)}"

for tool in clang clang++; do
  if ! command -v "$tool" > /dev/null; then
    echo "fuzz: $tool not found (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

targets=()
for src in fuzz/*_fuzz.cpp; do
  [ -e "$src" ] || continue
  targets+=("$(basename "$src" .cpp)")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPV_SANITIZE=ON -DPV_BUILD_FUZZERS=ON -DPV_BUILD_TESTS=OFF -DPV_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# PV_FUZZ_PARALLEL runs that many targets at once (long runs on a multi-core machine); each
# target's output then goes to its log in the build tree, and the script fails if any target
# found something.
parallel="${PV_FUZZ_PARALLEL:-1}"

run_target() {
  local target="$1" name="${1%_fuzz}"
  local work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $target for ${seconds}s"
  # The targets report refused inputs on stderr; -close_fd_mask=2 silences them while
  # libFuzzer and the sanitizers keep their own output.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" "${seeds[@]}"
}

if [ "$parallel" -le 1 ]; then
  for target in "${targets[@]}"; do
    run_target "$target"
  done
  exit 0
fi

failed=0
pids=()
names=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  log="$build/fuzz-work/${target%_fuzz}.log"
  mkdir -p "$build/fuzz-work"
  run_target "$target" > "$log" 2>&1 &
  pids+=("$!")
  names+=("$target")
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]} ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
      "$build/fuzz-work/${names[$i]%_fuzz}.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: ${names[$i]} FAILED, see $build/fuzz-work/${names[$i]%_fuzz}.log" >&2
    failed=1
  fi
done
exit "$failed"
