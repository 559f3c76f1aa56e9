#!/bin/sh
# Builds every fuzz target and fuzzes each for a short, fixed time (30 s by
# default, or the number given), so that a regression surfaces in CI. Fails
# on the first target that finds a crash, leak, hang or broken invariant.
#   fuzz/ci.sh [seconds]
set -e
seconds=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
make -C "$here" -j2 all
for target in fnamereq receiver env engine; do
  echo "=== fuzzing $target for $seconds s"
  make -C "$here" --no-print-directory run TARGET="$target" SECONDS="$seconds"
done
echo "=== all fuzz targets ran clean"
