#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds programs outside the project against it
# with find_package: one must disassemble an nvcc-made cubin, one must find the classes'
# members with their standard types and the values the analyses fill in, on a kernel with a
# loop, one uses the rest of what the interface puts within a host's reach (params records, trace
# results, JIT targets, the ELF helpers, the message classes), one holds the decoded modifiers
# to their definitions, and one deletes the kernel definitions it is handed at every point the
# host may. The installed headers must include no header of a dependency other than
# nlohmann/json, outside the parts that only the library's own build reads, the headers a host
# has when it uses them, and the message classes' own folder.
# Usage: install_tree.sh BUILD_DIR WORK_DIR CXX_COMPILER SANITIZE(ON|OFF|thread), where thread
# builds the programs with ThreadSanitizer, for a library built with it (scripts/tsan.sh).
set -euo pipefail
build="$1" work="$2" cxx="$3" sanitize="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rm -rf "$work"
mkdir -p "$work"

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
include="$work/prefix/include/pivane"
test -f "$include/fenn/cuda_impl/binary/binary_image_cubin_ext.h"
test -f "$work/prefix/lib/assets/cuda/meta.json"

# Dependency headers: only inside "#if defined(PV_BUILDING_LIBRARY)" blocks, or inside a block
# whose condition asks __has_include for that very header (what a host that uses it has).
# The message classes' headers, in their own folder, are the exception: they need protobuf's.
leaks=$(find "$include" -name '*.h' ! -path "$include/proto/*" -print0 | xargs -0 awk '
  /^#if/ {
    library = ($0 == "#if defined(PV_BUILDING_LIBRARY)"); optional = " "; rest = $0
    while (match(rest, /__has_include\(<[^>]+>\)/)) {
      optional = optional substr(rest, RSTART + 15, RLENGTH - 17) " "; rest = substr(rest, RSTART + RLENGTH)
    }
  }
  /^#endif/ { library = 0; optional = " "; next }
  /^#include </ && !/^#include <(nlohmann\/json.hpp|[a-z_]+)>/ {
    header = $2; gsub(/[<>]/, "", header)
    if (!library && index(optional, " " header " ") == 0) print FILENAME ": " $0
  }')
# Of the interface headers outside that folder, none reaches the message classes.
leaks+=$(grep -rlE --include='*.h' '^#include .*\.pb\.h' "$include" | grep -v "^$include/proto/" || true)
test -f "$include/proto/operand.pb.h"
if [ -n "$leaks" ]; then
  echo "installed headers include dependency headers:" >&2
  echo "$leaks" >&2
  exit 1
fi

flags=""
case "$sanitize" in
  ON) flags="-fsanitize=address,undefined -fno-omit-frame-pointer" ;;
  thread) flags="-fsanitize=thread" ;;
esac
nvcc=$(command -v nvcc || true)
if [ -z "$nvcc" ] && [ -x /usr/local/cuda/bin/nvcc ]; then nvcc=/usr/local/cuda/bin/nvcc; fi
cmake -S "$here/consumer" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCUDAToolkit_ROOT="$(dirname "$(dirname "$nvcc")")" >"$work/configure.log"
cmake --build "$work/build" >"$work/build.log"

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
"$nvcc" -fatbin -arch=sm_90 -o "$work/kernel.fatbin" "$work/kernel.cu"
"$work/build/interface" "$work/kernel.cubin" "$work/kernel.fatbin"

# The decoded modifiers against their definitions, on real kernels: the scale kernel, and the
# loop kernel built with line information as a host's profiling build is.
"$nvcc" -cubin -arch=sm_90 -lineinfo -o "$work/loop_lineinfo.cubin" "$work/loop.cu"
"$work/build/modifiers" "$work/kernel.cubin" "$work/loop_lineinfo.cubin"

# The kernel definitions the images hand out are the host's to delete, before or after the
# image's end, while the images go on working, and new bytes end the old ones' definitions for
# the images: with the sanitizers on, no report and no leak.
cat >"$work/pair.cu" <<'CUDA'
extern "C" __global__ void first(float* data, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] += 1.f;
}
extern "C" __global__ void second(float* out, const float* in, int n) {
  float acc = 0.f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) acc += in[i];
  out[threadIdx.x] = acc;
}
CUDA
# The same kernels with other code, to fill the images with anew.
cat >"$work/other_pair.cu" <<'CUDA'
extern "C" __global__ void first(float* data, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] *= 3.f;
}
extern "C" __global__ void second(float* out, const float* in, int n) {
  out[threadIdx.x] = in[threadIdx.x] + n;
}
CUDA
for pair in pair other_pair; do
  "$nvcc" -cubin -arch=sm_90 -o "$work/$pair.cubin" "$work/$pair.cu"
  "$nvcc" -ptx -arch=sm_90 -o "$work/$pair.ptx" "$work/$pair.cu"
done
mkdir -p "$work/exports"
"$work/build/ownership" "$work/pair.cubin" "$work/pair.ptx" "$work/exports" "$work/other_pair.cubin" \
  "$work/other_pair.ptx"
echo "installed tree builds, disassembles, shows the members and offers the whole interface"
