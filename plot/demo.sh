#!/usr/bin/env bash
# make demo: a seeded lossy transfer, drawn on one page.
#
#   plot/demo.sh BUILD-DIR OUT-DIR [SEED] [RATE]
#
# Sends a 24000-byte file (24 PDUs of 1000 bytes, window 8) from the client
# to the server over loopback, with the client's fault injection dropping
# and garbling its datagrams at RATE (default 0.1) from the seed SEED
# (default 7), and writes OUT-DIR/transfer.html, transfer.svg and
# transfer.png (the PNG when chromium is installed) and the event log
# client.jsonl. The same seed gives the same losses and recoveries.
set -euo pipefail

build=${1:?usage: demo.sh BUILD-DIR OUT-DIR [SEED] [RATE]}
out=${2:?usage: demo.sh BUILD-DIR OUT-DIR [SEED] [RATE]}
seed=${3:-7}
rate=${4:-0.1}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d /tmp/vornex-demo-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The library's settings come from the command line here, not from the caller.
unset VORNEX_AUTOGRADER VORNEX_OVERRIDE_PORT VORNEX_OVERRIDE_DEBUG VORNEX_OVERRIDE_SEEDRAND \
  VORNEX_OVERRIDE_ERR_RATE VORNEX_OVERRIDE_ERR_DROP VORNEX_OVERRIDE_ERR_FLIP

python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 31 + 7) & 255 for i in range(24000)))' \
  > "$work/lecture.bin"

mkdir "$work/received"
(cd "$work/received" && exec "$build/server" 0 > ../server.out 2> ../server.err) &
server_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^Server using Port #: \([0-9]*\).*/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "demo: the server did not start" >&2; exit 1; }

VORNEX_OVERRIDE_SEEDRAND=$seed "$build/client/client" -w 8 -b 1000 -e "$rate" \
  --events "$out/client.jsonl" "$work/lecture.bin" 127.0.0.1 "$port" lecture.bin
cmp "$work/lecture.bin" "$work/received/lecture.bin"

png=()
if command -v chromium > /dev/null; then png=(--png "$out/transfer.png"); fi
python3 "$here/vornex-plot" "$out/client.jsonl" \
  --title "Selective reject: 24 PDUs, window 8, client error rate $rate, seed $seed" \
  -o "$out/transfer.html" --svg "$out/transfer.svg" "${png[@]}"
echo "demo: $out/transfer.html"
