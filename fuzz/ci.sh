#!/bin/sh
# Builds every fuzz target and fuzzes each for a short, fixed time (30 s by
# default, or the number given), so that a regression surfaces in CI. The
# targets run side by side, one per core (FUZZ_JOBS sets how many at once),
# each for the whole time; every log is shown when its target ends. Fails
# when any target finds a crash, leak, hang or broken invariant.
#   fuzz/ci.sh [seconds]
set -e
seconds=${1:-30}
jobs=${FUZZ_JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
make -C "$here" -j2 all

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT INT TERM

# Starts one target in the background; its output goes to its log.
start() {
  echo "=== fuzzing $1 for $seconds s"
  make -C "$here" --no-print-directory run TARGET="$1" SECONDS="$seconds" \
    >"$logs/$1.log" 2>&1 &
  echo "$! $1" >>"$logs/running"
}

# Waits for every started target, shows its log, and counts the failures.
finish() {
  [ -f "$logs/running" ] || return 0
  while read -r pid target; do
    if wait "$pid"; then
      status=ok
    else
      status=FAILED
      failed=$((failed + 1))
    fi
    cat "$logs/$target.log"
    echo "=== $target: $status"
  done <"$logs/running"
  rm -f "$logs/running"
}

failed=0
n=0
for target in fnamereq receiver env engine; do
  start "$target"
  n=$((n + 1))
  if [ "$n" -ge "$jobs" ]; then
    finish
    n=0
  fi
done
finish
if [ "$failed" -ne 0 ]; then
  echo "=== $failed fuzz target(s) failed" >&2
  exit 1
fi
echo "=== all fuzz targets ran clean"
