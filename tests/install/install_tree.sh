#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds programs outside the project against it
# with find_package: one must disassemble an nvcc-made cubin, the other must find the classes'
# members with their standard types and the values the analyses fill in, on a kernel with a loop. The installed headers
# must include no header of a dependency other than nlohmann/json, outside the parts that only
# the library's own build reads.
# Usage: install_tree.sh BUILD_DIR WORK_DIR CXX_COMPILER SANITIZE(ON|OFF)
set -euo pipefail
build="$1" work="$2" cxx="$3" sanitize="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rm -rf "$work"
mkdir -p "$work"

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
include="$work/prefix/include/pivane"
test -f "$include/fenn/cuda_impl/binary/binary_image_cubin_ext.h"
test -f "$work/prefix/lib/assets/cuda/meta.json"

# Dependency headers outside "#if defined(PV_BUILDING_LIBRARY)" blocks.
leaks=$(find "$include" -name '*.h' -print0 | xargs -0 awk '
  /^#if defined\(PV_BUILDING_LIBRARY\)/ { inside = 1 }
  inside && /^#endif/ { inside = 0; next }
  !inside && /^#include </ && !/^#include <(nlohmann\/json.hpp|[a-z_]+)>/ { print FILENAME ": " $0 }')
if [ -n "$leaks" ]; then
  echo "installed headers include dependency headers:" >&2
  echo "$leaks" >&2
  exit 1
fi

flags=""
if [ "$sanitize" = "ON" ]; then
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
fi
cmake -S "$here/consumer" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure.log"
cmake --build "$work/build" >"$work/build.log"

nvcc=$(command -v nvcc || true)
if [ -z "$nvcc" ] && [ -x /usr/local/cuda/bin/nvcc ]; then nvcc=/usr/local/cuda/bin/nvcc; fi
cat >"$work/kernel.cu" <<'CUDA'
extern "C" __global__ void scale(float* data, float factor, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] *= factor;
}
CUDA
"$nvcc" -cubin -arch=sm_90 -o "$work/kernel.cubin" "$work/kernel.cu"
"$work/build/disasm" "$work/kernel.cubin" >"$work/out.txt"
grep -q '^scale$' "$work/out.txt"
grep -q 'EXIT' "$work/out.txt"

cat >"$work/loop.cu" <<'CUDA'
extern "C" __global__ void loop(float* out, const float* in, int n) {
  float acc = 0.f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) acc += in[i] * in[i];
  out[threadIdx.x] = acc;
}
CUDA
"$nvcc" -cubin -arch=sm_90 -o "$work/loop.cubin" "$work/loop.cu"
"$work/build/members" "$work/loop.cubin" loop
echo "installed tree builds, disassembles and shows the members"
