#!/bin/sh
# Usage: tools/reference/fetch_tools.sh [--ptxas] [DIR]
# Prints the path of the 11.8 reference disassembler (with --ptxas: the 11.8 ptxas of the same
# package), fetching it first when needed. The comparison scripts and the description tools use
# them; the library and CI never do.
#
# Where the program comes from, first found wins:
#   1. the environment: PV_NVDISASM (or PV_NVDISASM_11_8) for the disassembler, PV_PTXAS_11_8 for
#      ptxas, when it names an executable file;
#   2. DIR (default: ${XDG_CACHE_HOME:-$HOME/.cache}/pivane-reference-11.8), filled by an earlier run;
#   3. Debian's non-free package nvidia-cuda-toolkit (11.8 in bookworm): `apt-get download` fetches
#      the package file into DIR and `dpkg -x` unpacks it there. Nothing is installed system-wide and
#      no root is needed, but apt must know the package: the non-free component has to be among the
#      machine's apt sources (and `apt-get update` run since), which this script does not change.
#
# nvdisasm 11.8 reads raw sm_90 instruction streams (nvdisasm -b SM90 -hex FILE, FILE holding the
# bytes of a .text section) and whole cubins of the older ELF ABI, such as the 11.8 ptxas writes
# from PTX of .version 7.8 or lower. It cannot read the ELF files that CUDA 13 writes.
set -e
want=nvdisasm
if [ "$1" = "--ptxas" ]; then want=ptxas; shift; fi
case "$1" in -*) echo "usage: $0 [--ptxas] [DIR]" >&2; exit 2 ;; esac

if [ "$want" = ptxas ]; then given=${PV_PTXAS_11_8:-}; else given=${PV_NVDISASM:-${PV_NVDISASM_11_8:-}}; fi
if [ -n "$given" ]; then
  if [ -f "$given" ] && [ -x "$given" ]; then echo "$given"; exit 0; fi
  echo "fetch_tools: $given (from the environment) is not an executable file" >&2
  exit 1
fi

dir=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/pivane-reference-11.8}
bin="$dir/root/usr/bin/$want"
if [ -x "$bin" ]; then echo "$bin"; exit 0; fi

for tool in apt-get dpkg; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "fetch_tools: $tool not found; on a machine without apt, set PV_NVDISASM and PV_PTXAS_11_8" >&2
    exit 1
  }
done
mkdir -p "$dir"
cd "$dir"
rm -f nvidia-cuda-toolkit_*.deb
if ! apt-get download nvidia-cuda-toolkit >download.log 2>&1; then
  echo "fetch_tools: apt-get could not download nvidia-cuda-toolkit (see $dir/download.log);" \
       "add the non-free component to the apt sources and run apt-get update," \
       "or set PV_NVDISASM and PV_PTXAS_11_8" >&2
  exit 1
fi
dpkg -x nvidia-cuda-toolkit_*.deb root
rm -f nvidia-cuda-toolkit_*.deb download.log
[ -x "$bin" ] || { echo "fetch_tools: the package holds no $want" >&2; exit 1; }
echo "$bin"
