#!/usr/bin/env bash
# The resource report of the real build: every device source compiled by ptxas for every
# architecture the program carries, the report kept in <work dir>/resources.txt, and a failure
# for any register spill or for a kernel above the registers its launch geometry allows
# (a 1024-thread block gets 64 per thread, gpu_nvme_main's 384 threads at most 168, the
# 512-thread prologues 128). Exit 77 (skipped) when nvcc is not installed.
#   nvcc_resources.sh <work dir> <device dir>
set -euo pipefail

nvcc=${LUMRA_NVCC:-/usr/local/cuda/bin/nvcc}
if [ ! -x "$nvcc" ]; then
  echo "nvcc not found at $nvcc: skipped"
  exit 77
fi
work=$1
dir=$2
mkdir -p "$work"
report=$work/resources.txt
pids=()
for arch in 75 80 86 89 120; do
  (
    for src in "$dir"/*.cu; do
      "$nvcc" -std=c++20 -rdc=true -gencode "arch=compute_$arch,code=sm_$arch" -I"$dir" \
        -Xptxas -v -c "$src" -o "$work/$(basename "${src%.cu}")_sm$arch.o"
    done
  ) 2> "$work/resources_sm$arch.txt" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
cat "$work"/resources_sm*.txt > "$report"

status=0
name="" arch="" fn=""
re_entry="Compiling entry function '([^']+)' for '(sm_[0-9]+)'"
re_props="Function properties for (.+)$"
re_spill="([0-9]+) bytes spill stores, ([0-9]+) bytes spill loads"
re_regs="Used ([0-9]+) registers"
while IFS= read -r line; do
  if [[ $line =~ $re_entry ]]; then
    name=${BASH_REMATCH[1]} arch=${BASH_REMATCH[2]}
  elif [[ $line =~ $re_props ]]; then
    fn=${BASH_REMATCH[1]}
  elif [[ $line =~ $re_spill ]]; then
    if [ "${BASH_REMATCH[1]}" != 0 ] || [ "${BASH_REMATCH[2]}" != 0 ]; then
      echo "spill in $fn ($arch): $line"
      status=1
    fi
  elif [[ $line =~ $re_regs ]] && [ -n "$name" ]; then
    regs=${BASH_REMATCH[1]} limit=255
    case $name in
      *gpu_k2*) limit=64 ;;
      *gpu_nvme_main*) limit=168 ;;
      *prologue*|*init_after_upload*) limit=128 ;;
    esac
    printf '%-44s %-7s %3d registers (limit %d)\n' "$name" "$arch" "$regs" "$limit"
    if [ "$regs" -gt "$limit" ]; then
      echo "over the limit: $name ($arch)"
      status=1
    fi
    name=""
  fi
done < "$report"
exit $status
