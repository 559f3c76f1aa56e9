#!/usr/bin/env bash
# make demo: a seeded lossy transfer, drawn on one page.
#
#   plot/demo.sh BUILD-DIR OUT-DIR [SEED] [RATE]
#
# Sends a 24000-byte file (24 PDUs of 1000 bytes, window 8) from the client
# to the server over loopback and writes OUT-DIR/transfer.html, transfer.svg
# and transfer.png (the PNG when chromium is installed) and the event log
# client.jsonl. DEMO_PNG=0 in the environment leaves the PNG out.
#
# The seed SEED (default 7) picks two data PDUs of the first window to lose
# and one to garble. The first window goes out before any reply can come
# back, so these are always the same datagrams (MSG# 2 to 9 are PDUs 0 to
# 7), and the same seed gives the same losses and recoveries on every run,
# however busy the machine. RATE (default 0) adds random faults at that rate
# on the client from the same seed; those hit whatever is sent at that
# moment, which depends on timing.
set -euo pipefail

build=${1:?usage: demo.sh BUILD-DIR OUT-DIR [SEED] [RATE]}
out=${2:?usage: demo.sh BUILD-DIR OUT-DIR [SEED] [RATE]}
seed=${3:-7}
rate=${4:-0}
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

# Two losses, one early in the window (PDUs 1-3) so that PDUs queue up
# behind it, and one garbled PDU.
read -r drop flip what < <(python3 -c '
import random, sys
r = random.Random(int(sys.argv[1]))
lost = sorted([r.randint(1, 3), r.randint(4, 7)])
garbled = r.choice([p for p in range(1, 8) if p not in lost])
msg = lambda p: p + 2  # MSG# 1 is the file-name request
print(",".join(str(msg(p)) for p in lost), msg(garbled),
      "PDUs %d and %d lost, %d garbled" % (lost[0], lost[1], garbled))' "$seed")
echo "demo: seed $seed: $what"

VORNEX_OVERRIDE_SEEDRAND=$seed VORNEX_OVERRIDE_ERR_DROP=$drop VORNEX_OVERRIDE_ERR_FLIP=$flip \
  "$build/client/client" -w 8 -b 1000 -e "$rate" \
  --events "$out/client.jsonl" "$work/lecture.bin" 127.0.0.1 "$port" lecture.bin
cmp "$work/lecture.bin" "$work/received/lecture.bin"

png=()
if command -v chromium > /dev/null && [ "${DEMO_PNG:-1}" != 0 ]; then png=(--png "$out/transfer.png"); fi
python3 "$here/vornex-plot" "$out/client.jsonl" \
  --title "Selective reject, 24 PDUs, window 8, seed $seed: $what" \
  -o "$out/transfer.html" --svg "$out/transfer.svg" "${png[@]}"
echo "demo: $out/transfer.html"
