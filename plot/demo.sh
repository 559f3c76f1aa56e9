#!/usr/bin/env bash
# make demo: a seeded lossy transfer, drawn on one page.
#
#   plot/demo.sh BUILD-DIR OUT-DIR [SEED] [DELAY-MS]
#
# Sends a 24000-byte file (24 PDUs of 1000 bytes, window 8) from the client
# to the server over an impaired path, and writes into OUT-DIR
# the page transfer.html, transfer.svg and transfer.png (the PNG when
# chromium is installed; DEMO_PNG=0 leaves it out), the event logs
# client.jsonl and proxy.jsonl, and transfer.jsonl, both merged.
#
# The seed SEED (default 7) picks two data PDUs of the first window for the
# proxy to lose and one to garble. The first window goes out before any
# reply can come back, so these are always the same datagrams (the proxy's
# MSG# 2 to 9 toward the server are PDUs 0 to 7), and the same seed gives
# the same losses and recoveries on every run, however busy the machine.
# DELAY-MS (default 0) makes the path hold every datagram that long each
# way.
#
# By default the transfer runs in vornex-sim: the client's sender and the
# server's receiver over the proxy's path in virtual time, so every run
# draws the same picture, byte for byte. With DEMO_REAL=1 the real client
# and server run over loopback through vornex-proxy; without a built proxy,
# the client's own fault injection loses and garbles the same PDUs instead.
set -euo pipefail

usage="usage: demo.sh BUILD-DIR OUT-DIR [SEED] [DELAY-MS]"
build=${1:?$usage}
out=${2:?$usage}
seed=${3:-7}
delay=${4:-0}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d /tmp/vornex-demo-XXXXXX)
server_pid=
proxy_pid=
stop() {  # stop PID: ends a process of ours and waits for it
  if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  stop "$proxy_pid"
  stop "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The library's settings come from the command line here, not from the caller.
unset VORNEX_AUTOGRADER VORNEX_OVERRIDE_PORT VORNEX_OVERRIDE_DEBUG VORNEX_OVERRIDE_SEEDRAND \
  VORNEX_OVERRIDE_ERR_RATE VORNEX_OVERRIDE_ERR_DROP VORNEX_OVERRIDE_ERR_FLIP

# port_of FILE PREFIX: the number after PREFIX in FILE, waited for up to 5 s.
port_of() {
  local p=
  for _ in $(seq 1 100); do
    p=$(sed -n "s/^$2\\([0-9]*\\).*/\\1/p" "$1" 2>/dev/null || true)
    if [ -n "$p" ]; then echo "$p"; return 0; fi
    sleep 0.05
  done
  return 1
}

python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 31 + 7) & 255 for i in range(24000)))' \
  > "$work/lecture.bin"

# Two losses, one early in the window (PDUs 1-3) so that PDUs queue up
# behind it, and one garbled PDU; MSG# 1 is the file-name request.
read -r drop flip what < <(python3 -c '
import random, sys
r = random.Random(int(sys.argv[1]))
lost = sorted([r.randint(1, 3), r.randint(4, 7)])
garbled = r.choice([p for p in range(1, 8) if p not in lost])
print(",".join(str(p + 2) for p in lost), garbled + 2,
      "PDUs %d and %d lost, %d garbled" % (lost[0], lost[1], garbled))' "$seed")
echo "demo: seed $seed: $what"

logs=("$out/client.jsonl")
rm -f "$out/proxy.jsonl"
sim="$build/sim/vornex-sim"
proxy="$build/proxy/vornex-proxy"

# The simulated transfer: vornex-sim checks what its server wrote.
run_simulated() {
  "$sim" -w 8 -b 1000 -s "$seed" --drop "up:$drop" --flip "up:$flip" --delay "$delay" \
    --events "$out/client.jsonl" --path-events "$out/proxy.jsonl" -q "$work/lecture.bin" ||
    { echo "demo: the simulated transfer did not arrive intact" >&2; exit 1; }
  logs+=("$out/proxy.jsonl")
  how="in vornex-sim"
}

# The real client and server over loopback.
run_real() {
  mkdir "$work/received"
  (cd "$work/received" && exec "$build/server" 0 > ../server.out 2> ../server.err) &
  server_pid=$!
  port=$(port_of "$work/server.out" "Server using Port #: ") ||
    { echo "demo: the server did not start" >&2; exit 1; }
  if [ -x "$proxy" ]; then
    "$proxy" -s "$seed" --drop "up:$drop" --flip "up:$flip" --delay "$delay" \
      --events "$out/proxy.jsonl" 0 127.0.0.1 "$port" > "$work/proxy.out" 2> "$work/proxy.err" &
    proxy_pid=$!
    to=$(port_of "$work/proxy.out" "Proxy using Port #: ") ||
      { echo "demo: the proxy did not start" >&2; cat "$work/proxy.err" >&2; exit 1; }
    "$build/client/client" -w 8 -b 1000 --events "$out/client.jsonl" \
      "$work/lecture.bin" 127.0.0.1 "$to" lecture.bin
    stop "$proxy_pid"  # it writes the rest of its log as it ends
    proxy_pid=
    logs+=("$out/proxy.jsonl")
    how="through vornex-proxy"
  else
    echo "demo: no $proxy; the client's own fault injection loses the PDUs" >&2
    VORNEX_OVERRIDE_SEEDRAND=$seed VORNEX_OVERRIDE_ERR_DROP=$drop VORNEX_OVERRIDE_ERR_FLIP=$flip \
      "$build/client/client" -w 8 -b 1000 --events "$out/client.jsonl" \
      "$work/lecture.bin" 127.0.0.1 "$port" lecture.bin
    how="client-side faults"
  fi
  cmp "$work/lecture.bin" "$work/received/lecture.bin"
}

if [ "${DEMO_REAL:-0}" != 1 ] && [ -x "$sim" ]; then
  run_simulated
else
  run_real
fi

png=()
if command -v chromium > /dev/null && [ "${DEMO_PNG:-1}" != 0 ]; then png=(--png "$out/transfer.png"); fi
python3 "$here/vornex-plot" "${logs[@]}" \
  --title "Selective reject, 24 PDUs, window 8, $how, seed $seed: $what" \
  -o "$out/transfer.html" --svg "$out/transfer.svg" "${png[@]}" --export "$out/transfer.jsonl"
echo "demo: $out/transfer.html"
