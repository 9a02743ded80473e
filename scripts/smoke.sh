#!/usr/bin/env bash
# Usage: scripts/smoke.sh [BUILD_DIR]
#
# Runs every pivane command of a build (build/release by default, the build users run) once on a
# kernel nvcc compiles on the spot, as the README's road of one kernel does: each must succeed and
# say what it should. The test script runs it on the Release build, whose pivane is linked with
# the allocator users get.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build="${1:-build/release}"
pivane="$build/app/pivane/pivane"
if [ ! -x "$pivane" ]; then
  echo "smoke: $pivane not built" >&2
  exit 1
fi
nvcc="$(./scripts/find-nvcc.sh)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/k.cu" <<'CU'
__global__ void k(float* y, const float* x, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = x[i] * x[i + n] + x[i + 2 * n] * x[i + 3 * n];
}
CU
"$nvcc" -cubin -arch=sm_90 -o "$work/k.cubin" "$work/k.cu"
"$nvcc" -ptx -arch=sm_90 -o "$work/k.ptx" "$work/k.cu"
"$nvcc" -fatbin -arch=sm_90 -o "$work/k.fatbin" "$work/k.cu"
kernel=_Z1kPfPKfi
mkdir "$work/exports"

# Each line: what the output must hold, then the command's arguments.
checks=(
  "EXIT|disasm $work/k.cubin"
  "EXIT|disasm $work/k.fatbin"
  "\"pc\"|disasm --json $work/k.cubin"
  "live|cfg --kernel $kernel $work/k.cubin"
  "\"blocks\"|cfg --json $work/k.cubin"
  "|export $work/k.cubin $work/exports"
  "wrote|instrument $work/k.cubin --kernel $kernel --task count_control_flow -o $work/k.traced.cubin"
  "inserted|instrument $work/k.fatbin --kernel $kernel --task trace_dmem_cycle --dry-run"
  "EXIT|disasm $work/k.traced.cubin"
  "ret|ptx $work/k.ptx"
  "\"asm\"|ptx --json $work/k.ptx"
  "|ptx $work/k.ptx --jit 90 -o $work/k.jit.cubin"
  "EXIT|disasm $work/k.jit.cubin"
)
for check in "${checks[@]}"; do
  expected="${check%%|*}"
  read -r -a args <<< "${check#*|}"
  if ! output="$("$pivane" "${args[@]}" 2>&1)"; then
    echo "smoke: pivane ${args[*]} failed:" >&2
    echo "$output" >&2
    exit 1
  fi
  if [ -n "$expected" ] && ! grep -qF -- "$expected" <<< "$output"; then
    echo "smoke: pivane ${args[*]} does not say $expected:" >&2
    echo "$output" | head -20 >&2
    exit 1
  fi
done
if [ -z "$(ls -A "$work/exports")" ]; then
  echo "smoke: pivane export wrote nothing" >&2
  exit 1
fi
echo "smoke: every pivane command ran on $build"
