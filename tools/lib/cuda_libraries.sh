# Sourced (by bash) by the scripts that run over the CUDA libraries: where the repository is,
# the programs they run, and the CUDA libraries beside nvcc, found as the test programs find
# them: PV_NVCC, else /usr/local/cuda/bin/nvcc, else /usr/bin/nvcc, else nvcc on PATH; the
# libraries are in lib64 beside nvcc's bin folder.

pv_script="$(basename "$0" .sh)"
pv_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

pv_fail() {
  echo "$pv_script: $*" >&2
  exit 2
}

# pv_require_program PATH WHAT: stops the script unless PATH is a program (built with WHAT).
pv_require_program() {
  [ -x "$1" ] || pv_fail "$1 not found; build $2 first"
}

# Sets pv_cuda_lib_dir and exports PV_NVCC, so that the test programs read the same libraries.
pv_find_cuda() {
  local nvcc="${PV_NVCC:-}" candidate
  if [ -z "$nvcc" ]; then
    for candidate in /usr/local/cuda/bin/nvcc /usr/bin/nvcc; do
      if [ -x "$candidate" ]; then
        nvcc="$candidate"
        break
      fi
    done
  fi
  [ -n "$nvcc" ] || nvcc="$(command -v nvcc || true)"
  [ -n "$nvcc" ] || pv_fail "nvcc not found (PV_NVCC, /usr/local/cuda/bin/nvcc, /usr/bin/nvcc or PATH)"
  export PV_NVCC="$nvcc"
  pv_cuda_lib_dir="$(dirname "$(dirname "$nvcc")")/lib64"
}

# pv_cuda_library NAME: prints the path of libNAME.so.<major> beside nvcc (after pv_find_cuda);
# prints nothing when there is none.
pv_cuda_library() {
  ls "$pv_cuda_lib_dir"/lib"$1".so.* 2> /dev/null | grep -E "/lib$1\.so\.[0-9]+$" | head -n1 || true
}

# pv_run_every_library PROGRAM SETTING FILTER: runs the tests of a test program that read every
# cubin or entry of the CUDA libraries when SETTING (NAME=VALUE) is in their environment.
pv_run_every_library() {
  pv_require_program "$1" "the tests"
  pv_find_cuda
  export "${2?}"
  exec "$1" --gtest_filter="$3"
}
