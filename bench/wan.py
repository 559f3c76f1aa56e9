"""The `wan` group of bench.py: our client through vornex-proxy against
round-trip time, loss and window, beside QUIC (ngtcp2's example client and
server) and atftp (windowsize 64) through the same proxy, and a bottleneck
of 50 Mbit/s with a queue of 100 datagrams.

Every row of ours is one transfer of a file sized to last about three
seconds at the rate the row should reach (its bound, times the one-gap
model under loss), capped; the client and the proxy write event logs, from
which resends and spurious resends are counted. bench/README.md defines
every column. Standard library only.
"""

import bisect
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

MIB = 1024 * 1024
HEADER = 7  # bytes of a PDU's header: a data PDU is longer, a probe is not
BUF = 1400  # file bytes per PDU in every row
RESENT_NAMES = ("RESENT", "TIMEOUT_RESENT")
DELIVERED = ("sent", "delayed", "duplicated")  # proxy fates that pass a copy on intact
BOTTLENECK_RATE = "50mbit"
BOTTLENECK_BPS = 50e6 / 8
BOTTLENECK_LIMIT = 100
PROXY_LIMIT = 20000  # the proxy's largest queue: the plain rows are never queue-bound

FULL = {"rtts": (0, 10, 50, 100), "losses": (0, 0.01, 0.05), "windows": (8, 64, 512, 4096),
        "bottleneck_rtts": (10, 50)}
QUICK = {"rtts": (0, 50), "losses": (0, 0.01), "windows": (64, 512), "bottleneck_rtts": (50,)}


def add_options(p):
    """Registers the group's command-line options on parser p."""
    p.add_argument("--wan-runs", type=int, default=None,
                   help="runs per wan row; the median is shown (default 3, with --quick 1)")
    p.add_argument("--wan-max-mib", type=float, default=None,
                   help="largest file of a wan row (default 1024, with --quick 8)")
    p.add_argument("--wan-seconds", type=float, default=3,
                   help="a wan row's file lasts this long at its expected rate (default 3)")
    p.add_argument("--wan-max-seconds", type=float, default=30,
                   help="a wan transfer still running after this is stopped; its goodput is"
                   " then the bytes the receiver holds over that time (default 30)")
    p.add_argument("--wan-rtts", default=None, help="round trips in ms, e.g. 0,10,50,100")
    p.add_argument("--wan-losses", default=None, help="loss shares, e.g. 0,0.01,0.05")
    p.add_argument("--wan-windows", default=None, help="windows, e.g. 8,64,512,4096")
    p.add_argument("--wan-cc", default="",
                   help="client --cc variants to run, comma-separated; 'default' gives no"
                   " --cc (default: default only)")
    p.add_argument("--wan-no-peers", action="store_true", help="leave out the QUIC and atftp rows")


def _floats(text, fallback):
    return tuple(float(x) for x in text.split(",")) if text else fallback


# --------------------------------------------------------------------------
# Counting from the event logs


def count_client_resends(path):
    """(PDUs of the file, data PDUs the client sent again) from the client's
    event log; probes (header-only) are not resends."""
    pdus = 0
    resends = 0
    with open(path) as f:
        first = json.loads(f.readline() or "{}")
        pdus = int(first.get("pdus", 0))
        for line in f:
            if '"c2s"' not in line or "RESENT" not in line:
                continue
            ev = json.loads(line)
            if ev.get("name") in RESENT_NAMES and ev.get("len", 0) > HEADER:
                resends += 1
    return pdus, resends


def count_proxy(path):
    """Reads the proxy's event log and returns a dict: datagrams it took in
    (both directions), those it dropped at its queue, data PDUs toward the
    server, resends and spurious resends (defined in bench/README.md): a
    resend (its first copy, when the client sent it twice back to back) that
    arrived after the proxy had passed an earlier copy of the same PDU on
    intact, or that reached the server after the server had already
    acknowledged past it."""
    taken = queue_drops = lost = data = 0
    passed = set()  # sequence numbers of which a copy went on intact
    resent = []  # (time it reaches the server, seq, an earlier copy went on)
    rr_t = []
    rr_n = []
    last_resent = None  # seq of the data datagram just before, when it was a resend
    with open(path) as f:
        f.readline()
        for line in f:
            ev = json.loads(line)
            d = ev.get("dir")
            if d is None:
                continue  # a control record
            taken += 1
            fate = ev.get("fate")
            if fate == "dropped":
                if ev.get("drop") == "queue":
                    queue_drops += 1
                else:
                    lost += 1
            if d == "s2c":
                if ev.get("name") == "RR" and fate in DELIVERED + ("corrupted",):
                    # The RR left the server when the proxy took it in (loopback).
                    rr_t.append(ev["t"])
                    rr_n.append(max(ev.get("n", 0), rr_n[-1] if rr_n else 0))
                continue
            if ev.get("len", 0) <= HEADER or ev.get("name") not in ("DATA",) + RESENT_NAMES:
                continue
            data += 1
            seq = ev["seq"]
            # Copies the client sends back to back are one resend: the first decides.
            if ev["name"] in RESENT_NAMES and seq != last_resent:
                resent.append((ev["t"] + ev.get("delay_us", 0), seq, seq in passed))
            last_resent = seq if ev["name"] in RESENT_NAMES else None
            if fate in DELIVERED:
                passed.add(seq)
    spurious = 0
    for at, seq, earlier in resent:
        if earlier:
            spurious += 1
            continue
        i = bisect.bisect_left(rr_t, at)  # RRs that left the server before the copy arrived
        if i > 0 and rr_n[i - 1] > seq:
            spurious += 1
    return {"taken": taken, "queue_drops": queue_drops, "lost": lost, "data": data,
            "resent": len(resent), "spurious": spurious}


# --------------------------------------------------------------------------
# Drops at the server's sockets


class SocketDrops:
    """Samples the drop counter (/proc/net/udp and udp6, last column) of every
    UDP socket the server's children hold, every 10 ms while a transfer runs,
    keeping the largest value seen per socket; total() is their sum."""

    def __init__(self, bench, server_pid):
        self.bench = bench
        self.pid = server_pid
        self.drops = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def total(self):
        return sum(self.drops.values())

    def _inodes(self):
        found = set()
        for kid in self.bench.proc_children(self.pid):
            fd_dir = f"/proc/{kid}/fd"
            try:
                names = os.listdir(fd_dir)
            except OSError:
                continue
            for name in names:
                try:
                    link = os.readlink(os.path.join(fd_dir, name))
                except OSError:
                    continue
                if link.startswith("socket:["):
                    found.add(link[8:-1])
        return found

    def _run(self):
        while not self._stop.is_set():
            inodes = self._inodes()
            if inodes:
                for table in ("/proc/net/udp", "/proc/net/udp6"):
                    try:
                        with open(table) as f:
                            next(f)
                            for line in f:
                                parts = line.split()
                                if len(parts) >= 13 and parts[9] in inodes:
                                    self.drops[parts[9]] = max(self.drops.get(parts[9], 0),
                                                               int(parts[-1]))
                    except OSError:
                        pass
            self._stop.wait(0.01)


# --------------------------------------------------------------------------
# One run of each kind: a dict with seconds, bytes (file bytes delivered),
# ok, timed_out, note and the counts.


def _wait(proc, limit):
    """Waits for proc at most limit seconds; kills it past that. True when it
    ran out of time."""
    try:
        proc.wait(timeout=limit)
        return False
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return True


def _end_children(bench, pid):
    """Lets the server's children finish their EOF exchange (at most 5 s),
    then ends those still there."""
    deadline = time.monotonic() + 5
    while bench.proc_children(pid) and time.monotonic() < deadline:
        time.sleep(0.005)
    for kid in bench.proc_children(pid):
        try:
            os.kill(kid, 15)
        except OSError:
            pass


def _stop_relay(bench, relay):
    """Ends the proxy with SIGTERM, which writes out its event log."""
    if relay is not None:
        bench.kill_and_reap(relay)
        relay.stdout.close()


def run_ours(bench, b, src, window, proxy_args, limit, cc):
    size = os.path.getsize(src)
    rdir = b.fresh_dir("recv")
    cev = os.path.join(b.tmp, "client.events")
    pev = os.path.join(b.tmp, "proxy.events")
    env = dict(os.environ, VORNEX_OVERRIDE_DEBUG="0")
    with open(os.path.join(b.tmp, "server.err"), "wb") as err:
        server = subprocess.Popen([b.server, "0"], cwd=rdir, env=env, stdout=subprocess.PIPE,
                                  stderr=err, text=True)
    relay = None
    try:
        line = bench.read_line_with_timeout(server.stdout, 10)
        if not line.startswith("Server using Port #: "):
            return {"ok": False, "note": "server did not start"}
        relay, pport = b.start_relay("proxy", line.split(":")[1].strip(),
                                     [*proxy_args, "--events", pev])
        if relay is None:
            return {"ok": False, "note": "proxy did not start"}
        cmd = [b.client, "-q", "-w", str(window), "-b", str(BUF), "--events", cev]
        if cc:
            cmd += ["--cc", cc]
        cmd += [src, "127.0.0.1", str(pport), "copy.bin"]
        with SocketDrops(bench, server.pid) as drops:
            t0 = time.monotonic()
            with open(os.path.join(b.tmp, "client.err"), "wb") as cerr:
                client = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=cerr)
            timed_out = _wait(client, limit)
            secs = time.monotonic() - t0
            _end_children(bench, server.pid)
    finally:
        _stop_relay(bench, relay)
        bench.kill_and_reap(server)
        server.stdout.close()
    copy = os.path.join(rdir, "copy.bin")
    ok = not timed_out and client.returncode == 0 and bench.same_file(src, copy)
    done = size if ok else _intact_prefix(src, copy)
    pdus, resends = count_client_resends(cev)
    px = count_proxy(pev)
    note = ""
    if timed_out:
        note = f"stopped at {limit:g} s"
    elif not ok:
        note = f"copy differs or client failed (code {client.returncode})"
    pdus = pdus or max(1, -(-size // BUF))
    return {"seconds": secs, "bytes": done, "ok": ok, "timed_out": timed_out, "note": note,
            "resends": resends / pdus, "spurious": px["spurious"] / pdus,
            "drops": drops.total(), "queue_share": px["queue_drops"] / max(1, px["taken"])}


def make_cert(b):
    """A throwaway self-signed key and certificate for the QUIC server."""
    key = os.path.join(b.tmp, "quic-key.pem")
    cert = os.path.join(b.tmp, "quic-cert.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key, cert


QUIC_PROGRAMS = (("gtlsserver", "ngtcp2-server/usr/sbin"), ("gtlsclient", "ngtcp2-client/usr/bin"))


def quic_program(peers, name):
    """The path of one of ngtcp2's example programs (gtlsserver or
    gtlsclient), unpacked into the folder peers (.peers/) or on PATH, or None."""
    sub = dict(QUIC_PROGRAMS)[name]
    path = os.path.join(peers, sub, name)
    path = path if os.access(path, os.X_OK) else shutil.which(name)
    return os.path.realpath(path) if path else None


def quic_programs(peers):
    """(server, client) of ngtcp2's examples, or None when either is missing."""
    found = tuple(quic_program(peers, name) for name, _ in QUIC_PROGRAMS)
    return None if None in found else found


def run_quic(bench, b, src, proxy_args, limit, progs):
    """Downloads src from ngtcp2's example server through the proxy."""
    size = os.path.getsize(src)
    key, cert = make_cert(b)
    htdocs = b.fresh_dir("quic-htdocs")
    name = os.path.basename(src)
    os.link(src, os.path.join(htdocs, name))
    dl = b.fresh_dir("recv")
    pev = os.path.join(b.tmp, "proxy.events")
    port = bench.free_port(socket.SOCK_DGRAM)
    server = subprocess.Popen([progs[0], "-q", "-d", htdocs, "127.0.0.1", str(port), key, cert],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    relay = None
    try:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not bench.udp_bound(port):
            time.sleep(0.01)
        relay, pport = b.start_relay("proxy", port, [*proxy_args, "--events", pev])
        if relay is None:
            return {"ok": False, "note": "proxy did not start"}
        t0 = time.monotonic()
        client = subprocess.Popen([progs[1], "-q", "--no-quic-dump", "--no-http-dump",
                                   "--exit-on-all-streams-close", f"--download={dl}",
                                   "127.0.0.1", str(pport), f"https://127.0.0.1:{pport}/{name}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        timed_out = _wait(client, limit)
        secs = time.monotonic() - t0
    finally:
        _stop_relay(bench, relay)
        bench.kill_and_reap(server)
    copy = os.path.join(dl, name)
    ok = not timed_out and client.returncode == 0 and bench.same_file(src, copy)
    done = size if ok else _intact_prefix(src, copy)
    px = count_proxy(pev)
    note = f"stopped at {limit:g} s" if timed_out else ("" if ok else "copy differs or failed")
    return {"seconds": secs, "bytes": done, "ok": ok, "timed_out": timed_out, "note": note,
            "queue_share": px["queue_drops"] / max(1, px["taken"])}


def run_atftp(b, args, src, tftpd, proxy_args, limit):
    """atftp, blksize 1400 and windowsize 64, through the proxy (bench.py's
    own TFTP run, stopped after limit seconds)."""
    saved = args.loss_max_seconds
    args.loss_max_seconds = limit
    try:
        r = b.run_tftp(src, tftpd, "atftp", 1400, 64, proxy_args=proxy_args)
    finally:
        args.loss_max_seconds = saved
    if not r.get("ok"):
        # Count what arrived intact, as for our stopped runs (the copy stays
        # until the next run): a failed transfer moved no more than that.
        copy = os.path.join(b.tmp, "recv", "copy.bin")
        r["bytes"] = _intact_prefix(src, copy)
    if r.get("timed_out"):
        r["note"] = f"stopped at {limit:g} s"
    return r


def _intact_prefix(src, copy):
    """Bytes at the start of copy that equal src's."""
    n = 0
    try:
        with open(src, "rb") as a, open(copy, "rb") as c:
            while True:
                x, y = a.read(1 << 20), c.read(1 << 20)
                if not x or not y or x != y:
                    k = 0
                    while k < min(len(x), len(y)) and x[k] == y[k]:
                        k += 1
                    return n + k
                n += len(x)
    except OSError:
        return n


# --------------------------------------------------------------------------
# Rows and the table


def _median(results, key):
    vals = [r[key] for r in results if r.get(key) is not None]
    return statistics.median(vals) if vals else None


def summarise(results):
    """Medians over the runs of a row: goodput (bytes delivered over wall
    time, also for a run that was stopped), and each count."""
    good = [r for r in results if r.get("seconds")]
    out = {"mibs": statistics.median([r["bytes"] / MIB / r["seconds"] for r in good])
           if good else None}
    for key in ("resends", "spurious", "drops", "queue_share"):
        out[key] = _median(good, key)
    out["intact"] = f"{sum(1 for r in results if r.get('ok'))}/{len(results)}"
    notes = []
    for r in results:
        if r.get("note") and r["note"] not in notes:
            notes.append(r["note"])
    out["note"] = "; ".join(notes)
    return out


def _f(v, spec):
    return "-" if v is None else format(v, spec)


def size_for(rate_mibs, args, cap):
    """Bytes of a file that lasts args.wan_seconds at rate_mibs, within
    1 MiB and cap MiB."""
    mib = min(cap, max(1.0, rate_mibs * args.wan_seconds))
    return int(mib * MIB) // BUF * BUF


def measure_path_rate(bench, b, runs, cap):
    """The proxy's forwarding rate on this machine, MiB/s: the ceiling's
    sender and receiver (window 64) through vornex-proxy with no impairment
    and its event log on, as in the rows; median of runs."""
    src = b.make_file("wan-path.bin", int(min(cap, 64) * MIB))
    rates = []
    for _ in range(runs):
        rdir = b.fresh_dir("recv")
        out = os.path.join(rdir, "copy.bin")
        recv = subprocess.Popen([b.ceiling, "recv", out], stdout=subprocess.PIPE, text=True)
        relay = None
        try:
            line = bench.read_line_with_timeout(recv.stdout, 10)
            if not line.startswith("PORT "):
                continue
            relay, rport = b.start_relay("proxy", line.split()[1],
                                         ["--limit", str(PROXY_LIMIT), "--events",
                                          os.path.join(b.tmp, "proxy.events")], host="::1")
            if relay is None:
                continue
            t0 = time.monotonic()
            send = subprocess.run([b.ceiling, "send", src, str(rport), "64"], timeout=120)
            recv.wait(timeout=20)
            secs = time.monotonic() - t0
            if send.returncode == 0 and bench.same_file(src, out):
                rates.append(os.path.getsize(src) / MIB / secs)
        finally:
            _stop_relay(bench, relay)
            bench.kill_and_reap(recv)
            recv.stdout.close()
    os.unlink(src)
    return statistics.median(rates) if rates else None


def run(bench, b, args, tftpd, out):
    """Runs the group and writes its tables to out (a line per row to
    standard error as it goes). bench is bench.py's module (its process
    helpers), b its Bench. Returns True when a copy of ours differs from its
    source."""
    quick = args.quick
    plan = QUICK if quick else FULL
    rtts = _floats(args.wan_rtts, plan["rtts"])
    losses = _floats(args.wan_losses, plan["losses"])
    windows = tuple(int(w) for w in _floats(args.wan_windows, plan["windows"]))
    runs = args.wan_runs or (1 if quick else 3)
    cap = args.wan_max_mib or (8 if quick else 1024)
    limit = args.wan_max_seconds
    ccs = [c.strip() for c in args.wan_cc.split(",") if c.strip()] or ["default"]
    # bench.py's plan has said which peers are missing (a "skipped:" line).
    quic = None if args.wan_no_peers or not shutil.which("openssl") else quic_programs(args.peers)
    atftp = not args.wan_no_peers and tftpd and shutil.which("atftp")

    # The path's rate: the fastest transfer through the proxy with no impairment,
    # the ceiling's or one of ours at RTT 0 without loss (run first).
    ceiling_rate = measure_path_rate(bench, b, runs, cap)
    path = {"rate": ceiling_rate, "by": "the ceiling's transfer (window 64)"}
    failed = False
    files = {}
    rows = []  # (rtt, loss, peer, window, size, summary, window bound or None, model)

    def file_of(size):
        if size not in files:
            files[size] = b.make_file(f"wan-{size}.bin", size)
        return files[size]

    def wbound(w, rtt):
        return w * BUF / (rtt / 1000) / MIB if rtt else None

    def expected(w, rtt, loss):
        rate = path["rate"] or 10
        if rtt:
            rate = min(rate, wbound(w, rtt))
        return rate / (1 + loss * w)

    def measure(fn, ours=False, n=None):
        nonlocal failed
        results = [fn(i) for i in range(n or runs)]
        if ours and any(not r.get("ok") and not r.get("timed_out") for r in results):
            failed = True
        return summarise(results)

    def pargs_of(rtt, loss, i):
        return ["--delay", f"{rtt / 2:g}", "--loss", f"{loss:g}", "-s", str(7 + i),
                "--limit", str(PROXY_LIMIT)]

    def progress(row):
        s = row[5]
        sys.stderr.write(f"wan: RTT {row[0]:g} loss {row[1]:g} {row[2]} window {row[3]}:"
                         f" {_f(s['mibs'], '.2f')} MiB/s, resends/PDU {_f(s.get('resends'), '.3f')},"
                         f" spurious/PDU {_f(s.get('spurious'), '.3f')}, server drops"
                         f" {_f(s.get('drops'), '.0f')}, queue drops {_f(s.get('queue_share'), '.4f')},"
                         f" intact {s['intact']} {s['note']}\n")

    cells = [(rtt, loss) for rtt in rtts for loss in losses]
    cells.sort(key=lambda c: (c[0] != 0 or c[1] != 0))  # the unimpaired path first
    for rtt, loss in cells:
        size512 = None
        for w in windows:
            size = size_for(expected(w, rtt, loss), args, cap)
            size512 = size if (w == 512 or size512 is None) else size512
            for cc in ccs:
                peer = "ours" if cc == "default" else f"ours --cc {cc}"
                s = measure(lambda i, w=w, size=size, cc=cc: run_ours(
                    bench, b, file_of(size), w, pargs_of(rtt, loss, i), limit,
                    None if cc == "default" else cc), ours=True)
                rows.append((rtt, loss, peer, w, size, s, wbound(w, rtt), 1 / (1 + loss * w)))
                progress(rows[-1])
                if rtt == 0 and loss == 0 and s["mibs"] and s["mibs"] > (path["rate"] or 0):
                    path.update(rate=s["mibs"], by=f"{peer}, window {w}, at RTT 0")
        if quic:
            s = measure(lambda i: run_quic(bench, b, file_of(size512), pargs_of(rtt, loss, i),
                                           limit, quic))
            rows.append((rtt, loss, "QUIC (ngtcp2, download)", "-", size512, s, None, None))
            progress(rows[-1])
            if rtt == 0 and loss == 0 and s["mibs"] and s["mibs"] > (path["rate"] or 0):
                path.update(rate=s["mibs"], by="QUIC at RTT 0")
        if atftp:
            size = min(size_for(expected(64, rtt, loss), args, cap), 64 * MIB)
            s = measure(lambda i: run_atftp(b, args, file_of(size), tftpd,
                                            pargs_of(rtt, loss, i), limit),
                        n=min(runs, args.loss_runs) if loss else runs)
            rows.append((rtt, loss, "atftp windowsize 64", 64, size, s, wbound(64, rtt),
                         1 / (1 + loss * 64)))
            progress(rows[-1])
            if rtt == 0 and loss == 0 and s["mibs"] and s["mibs"] > (path["rate"] or 0):
                path.update(rate=s["mibs"], by="atftp at RTT 0")

    # The bottleneck: a rate below the path's and a short queue.
    rate_mibs = BOTTLENECK_BPS / MIB
    brows = []
    for rtt in (tuple(r for r in rtts if r in (10, 50)) if args.wan_rtts else plan["bottleneck_rtts"]):
        def bargs(i, rtt=rtt):
            return ["--delay", f"{rtt / 2:g}", "--rate", BOTTLENECK_RATE, "--limit",
                    str(BOTTLENECK_LIMIT), "-s", str(7 + i)]
        for w in windows:
            size = size_for(min(wbound(w, rtt), rate_mibs), args, cap)
            for cc in ccs:
                peer = "ours" if cc == "default" else f"ours --cc {cc}"
                s = measure(lambda i, w=w, size=size, cc=cc: run_ours(
                    bench, b, file_of(size), w, bargs(i), limit, None if cc == "default" else cc),
                    ours=True)
                brows.append((rtt, 0, peer, w, size, s))
                progress(brows[-1])
        if quic:
            size = size_for(rate_mibs, args, cap)
            s = measure(lambda i: run_quic(bench, b, file_of(size), bargs(i), limit, quic))
            brows.append((rtt, 0, "QUIC (ngtcp2, download)", "-", size, s))
            progress(brows[-1])
    for f in files.values():
        os.unlink(f)

    prate = path["rate"]
    out.write(f"\nThrough vornex-proxy ({runs} run(s) per row, median; delay RTT/2 each way, loss"
              f" both ways, seed 7 + run, --limit {PROXY_LIMIT}; files of {args.wan_seconds:g} s at"
              f" the expected rate, 1 to {cap:g} MiB; a run stopped after {limit:g} s counts the"
              " bytes the receiver holds)\n")
    out.write(f"path rate: {_f(prate, '.1f')} MiB/s, the fastest transfer through the proxy"
              f" with no impairment in this run ({path['by']}; the ceiling's:"
              f" {_f(ceiling_rate, '.1f')} MiB/s); share = MiB/s over min(window x 1400 B / RTT,"
              " path rate)\n\n")
    head = ("| RTT ms | loss | peer | window | MiB | MiB/s | bound MiB/s | share | one-gap model"
            " | resends/PDU | spurious/PDU | server drops | intact | note |")
    out.write(head + "\n" + "|---" * (head.count("|") - 1) + "|\n")
    for rtt, loss, peer, w, size, s, wb, model in rows:
        bound = prate if wb is None else min(wb, prate or wb)
        out.write(f"| {rtt:g} | {loss * 100:g}% | {peer} | {w} | {size / MIB:.1f}"
                  f" | {_f(s['mibs'], '.2f')} | {_f(bound, '.2f')} | {_f(_ratio(s['mibs'], bound), '.2f')}"
                  f" | {_f(model, '.2f')} | {_f(s.get('resends'), '.3f')} | {_f(s.get('spurious'), '.3f')}"
                  f" | {_f(s.get('drops'), '.0f')} | {s['intact']} | {s['note']} |\n")
    out.write(f"\nBottleneck: vornex-proxy --rate {BOTTLENECK_RATE} --limit {BOTTLENECK_LIMIT}"
              f" ({rate_mibs:.2f} MiB/s of datagrams), no loss; utilisation = file bytes per second"
              " over the rate, queue drops = share of all datagrams the proxy took in that it"
              " dropped at its queue\n\n")
    head = ("| RTT ms | peer | window | MiB | MiB/s | utilisation | queue drops | resends/PDU"
            " | spurious/PDU | server drops | intact | note |")
    out.write(head + "\n" + "|---" * (head.count("|") - 1) + "|\n")
    for rtt, _, peer, w, size, s in brows:
        _bottleneck_line(out, rtt, peer, w, size, s, rate_mibs)
    out.flush()
    return failed


def _bottleneck_line(out, rtt, peer, w, size, s, rate_mibs):
    qs = s.get("queue_share")
    out.write(f"| {rtt:g} | {peer} | {w} | {size / MIB:.1f} | {_f(s['mibs'], '.2f')}"
              f" | {_f(_ratio(s['mibs'], rate_mibs), '.2f')} | {_f(qs * 100 if qs is not None else None, '.2f')}%"
              f" | {_f(s.get('resends'), '.3f')} | {_f(s.get('spurious'), '.3f')}"
              f" | {_f(s.get('drops'), '.0f')} | {s['intact']} | {s['note']} |\n")


def _ratio(a, b):
    return None if a is None or not b else a / b
