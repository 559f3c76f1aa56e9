#!/usr/bin/env python3
"""Pushes one random file through server and client over loopback, and
through the peers (TCP copy with socat, TFTP puts, the ceiling program), and
prints a table of goodput, server CPU per MiB and peak memory, each of our
rows also as a ratio to the baselines.

    bench.py [--build DIR] [--size-mib N] [--runs N] [--groups LIST|all] [--quick]
    bench.py --list            # the groups, what each measures, how long it takes
    bench.py --dry-run [...]   # the groups that would run, the rows that would be skipped
    bench.py --smoke           # tiny file, one row; fails when a copy differs

The default groups leave out the long one (wan), which runs only when named.
A row whose program or peer is missing is skipped with a "skipped:" line that
says what is missing and what brings it, at the start and again at the end.

Every copy is compared byte for byte with the source; a differing copy makes
the exit status 1 (peers under injected faults excepted: TFTP has no checksum
of its own, so a flipped byte reaches its copy; those rows say so instead).
Standard library only.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import wan

MIB = 1024 * 1024
TICKS = os.sysconf("SC_CLK_TCK")
SEEDS = (7, 8)  # preload seeds of the receiving and the sending side

# The row groups in the order they run: what each measures and how long it
# took in one run on a 15-core machine (`--list` prints this). Plain `make bench` runs all but LONG_GROUPS,
# which run only when named: `--groups wan`, `--groups all`, `make bench-wan`.
GROUPS = (
    ("rate", "ours at error rates 0, 0.05, 0.1 and 0.2", "10 s"),
    ("window", "ours at windows 1, 8, 64 and 256", "5 s"),
    ("trace", "ours with the server's trace off and on", "3 s"),
    ("conc", "ours with 1, 8 and 32 transfers at once", "10 s"),
    ("peers", "TCP copy (socat) and TFTP puts of the same file", "20 s"),
    ("loss", "ours and the TFTP peers under the same injected faults (vornex-run)", "1.5 min"),
    ("proxy", "forwarding, then ours and atftp through vornex-proxy against RTT and loss",
     "1 min"),
    ("link", "TCP across vornex-link against RTT and loss", "0.5 min"),
    ("wan", "ours, QUIC and atftp through vornex-proxy against RTT, loss and window;"
     " a 50 Mbit/s bottleneck", "30 to 60 min"),
)
ALL_GROUPS = tuple(g[0] for g in GROUPS)
LONG_GROUPS = ("wan",)
DEFAULT_GROUPS = tuple(g for g in ALL_GROUPS if g not in LONG_GROUPS)
QUICK_GROUPS = ("rate", "window", "trace", "peers")

# The programs of the build that rows run: name, path under the build folder
# and CMake target. server, client and ceiling every run needs; the others
# only the rows below that name them. `make bench` builds every target here.
BUILD_PROGRAMS = (
    ("server", "server", "server"),
    ("client", "client/client", "client"),
    ("ceiling", "bench/ceiling", "ceiling"),
    ("vornex-run", "preload/vornex-run", "vornex-run"),
    ("libvornex-preload.so", "preload/libvornex-preload.so", "vornex-preload"),
    ("vornex-proxy", "proxy/vornex-proxy", "vornex-proxy"),
    ("vornex-link", "link/vornex-link", "vornex-link"),
)

# Rows that need more than server, client and ceiling: key, what they are
# (None: the whole group), the groups that have them, and what they need (a
# program of the build, a peer, or "namespaces" for vornex-link). Where a
# need is missing the rows are skipped, and a line says which, why and what
# brings it. Whole groups come first, keyed by the group's name: rows of a
# group skipped whole get no line of their own.
ROWS = (
    ("loss", None, ("loss",), ("vornex-run", "libvornex-preload.so")),
    ("proxy", None, ("proxy",), ("vornex-proxy",)),
    ("link", None, ("link",), ("vornex-link", "socat", "namespaces")),
    ("wan", None, ("wan",), ("vornex-proxy",)),
    ("tcp", "TCP copy row", ("peers",), ("socat",)),
    ("socat-relay", "ceiling-through-socat row", ("proxy",), ("socat",)),
    ("atftp", "atftp rows", ("peers", "loss", "proxy", "wan"), ("atftp", "tftpd")),
    ("hpa", "tftp-hpa rows", ("peers", "loss"), ("tftp", "tftpd")),
    ("quic", "QUIC rows", ("wan",), ("gtlsserver", "gtlsclient", "openssl")),
)


# --------------------------------------------------------------------------
# Processes and /proc


def free_port(kind):
    """A loopback port that was free a moment ago (kind: SOCK_DGRAM or SOCK_STREAM)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_stat(pid):
    """(utime, stime, cutime, cstime) of a process in milliseconds, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    # fields[0] is the state (field 3 of the file): utime is field 14.
    return tuple(int(fields[i]) * 1000 / TICKS for i in (11, 12, 13, 14))


def proc_children(pid):
    """Process ids whose parent is pid."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        pass
    kids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        st = None
        try:
            with open(f"/proc/{name}/stat") as f:
                st = f.read()
        except OSError:
            continue
        if int(st[st.rindex(")") + 2:].split()[1]) == pid:
            kids.append(int(name))
    return kids


def vm_kib(pid):
    """(VmHWM, RssAnon) of a process in KiB: its peak resident set size and
    its private memory now; None when it is gone."""
    hwm = anon = None
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
                elif line.startswith("RssAnon:"):
                    anon = int(line.split()[1])
    except OSError:
        return None
    return None if hwm is None or anon is None else (hwm, anon)


class HwmSampler:
    """Samples VmHWM and RssAnon of some processes while they run (the
    children of one process, or one process), keeping the largest value seen
    of any one. VmHWM starts afresh at exec, so it is the program's own peak;
    it counts the pages of shared libraries it touched, RssAnon does not."""

    def __init__(self, pid, children, every=0.002):
        self.pid = pid
        self.children = children
        self.every = every
        self.peak_kib = 0
        self.anon_kib = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _run(self):
        while not self._stop.is_set():
            for pid in proc_children(self.pid) if self.children else [self.pid]:
                kib = vm_kib(pid)
                if kib is not None:
                    self.peak_kib = max(self.peak_kib, kib[0])
                    self.anon_kib = max(self.anon_kib, kib[1])
            self._stop.wait(self.every)


def kill_and_reap(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_rusage(proc, timeout):
    """Waits for a Popen started by us and returns (status, cpu ms, maxrss KiB).
    Gives status None (after killing it) when it outlives timeout."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, (ru.ru_utime + ru.ru_stime) * 1000, ru.ru_maxrss
        if time.monotonic() > deadline:
            proc.kill()
            pid, status, ru = os.wait4(proc.pid, 0)
            proc.returncode = -9
            return None, (ru.ru_utime + ru.ru_stime) * 1000, ru.ru_maxrss
        time.sleep(0.002)


def read_line_with_timeout(stream, timeout):
    box = []
    t = threading.Thread(target=lambda: box.append(stream.readline()), daemon=True)
    t.start()
    t.join(timeout)
    return box[0] if box else ""


def same_file(a, b):
    """True when both files exist and hold the same bytes."""
    try:
        if os.path.getsize(a) != os.path.getsize(b):
            return False
        with open(a, "rb") as fa, open(b, "rb") as fb:
            while True:
                x = fa.read(1 << 20)
                if x != fb.read(1 << 20):
                    return False
                if not x:
                    return True
    except OSError:
        return False


# --------------------------------------------------------------------------
# One measured run: a dict with seconds, ok (copies identical), cpu_ms (server
# side), mem_kib (one server child or the peer's receiving process), note.


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.server = os.path.join(self.build, "server")
        self.client = os.path.join(self.build, "client", "client")
        self.ceiling = os.path.join(self.build, "bench", "ceiling")
        self.vornex_run = os.path.join(self.build, "preload", "vornex-run")
        self.proxy = os.path.join(self.build, "proxy", "vornex-proxy")
        self.tmp = tempfile.mkdtemp(prefix="vornex-bench-")
        os.chmod(self.tmp, 0o755)  # the TFTP servers run as nobody when started as root
        self.failures = []

    def close(self):
        if not self.args.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def make_file(self, name, size):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            left = size
            while left > 0:
                n = min(left, 1 << 20)
                f.write(os.urandom(n))
                left -= n
        return path

    def fresh_dir(self, name):
        d = os.path.join(self.tmp, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        os.chmod(d, 0o777)  # the TFTP servers drop to nobody when started as root
        return d

    def start_relay(self, kind, target_port, proxy_args=(), host="127.0.0.1"):
        """A UDP relay on loopback towards target_port: vornex-proxy with
        proxy_args, or socat (one peer, both directions). Returns (process,
        port) or (None, None)."""
        if kind == "proxy":
            # --gso: the proxy's own cost a datagram should not be what a
            # row measures; nothing here captures its traffic.
            proc = subprocess.Popen([self.proxy, "-d", "-1", "--no-tcp", "--gso", *proxy_args, "0",
                                     host, str(target_port)],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            line = read_line_with_timeout(proc.stdout, 10)
            if not line.startswith("Proxy using Port #: "):
                kill_and_reap(proc)
                return None, None
            return proc, int(line.split(":")[1])
        # On ::1, where the ceiling's sender sends.
        port = free_port(socket.SOCK_DGRAM)
        target = f"UDP6:[{host}]:{target_port}" if ":" in host else f"UDP:{host}:{target_port}"
        proc = subprocess.Popen(["socat", f"UDP6-LISTEN:{port},bind=[::1]", target],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not _proc_net_has("/proc/net/udp6", port, None):
            time.sleep(0.005)
        return proc, port

    def preload(self, rate, seed):
        if rate is None:
            return []
        return [self.vornex_run, "-e", str(rate), "-s", str(seed), "-d", "-1", "--"]

    # ---- ours

    def run_ours(self, src, rate=0.0, window=64, trace=False, conc=1, preload_rate=None,
                 proxy_args=None):
        """One transfer (or conc at once) through server and client. With
        preload_rate, both sides run under vornex-run at that rate and their
        own error rate is 0. With proxy_args, the client sends through
        vornex-proxy started with them."""
        size = os.path.getsize(src)
        rdir = self.fresh_dir("recv")
        env = dict(os.environ)
        if trace:
            env.pop("VORNEX_OVERRIDE_DEBUG", None)
        else:
            env["VORNEX_OVERRIDE_DEBUG"] = "0"
        own_rate = 0 if preload_rate is not None else rate
        err = open(os.path.join(self.tmp, "server.err"), "wb")
        server = subprocess.Popen(
            self.preload(preload_rate, SEEDS[0]) + [self.server, str(own_rate)],
            cwd=rdir, env=env, stdout=subprocess.PIPE, stderr=err, text=True)
        err.close()
        try:
            line = read_line_with_timeout(server.stdout, 10)
            if not line.startswith("Server using Port #: "):
                return {"ok": False, "note": "server did not start"}
            port = line.split(":")[1].strip()
            relay = None
            if proxy_args is not None:
                relay, pport = self.start_relay("proxy", port, proxy_args)
                if relay is None:
                    return {"ok": False, "note": "proxy did not start"}
                port = str(pport)
            cenv = dict(os.environ)
            cenv["VORNEX_OVERRIDE_DEBUG"] = "-1" if preload_rate is not None else "0"
            clients = []
            with HwmSampler(server.pid, True) as sampler:
                t0 = time.monotonic()
                for i in range(conc):
                    cerr = open(os.path.join(self.tmp, f"client{i}.err"), "wb")
                    clients.append(subprocess.Popen(
                        self.preload(preload_rate, SEEDS[1] + i)
                        + [self.client, "-w", str(window), "-e", str(own_rate),
                           src, "127.0.0.1", port, f"copy{i}.bin"],
                        env=cenv, stdout=subprocess.DEVNULL, stderr=cerr))
                    cerr.close()
                codes = []
                for c in clients:
                    left = max(1.0, self.args.max_seconds - (time.monotonic() - t0))
                    try:
                        codes.append(c.wait(timeout=left))
                    except subprocess.TimeoutExpired:
                        c.kill()
                        codes.append(c.wait())
                secs = time.monotonic() - t0
                # The children end after the EOF handshake; the parent reaps them.
                deadline = time.monotonic() + 15
                while proc_children(server.pid) and time.monotonic() < deadline:
                    time.sleep(0.005)
            st = proc_stat(server.pid)
            cpu_ms = st[2] + st[3] if st else None
        finally:
            if proxy_args is not None and relay is not None:
                kill_and_reap(relay)
                relay.stdout.close()
            kill_and_reap(server)
            server.stdout.close()
        ok = all(code == 0 for code in codes) and all(
            same_file(src, os.path.join(rdir, f"copy{i}.bin")) for i in range(conc))
        note = "" if ok else "copy differs or client failed (codes %s)" % codes
        shutil.rmtree(rdir, ignore_errors=True)
        return {"seconds": secs, "bytes": size * conc, "ok": ok, "cpu_ms": cpu_ms,
                "mem_kib": sampler.peak_kib or None, "anon_kib": sampler.anon_kib or None, "note": note}

    # ---- ceiling

    def run_ceiling(self, src, window=64, relay=None):
        """The ceiling's transfer, direct or through a relay ("proxy" without
        impairments, or "socat"); then the memory column is the relay's."""
        size = os.path.getsize(src)
        rdir = self.fresh_dir("recv")
        out = os.path.join(rdir, "copy.bin")
        recv = subprocess.Popen([self.ceiling, "recv", out], stdout=subprocess.PIPE, text=True)
        rproc = None
        try:
            line = read_line_with_timeout(recv.stdout, 10)
            if not line.startswith("PORT "):
                return {"ok": False, "note": "ceiling receiver did not start"}
            port = line.split()[1]
            if relay is not None:
                rproc, rport = self.start_relay(relay, port, host="::1")
                if rproc is None:
                    return {"ok": False, "note": f"{relay} did not start"}
                port = str(rport)
            with HwmSampler(rproc.pid if rproc else recv.pid, False) as sampler:
                t0 = time.monotonic()
                send = subprocess.run([self.ceiling, "send", src, port, str(window)],
                                      timeout=self.args.max_seconds)
                code, cpu_ms, _ = wait_rusage(recv, 20)
                secs = time.monotonic() - t0
        finally:
            kill_and_reap(recv)
            recv.stdout.close()
            if rproc is not None:
                kill_and_reap(rproc)
                if rproc.stdout:
                    rproc.stdout.close()
        ok = send.returncode == 0 and code == 0 and same_file(src, out)
        return {"seconds": secs, "bytes": size, "ok": ok, "cpu_ms": cpu_ms,
                "mem_kib": sampler.peak_kib or None, "anon_kib": sampler.anon_kib or None,
                "note": "" if ok else "copy differs"}

    # ---- TCP copy

    def run_socat(self, src):
        size = os.path.getsize(src)
        rdir = self.fresh_dir("recv")
        out = os.path.join(rdir, "copy.bin")
        port = free_port(socket.SOCK_STREAM)
        recv = subprocess.Popen(["socat", "-u", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr",
                                 f"OPEN:{out},creat,trunc"])
        try:
            # Wait until it listens, without connecting to it.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not tcp_listening(port):
                time.sleep(0.005)
            with HwmSampler(recv.pid, False) as sampler:
                t0 = time.monotonic()
                send = subprocess.run(["socat", "-u", f"OPEN:{src}", f"TCP:127.0.0.1:{port}"],
                                      timeout=self.args.max_seconds)
                code, cpu_ms, _ = wait_rusage(recv, 20)
                secs = time.monotonic() - t0
        finally:
            kill_and_reap(recv)
        ok = send.returncode == 0 and code == 0 and same_file(src, out)
        return {"seconds": secs, "bytes": size, "ok": ok, "cpu_ms": cpu_ms,
                "mem_kib": sampler.peak_kib or None, "anon_kib": sampler.anon_kib or None,
                "note": "" if ok else "copy differs"}

    # ---- TFTP

    def start_tftpd(self, kind, rdir, port, preload_rate):
        """Starts a TFTP server in the foreground on 127.0.0.1:port."""
        if kind == "atftpd":
            cmd = [ATFTPD, "--daemon", "--no-fork", "--port", str(port),
                   "--bind-address", "127.0.0.1", "--logfile", "/dev/null",
                   "--retry-timeout", "1", "--maxthread", "100"]
            if os.geteuid() != 0:
                import grp
                import pwd
                cmd += ["--user", pwd.getpwuid(os.getuid()).pw_name + "."
                        + grp.getgrgid(os.getgid()).gr_name]
            cmd.append(rdir)
        else:  # in.tftpd of tftpd-hpa
            cmd = ["in.tftpd", "--foreground", "--listen", "--create", "--secure",
                   "--address", f"127.0.0.1:{port}", "--retransmit", "1000000"]
            if os.geteuid() != 0:
                import pwd
                cmd += ["--user", pwd.getpwuid(os.getuid()).pw_name]
            cmd.append(rdir)
        proc = subprocess.Popen(self.preload(preload_rate, SEEDS[0]) + cmd,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not udp_bound(port):
            if proc.poll() is not None:
                return None
            time.sleep(0.01)
        return proc

    def run_tftp(self, src, server_kind, client_kind, blksize, windowsize, preload_rate=None,
                 proxy_args=None):
        size = os.path.getsize(src)
        limit = self.args.max_seconds if preload_rate is None and proxy_args is None \
            else self.args.loss_max_seconds
        rdir = self.fresh_dir("recv")
        port = free_port(socket.SOCK_DGRAM)
        server = self.start_tftpd(server_kind, rdir, port, preload_rate)
        if server is None:
            return {"ok": False, "note": f"{server_kind} did not start"}
        relay = None
        if proxy_args is not None:
            relay, port = self.start_relay("proxy", port, proxy_args)
            if relay is None:
                kill_and_reap(server)
                return {"ok": False, "note": "proxy did not start"}
        try:
            before = proc_stat(server.pid)
            pre = self.preload(preload_rate, SEEDS[1])
            if client_kind == "atftp":
                cmd = pre + ["atftp", "--put", "-l", src, "-r", "copy.bin",
                             "--tftp-timeout", "1", "--option", "timeout 1"]
                if blksize:
                    cmd += ["--option", f"blksize {blksize}"]
                if windowsize:
                    cmd += ["--option", f"windowsize {windowsize}"]
                cmd += ["127.0.0.1", str(port)]
                stdin = None
            else:  # tftp of tftp-hpa: no block size option, 512-byte blocks
                cmd = pre + ["tftp", "127.0.0.1", str(port)]
                stdin = f"binary\nrexmt 1\ntimeout {int(limit) + 1}\nput {src} copy.bin\nquit\n"
            t0 = time.monotonic()
            timed_out = False
            try:
                subprocess.run(cmd, input=stdin, text=True, timeout=limit,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                timed_out = True
            secs = time.monotonic() - t0
            # The server may still be writing the last block.
            out = os.path.join(rdir, "copy.bin")
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline and not same_file(src, out):
                time.sleep(0.01)
            after = proc_stat(server.pid)
            mem = vm_kib(server.pid) or (None, None)
        finally:
            if relay is not None:
                kill_and_reap(relay)
                relay.stdout.close()
            kill_and_reap(server)
        cpu_ms = (after[0] + after[1] - before[0] - before[1]) if before and after else None
        ok = not timed_out and same_file(src, out)
        if timed_out:
            note = f"not done in {limit:g} s (< {size / MIB / limit:.2g} MiB/s)"
        elif ok:
            note = ""
        elif os.path.exists(out) and os.path.getsize(out) == size:
            note = "copy differs (no checksum of its own)"
        else:
            note = "transfer failed"
        return {"seconds": secs, "bytes": size, "ok": ok, "cpu_ms": cpu_ms,
                "mem_kib": mem[0], "anon_kib": mem[1], "note": note, "timed_out": timed_out}


def tcp_listening(port):
    return _proc_net_has("/proc/net/tcp", port, "0A")


def udp_bound(port):
    return _proc_net_has("/proc/net/udp", port, None)


def _proc_net_has(path, port, state):
    want = ":%04X" % port
    try:
        with open(path) as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[1].endswith(want) and (state is None or parts[3] == state):
                    return True
    except OSError:
        pass
    return False


# --------------------------------------------------------------------------
# Rows and the table


class Row:
    def __init__(self, label, fn, runs, baseline=False, expect_ok=True):
        self.label = label
        self.fn = fn
        self.runs = runs
        self.baseline = baseline
        self.expect_ok = expect_ok
        self.results = []

    def measure(self):
        for _ in range(self.runs):
            self.results.append(self.fn())
        return self

    @property
    def good(self):
        return [r for r in self.results if "seconds" in r]

    def goodput(self):
        """Median goodput in MiB/s over runs that finished."""
        vals = [r["bytes"] / MIB / r["seconds"] for r in self.good if not r.get("timed_out")]
        return statistics.median(vals) if vals else None

    def cpu_per_mib(self):
        """Median CPU ms per MiB; left out below 8 MiB, where the 10-ms ticks
        of /proc do not resolve it."""
        vals = [r["cpu_ms"] / (r["bytes"] / MIB) for r in self.good
                if r.get("cpu_ms") is not None and r["bytes"] >= 8 * MIB]
        return statistics.median(vals) if vals else None

    def mem_mib(self, key="mem_kib"):
        vals = [r[key] for r in self.good if r.get(key)]
        return max(vals) / 1024 if vals else None

    def ok_count(self):
        return sum(1 for r in self.results if r.get("ok"))

    def notes(self):
        seen = []
        for r in self.results:
            n = r.get("note")
            if n and n not in seen:
                seen.append(n)
        return "; ".join(seen)


def fmt(v, spec):
    if v is None:
        return "-".rjust(int(spec.split(".")[0]))
    return format(v, spec)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def print_table(title, rows, refs, out):
    """refs: list of (short name, Row) that our rows are divided by."""
    out.write(f"\n{title}\n")
    head = (f"{'row':<46} {'MiB/s':>7} {'CPU ms/MiB':>10} {'peak MiB':>8} {'anon MiB':>8}"
            f" {'intact':>6}")
    for name, _ in refs:
        head += f" {'x ' + name:>10}"
    out.write(head + "\n" + "-" * len(head) + "\n")
    for row in rows:
        line = (f"{row.label:<46} {fmt(row.goodput(), '7.1f')} {fmt(row.cpu_per_mib(), '10.1f')}"
                f" {fmt(row.mem_mib(), '8.1f')} {fmt(row.mem_mib('anon_kib'), '8.2f')}"
                f" {row.ok_count():>4}/{len(row.results)}")
        for _, ref in refs:
            r = None if row.baseline else ratio(row.goodput(), ref.goodput())
            line += f" {fmt(r, '10.2f')}"
        n = row.notes()
        if n:
            line += "  " + n
        out.write(line + "\n")
    out.flush()


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


# The atftpd program to run: on PATH, in /usr/sbin, or unpacked in .peers/.
ATFTPD = "atftpd"


def find_tftpd(peers):
    """The TFTP server to use: ("atftpd", None) when atftpd is on PATH, in
    /usr/sbin or unpacked in peers/atftpd/ (ATFTPD is then its path), (None,
    "in.tftpd") where tftpd-hpa is installed instead, or (None, None)."""
    global ATFTPD
    # `tools/setup.sh --bench` unpacks atftpd into .peers/ rather than
    # installing it (its package enables a service).
    unpacked = os.path.join(peers, "atftpd", "usr", "sbin", "atftpd")
    atftpd = (shutil.which("atftpd") or (os.path.exists("/usr/sbin/atftpd") and "/usr/sbin/atftpd")
              or (os.access(unpacked, os.X_OK) and os.path.realpath(unpacked)))
    if atftpd:
        ATFTPD = atftpd
    intftpd = shutil.which("in.tftpd") or (os.path.exists("/usr/sbin/in.tftpd") and "/usr/sbin/in.tftpd")
    hpa = bool(intftpd) and os.path.basename(os.path.realpath(intftpd)) != "atftpd"
    return ("atftpd" if atftpd else None), ("in.tftpd" if hpa else None)


def namespaces_unusable():
    """Why vornex-link cannot run here, or "" when it can: it needs the TUN
    device and network namespaces (in a user namespace, without privilege).
    Asked in a child process, which makes the namespace and ends."""
    if not os.path.exists("/dev/net/tun"):
        return "the kernel has no TUN device (/dev/net/tun)"
    import ctypes
    flags = 0x40000000  # CLONE_NEWNET
    if os.geteuid() != 0:
        flags |= 0x10000000  # CLONE_NEWUSER
    pid = os.fork()
    if pid == 0:
        try:
            code = 0 if ctypes.CDLL(None, use_errno=True).unshare(flags) == 0 else 1
        except BaseException:
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        return "network namespaces cannot be made here (run as root, or allow user namespaces)"
    return ""


def find_needs(b, peers):
    """name -> (path, or None when missing; why it is missing and what brings
    it) for every need in ROWS."""
    found = {}
    for name, rel, _ in BUILD_PROGRAMS:
        path = os.path.join(b.build, rel)
        ok = os.path.exists(path) if name.endswith(".so") else os.access(path, os.X_OK)
        found[name] = (path if ok else None, f"{path} is not built (make bench builds it)")
    setup = "bash tools/setup.sh"
    for name, what, how in (("socat", "socat", setup),
                            ("atftp", "atftp", setup + " --bench"),
                            ("tftp", "tftp of tftp-hpa", setup + " --bench"),
                            ("openssl", "openssl", setup + " --bench")):
        found[name] = (shutil.which(name), f"{what} not found ({how})")
    atftpd, intftpd = find_tftpd(peers)
    found["tftpd"] = (atftpd or intftpd,
                      f"atftpd not found ({setup} --bench unpacks it into .peers/)")
    for name in ("gtlsserver", "gtlsclient"):
        found[name] = (wan.quic_program(peers, name),
                       f"ngtcp2's {name} not found ({setup} --bench unpacks it into .peers/)")
    why = namespaces_unusable() if os.path.exists(found["vornex-link"][0] or "") else ""
    found["namespaces"] = (None if why else "yes", why)
    return found


class Plan:
    """The groups a run has, and which of their rows it skips and why: one
    "skipped:" line per set of rows, and a "not run:" line per long group
    left out."""

    def __init__(self, b, args, groups):
        self.groups = [g for g in ALL_GROUPS if g in groups]
        self.found = find_needs(b, args.peers)
        self.skipped = set()
        self.lines = []
        for key, rows, in_groups, needs in ROWS:
            here = [g for g in in_groups if g in groups and self.ok(g)]
            if not here or (key == "quic" and args.wan_no_peers):
                continue
            missing = [n for n in needs if self.found[n][0] is None]
            if missing:
                self.skipped.add(key)
                where = ("group " if len(here) == 1 else "groups ") + ", ".join(here)
                what = where if rows is None else f"{rows} ({where})"
                self.lines.append(f"skipped: {what}: "
                                  + "; ".join(self.found[n][1] for n in missing))
        for g in LONG_GROUPS:
            if g not in groups:
                took = next(t for n, _, t in GROUPS if n == g)
                self.lines.append(f"not run: group {g} ({took}; make bench-{g}, or"
                                  f" BENCH_ARGS=\"--groups {g}\")")

    def ok(self, key):
        """True when the rows of key run."""
        return key not in self.skipped

    def write(self, out):
        for line in self.lines:
            out.write(line + "\n")
        out.flush()


def proxy_rows(b, args, src, tftpd, out):
    """The ceiling's transfer directly, through socat and through the proxy
    (the proxy's forwarding against socat's), then goodput through the proxy
    against round-trip time and loss, each row as a share of the bound that
    window times buffer over round-trip time sets. Returns True when a copy
    of ours differs."""
    R = args.runs
    fwd = [Row("ceiling direct (window 64)", lambda: b.run_ceiling(src), R, True).measure()]
    if shutil.which("socat"):
        fwd.append(Row("ceiling through socat (UDP relay)",
                       lambda: b.run_ceiling(src, relay="socat"), R, True).measure())
    fwd.append(Row("ceiling through vornex-proxy (no impairment)",
                   lambda: b.run_ceiling(src, relay="proxy"), R).measure())
    refs = [("direct", fwd[0])] + ([("socat", fwd[1])] if len(fwd) == 3 else [])
    print_table(f"Forwarding ({args.size_mib:g} MiB, the relay's memory in the memory columns)",
                fwd, refs, out)

    psize = int(args.proxy_size_mib * MIB)
    psrc = b.make_file("proxy.bin", psize)
    buf = 1400
    rows = []
    failed = False
    for rtt in (0, 10, 50):
        for loss in (0, 0.01, 0.05):
            pargs = ["--delay", f"{rtt / 2:g}", "--loss", f"{loss:g}", "-s", "7"]
            tag = f"RTT {rtt:>2} ms loss {loss * 100:g}%"
            for w in (8, 64, 512):
                row = Row(f"ours  window {w:<3} {tag}",
                          lambda w=w, pargs=pargs: b.run_ours(psrc, window=w, proxy_args=pargs),
                          args.proxy_runs).measure()
                rows.append((row, w))
                if row.ok_count() != len(row.results):
                    failed = True
            if tftpd and shutil.which("atftp"):
                row = Row(f"TFTP atftp bs 1400 ws 64 {tag}",
                          lambda pargs=pargs: b.run_tftp(psrc, tftpd, "atftp", 1400, 64,
                                                         proxy_args=pargs),
                          args.loss_runs, baseline=True, expect_ok=False).measure()
                rows.append((row, 64))
    out.write(f"\nThrough vornex-proxy ({args.proxy_size_mib:g} MiB file, {args.proxy_runs} run(s),"
              " delay RTT/2 each way, loss both ways, seed 7); bound = window x 1400 B / RTT\n")
    head = f"{'row':<46} {'MiB/s':>7} {'bound MiB/s':>11} {'x bound':>7} {'intact':>6}"
    out.write(head + "\n" + "-" * len(head) + "\n")
    for row, w in rows:
        rtt = float(row.label.split("RTT")[1].split("ms")[0])
        bound = w * buf / (rtt / 1000) / MIB if rtt > 0 else None
        gp = row.goodput()
        line = (f"{row.label:<46} {fmt(gp, '7.2f')} {fmt(bound, '11.2f')}"
                f" {fmt(ratio(gp, bound), '7.2f')} {row.ok_count():>4}/{len(row.results)}")
        if row.notes():
            line += "  " + row.notes()
        out.write(line + "\n")
    out.flush()
    return failed


def link_rows(b, args, out):
    """TCP (cubic, and bbr where the kernel has it) carrying the proxy rows'
    file across vornex-link at the round-trip times and losses of our
    client's rows through the proxy: socat in each namespace, the link
    made and ended within each run. Returns True when a copy differs."""
    link = os.path.join(b.build, "link", "vornex-link")
    try:
        with open("/proc/sys/net/ipv4/tcp_available_congestion_control") as f:
            available = f.read().split()
    except OSError:
        available = ["cubic"]
    ccs = [cc for cc in ("cubic", "bbr") if cc in available]
    size = int(args.proxy_size_mib * MIB)
    src = b.make_file("link.bin", size)

    def run(cc, link_args):
        rdir = b.fresh_dir("link")
        copy = os.path.join(rdir, "copy.bin")
        # TCP_CONGESTION (level 6, option 13) on both sockets.
        cong = f"setsockopt-string=6:13:{cc}"
        cmd = [link, *link_args, "--",
               "socat", "-u", f"TCP-LISTEN:5001,reuseaddr,{cong}", f"OPEN:{copy},creat,trunc", "---",
               "sh", "-c", f"exec socat -u OPEN:{src} TCP:$VORNEX_PEER:5001,retry=200,interval=0.01,{cong}"]
        t0 = time.monotonic()
        try:
            done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=args.max_seconds)
            code = done.returncode
        except subprocess.TimeoutExpired:
            return {"seconds": time.monotonic() - t0, "bytes": size, "ok": False,
                    "timed_out": True, "note": "timed out"}
        secs = time.monotonic() - t0
        ok = code == 0 and same_file(src, copy)
        return {"seconds": secs, "bytes": size, "ok": ok, "cpu_ms": None,
                "note": "" if ok else f"status {code} or copy differs"}

    rows = []
    failed = False
    for rtt in (0, 10, 50):
        for loss in (0, 0.01, 0.05):
            link_args = ["--delay", f"{rtt / 2:g}", "--loss", f"{loss:g}", "-s", "7"]
            for cc in ccs:
                row = Row(f"TCP {cc:<5} RTT {rtt:>2} ms loss {loss * 100:g}%",
                          lambda cc=cc, a=link_args: run(cc, a), args.proxy_runs,
                          baseline=True).measure()
                rows.append(row)
                if row.ok_count() != len(row.results):
                    failed = True
    print_table(f"TCP across vornex-link ({args.proxy_size_mib:g} MiB file, {args.proxy_runs} "
                "run(s), delay RTT/2 each way, loss both ways, seed 7; each run includes making "
                "and ending the link, about 0.1 s)", rows, [], out)
    return failed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(here, "..", "build-release"),
                   help="build folder with server, client/client, bench/ceiling (default ../build-release)")
    p.add_argument("--size-mib", type=float, default=None,
                   help="file size for the main rows (default 32, with --quick 8)")
    p.add_argument("--loss-size-mib", type=float, default=0.5,
                   help="file size for the rows under injected faults (default 0.5)")
    p.add_argument("--runs", type=int, default=None,
                   help="runs per row; the median is shown (default 3, with --quick 1)")
    p.add_argument("--loss-runs", type=int, default=1,
                   help="runs per TFTP row under injected faults (default 1: a stop-and-wait"
                   " TFTP waits 1 s per loss); our rows there get --runs")
    p.add_argument("--proxy-size-mib", type=float, default=1,
                   help="file size for the rows through vornex-proxy (default 1)")
    p.add_argument("--proxy-runs", type=int, default=1,
                   help="runs per row through vornex-proxy against RTT and loss (default 1)")
    p.add_argument("--loss-max-seconds", type=float, default=20,
                   help="a TFTP transfer under injected faults still running after this"
                   " is stopped (default 20)")
    p.add_argument("--groups", default=None,
                   help="row groups to run, from " + ",".join(ALL_GROUPS) + ", or all (default "
                   + ",".join(DEFAULT_GROUPS) + "; with --quick " + ",".join(QUICK_GROUPS)
                   + "); --list says what each measures and how long it takes")
    p.add_argument("--list", action="store_true",
                   help="list the groups, what each measures and how long it takes, and exit")
    p.add_argument("--dry-run", action="store_true",
                   help="say which groups would run and which rows would be skipped and why,"
                   " and exit without running any")
    p.add_argument("--peers", default=os.path.join(here, "..", ".peers"),
                   help="the folder where tools/setup.sh --bench unpacks the peer servers"
                   " (default ../.peers)")
    p.add_argument("--max-seconds", type=float, default=60,
                   help="a transfer still running after this is stopped and counted as failed")
    p.add_argument("--quick", action="store_true",
                   help="8 MiB, 1 run, no concurrency or loss groups")
    p.add_argument("--smoke", action="store_true",
                   help="256 KiB, 1 run, one row of ours; for CI")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    wan.add_options(p)
    args = p.parse_args()
    if args.list:
        for name, what, took in GROUPS:
            when = "named only" if name in LONG_GROUPS else "default"
            print(f"{name:<7} {took:>13}  {when:<10}  {what}")
        return
    if args.smoke:
        args.size_mib, args.runs, args.groups = 0.25, 1, "smoke"
        args.max_seconds = 20
    quick = args.quick
    if args.size_mib is None:
        args.size_mib = 8 if quick else 32
    if args.runs is None:
        args.runs = 1 if quick else 3
    if args.groups is None:
        args.groups = ",".join(QUICK_GROUPS if quick else DEFAULT_GROUPS)
    groups = set(g.strip() for g in args.groups.split(",") if g.strip())
    if "all" in groups:
        groups = (groups - {"all"}) | set(ALL_GROUPS)
    unknown = groups - set(ALL_GROUPS) - {"smoke"}
    if unknown:
        p.error("unknown group(s): " + ",".join(sorted(unknown)))

    b = Bench(args)
    for path in (b.server, b.client, b.ceiling):
        if not os.access(path, os.X_OK):
            b.close()
            sys.exit(f"bench: {path} is missing; build first (make bench does)")
    out = sys.stdout
    plan = None if "smoke" in groups else Plan(b, args, groups)
    if args.dry_run:
        b.close()
        out.write("groups: " + (",".join(plan.groups) if plan else "smoke") + "\n")
        if plan:
            plan.write(out)
        return
    load = load_average()
    out.write(f"vornex benchmark: {args.size_mib:g} MiB file over loopback, median of "
              f"{args.runs} run(s); {len(os.sched_getaffinity(0))} CPUs, load average {load}\n")

    size = int(args.size_mib * MIB)
    src = b.make_file("source.bin", size)
    R = args.runs
    failed = False
    try:
        if "smoke" in groups:
            row = Row("ours  rate 0  window 64  trace off", lambda: b.run_ours(src), 1).measure()
            print_table("Smoke run", [row], [], out)
            if row.ok_count() != len(row.results):
                sys.exit("bench: the copy differs from the source")
            return

        out.write("groups: " + ",".join(plan.groups) + "\n")
        plan.write(out)
        atftpd, intftpd = find_tftpd(args.peers)
        tftpd = atftpd or intftpd

        # Baselines, on the same file.
        base = {}
        base["ceiling"] = Row("ceiling (raw UDP, window 64)", lambda: b.run_ceiling(src), R, True)
        if "peers" in groups:
            if plan.ok("tcp"):
                base["tcp"] = Row("TCP copy (socat)", lambda: b.run_socat(src), R, True)
            if plan.ok("atftp"):
                base["atftp-w64"] = Row(f"TFTP atftp->{tftpd} blksize 1400 windowsize 64",
                                        lambda: b.run_tftp(src, tftpd, "atftp", 1400, 64), R, True)
                base["atftp-w1"] = Row(f"TFTP atftp->{tftpd} blksize 1400",
                                       lambda: b.run_tftp(src, tftpd, "atftp", 1400, 0), R, True)
            if plan.ok("hpa"):
                base["hpa"] = Row(f"TFTP tftp-hpa->{intftpd or tftpd} blksize 512",
                                  lambda: b.run_tftp(src, intftpd or tftpd, "tftp", 0, 0), R, True)
        for row in base.values():
            row.measure()
        tftp_rows = [r for k, r in base.items() if k.startswith(("atftp", "hpa"))]
        best_tftp = max(tftp_rows, key=lambda r: r.goodput() or 0, default=None)
        refs = [("ceiling", base["ceiling"])]
        if best_tftp is not None and best_tftp.goodput():
            refs.append(("TFTP", best_tftp))
        if "tcp" in base:
            refs.append(("TCP", base["tcp"]))
        print_table("Baselines", list(base.values()), [], out)
        if best_tftp is not None:
            out.write(f"  best TFTP row: {best_tftp.label}\n")

        # Our rows: each group varies one thing from rate 0, window 64, trace off, 1 transfer.
        cache = {}

        def ours(label, **kw):
            full = {"rate": 0, "window": 64, "trace": False, "conc": 1}
            full.update(kw)
            key = tuple(sorted(full.items()))
            if key not in cache:
                cache[key] = Row(label, lambda: b.run_ours(src, **kw), R).measure()
            row = cache[key]
            shown = Row(label, row.fn, R)
            shown.results = row.results
            return shown

        ours_rows = []
        if "rate" in groups:
            for rate in (0, 0.05, 0.1, 0.2):
                ours_rows.append(ours(f"ours  error rate {rate:g} (both sides)", rate=rate))
        if "window" in groups:
            for w in (1, 8, 64, 256):
                ours_rows.append(ours(f"ours  window {w}", window=w))
        if "trace" in groups:
            ours_rows.append(ours("ours  trace off", trace=False))
            ours_rows.append(ours("ours  trace on (level 1, to a file)", trace=True))
        if "conc" in groups:
            for n in (1, 8, 32):
                ours_rows.append(ours(f"ours  {n} transfer(s) at once (total)", conc=n))
        if ours_rows:
            print_table("Ours (server + client), ratios of goodput to the baselines",
                        ours_rows, refs, out)
            ceil_cpu = base["ceiling"].cpu_per_mib()
            r0 = ours_rows[0].cpu_per_mib()
            if ceil_cpu and r0:
                out.write(f"  server CPU per MiB, first row / ceiling receiver: {r0 / ceil_cpu:.2f}\n")
        for row in ours_rows:
            if row.expect_ok and row.ok_count() != len(row.results):
                failed = True

        # Under the same injected faults (preload on both sides), side by side.
        if "loss" in groups:
            lsize = int(args.loss_size_mib * MIB)
            lsrc = b.make_file("loss.bin", lsize)
            LR = args.loss_runs
            if plan.ok("loss"):
                loss_rows = []
                ref0 = Row("ours  rate 0 (reference)", lambda: b.run_ours(lsrc), R).measure()
                loss_rows.append(ref0)
                for rate in (0.05, 0.1):
                    loss_rows.append(Row(f"ours  rate {rate:g}, own engine",
                                         lambda rate=rate: b.run_ours(lsrc, rate=rate), R).measure())
                    loss_rows.append(Row(f"ours  rate {rate:g}, preload",
                                         lambda rate=rate: b.run_ours(lsrc, preload_rate=rate),
                                         R).measure())
                    if plan.ok("atftp"):
                        for ws in (64, 0):
                            label = f"TFTP atftp bs 1400{' ws 64' if ws else ''} rate {rate:g}, preload"
                            loss_rows.append(Row(
                                label, lambda rate=rate, ws=ws: b.run_tftp(
                                    lsrc, tftpd, "atftp", 1400, ws, preload_rate=rate),
                                LR, baseline=True, expect_ok=False).measure())
                    if plan.ok("hpa"):
                        loss_rows.append(Row(
                            f"TFTP tftp-hpa bs 512 rate {rate:g}, preload",
                            lambda rate=rate: b.run_tftp(lsrc, intftpd or tftpd, "tftp", 0, 0,
                                                         preload_rate=rate),
                            LR, baseline=True, expect_ok=False).measure())
                print_table(f"Under injected faults on both sides ({args.loss_size_mib:g} MiB file, "
                            f"ours {R} run(s), TFTP {LR}, TFTP retransmit timeout 1 s);"
                            " ratio to our rate 0",
                            loss_rows, [("rate 0", ref0)], out)
                for row in loss_rows:
                    if not row.baseline and row.ok_count() != len(row.results):
                        failed = True
        # The TFTP server, for the atftp rows of these groups.
        atftp_server = tftpd if plan.ok("atftp") else None
        if "proxy" in groups and plan.ok("proxy") and proxy_rows(b, args, src, atftp_server, out):
            failed = True
        if "link" in groups and plan.ok("link") and link_rows(b, args, out):
            failed = True
        if "wan" in groups and plan.ok("wan") and wan.run(sys.modules[__name__], b, args,
                                                          atftp_server, out):
            failed = True
    finally:
        b.close()
    if plan.lines:
        out.write("\nleft out of this run:\n")
        plan.write(out)
    out.write(f"\nload average at the end: {load_average()}\n")
    if failed:
        sys.exit("bench: some copy of ours differs from the source or did not finish")


if __name__ == "__main__":
    main()
