#!/usr/bin/env bash
# Prints the path of nvcc: $NVCC, else the one on PATH, else $CUDA_HOME's (/usr/local/cuda by
# default). Fails with a message when there is none.
set -euo pipefail
nvcc="${NVCC:-}"
if [ -z "$nvcc" ]; then
  nvcc="$(command -v nvcc || true)"
fi
if [ -z "$nvcc" ] && [ -x "${CUDA_HOME:-/usr/local/cuda}/bin/nvcc" ]; then
  nvcc="${CUDA_HOME:-/usr/local/cuda}/bin/nvcc"
fi
if [ -z "$nvcc" ]; then
  echo "nvcc not found; install the CUDA toolkit or set NVCC or CUDA_HOME" >&2
  exit 1
fi
echo "$nvcc"
