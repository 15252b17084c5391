#!/usr/bin/env bash
# Compiles device sources with nvcc as relocatable device code for every architecture the
# program carries (compute capability 7.5 and newer, plus PTX of the newest for later GPUs)
# and device-links them. A header given as a source is compiled as a unit of its own.
#   nvcc_check.sh <work dir> <include dir>... -- <source or header>...
# Exit 77 (skipped) when nvcc is not installed.
set -euo pipefail

nvcc=${LUMRA_NVCC:-/usr/local/cuda/bin/nvcc}
if [ ! -x "$nvcc" ]; then
  echo "nvcc not found at $nvcc: skipped"
  exit 77
fi

work=$1
shift
includes=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  includes+=("-I$1")
  shift
done
shift

archs=(
  -gencode arch=compute_75,code=sm_75
  -gencode arch=compute_80,code=sm_80
  -gencode arch=compute_86,code=sm_86
  -gencode arch=compute_89,code=sm_89
  -gencode "arch=compute_120,code=[sm_120,compute_120]"
)

rm -rf "$work"
mkdir -p "$work"
objects=()
pids=()
for src in "$@"; do
  base=$(basename "$src")
  unit=$src
  if [ "${src##*.}" = "h" ]; then
    unit=$work/${base%.h}_header.cu
    printf '#include "%s"\n' "$src" > "$unit"
  fi
  obj=$work/${base%.*}.o
  objects+=("$obj")
  # --threads 0: the architectures of one unit are compiled side by side.
  "$nvcc" -std=c++20 -rdc=true --threads 0 -Werror all-warnings "${archs[@]}" "${includes[@]}" \
    -c "$unit" -o "$obj" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
[ $status -eq 0 ] || exit 1
"$nvcc" -dlink "${archs[@]}" "${objects[@]}" -o "$work/device_link.o"
echo "nvcc: ${#objects[@]} device units compiled and linked"
