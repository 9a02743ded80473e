#!/usr/bin/env bash
# The main job, end to end: installs the Debian packages the project needs, builds the library
# and the pivane command, compiles a small CUDA kernel for sm_90 with nvcc and disassembles it
# through the shipped sm_90 description. Extra arguments go to `pivane disasm` (e.g. --json).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

./scripts/setup.sh

nvcc="$(./scripts/find-nvcc.sh)"

build="${PV_BUILD_DIR:-build/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "${PV_JOBS:-$(nproc)}" --target pivane pivane_fenn_cuda_x86_64

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/saxpy.cu" <<'CU'
extern "C" __global__ void saxpy(int n, float a, const float* x, float* y) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}
CU
"$nvcc" -cubin -arch=sm_90 -o "$work/saxpy.cubin" "$work/saxpy.cu"
"$build/app/pivane/pivane" disasm "$@" "$work/saxpy.cubin"
