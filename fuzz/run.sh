#!/bin/sh
# Builds one fuzz target and fuzzes it for a while:
#   fuzz/run.sh <fnamereq|receiver|env|engine> <seconds> [libFuzzer flags...]
# The grown corpus and anything found go to fuzz/out/<target>/ (ignored by
# git); the seeds in fuzz/corpus/<target>/ are read, never written. A crash
# input replays with: build-fuzz/<target>_fuzz fuzz/out/<target>/artifacts/<file>
set -e
if [ $# -lt 2 ]; then
  echo "usage: $0 <fnamereq|receiver|env|engine> <seconds> [libFuzzer flags...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
make -C "$here" -j2 "$(cd "$here/.." && pwd)/build-fuzz/${target}_fuzz"
exec make -C "$here" --no-print-directory run TARGET="$target" SECONDS="$seconds" \
  FUZZ_FLAGS="$*"
