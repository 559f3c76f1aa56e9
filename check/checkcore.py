"""The pieces every vornex-check case is built from.

PDUs built and read byte by byte; the programs of a case started in a
session of their own and ended with everything they started; vornex-proxy
between the two ends with the case's faults and its event log read back;
a scripted end that sends hand-made datagrams and logs every one in the
event-log format (docs/events.md) so that vornex-plot draws it.
"""

import json
import os
import pty
import re
import select
import signal
import socket
import struct
import subprocess
import threading
import time

HEADER_LEN = 7
MAX_PAYLOAD = 1400
FLAG_DATA, FLAG_RESENT, FLAG_RR, FLAG_SREJ, FLAG_TIMEOUT = 3, 4, 5, 6, 7
FLAG_FNAME, FLAG_FNAME_RESP, FLAG_EOF, FLAG_EOF_ACK = 8, 9, 10, 11
FLAG_NAMES = {
    1: "SETUP", 2: "SETUP_RESP", 3: "DATA", 4: "RESENT", 5: "RR", 6: "SREJ",
    7: "TIMEOUT_RESENT", 8: "FNAME", 9: "FNAME_RESP", 10: "EOF", 11: "EOF_ACK",
    16: "DATA", 17: "RESENT", 18: "TIMEOUT_RESENT",
}
NOT_DATA = {FLAG_RR, FLAG_SREJ, FLAG_FNAME, FLAG_FNAME_RESP, FLAG_EOF,
            FLAG_EOF_ACK}


def in_cksum(data):
    """The Internet checksum of `data` (bytes), as the two bytes that go on
    the wire read big-endian."""
    if len(data) % 2:
        data = data + b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total >> 16) + (total & 0xFFFF)
    return ~total & 0xFFFF


def build_pdu(seq, flag, payload=b""):
    """A PDU: sequence number, checksum, flag, payload."""
    head = struct.pack("!IHB", seq & 0xFFFFFFFF, 0, flag)
    pdu = bytearray(head + payload)
    struct.pack_into("!H", pdu, 4, in_cksum(bytes(pdu)))
    return bytes(pdu)


def parse_pdu(data):
    """(seq, flag, payload) of a datagram that holds a whole header and
    passes its checksum; None for any other."""
    if len(data) < HEADER_LEN or in_cksum(data) != 0:
        return None
    seq, _, flag = struct.unpack_from("!IHB", data, 0)
    return seq, flag, data[HEADER_LEN:]


def carried(payload):
    """The number an RR or SREJ carries; None when it is too short."""
    if len(payload) < 4:
        return None
    return struct.unpack_from("!I", payload, 0)[0]


def request_payload(window, buffer, name):
    """The payload of a file-name request."""
    if isinstance(name, str):
        name = name.encode()
    return struct.pack("!IH", window & 0xFFFFFFFF, buffer & 0xFFFF) + name


def is_data(flag):
    return flag not in NOT_DATA


class CaseFailed(Exception):
    """A case's requirement was not met: `message` says what was required
    and what happened; `departure` is the first datagram (an event-log
    record) where the exchange departs from it, or None."""

    def __init__(self, message, departure=None):
        super().__init__(message)
        self.message = message
        self.departure = departure


class CaseBroken(Exception):
    """The case could not be run (a program of ours missing, no port line
    from the implementation): a failure all the same, said as such."""


def now_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def describe(d):
    """One datagram of an event log as a departure record."""
    if d is None:
        return None
    return {"msg": d.get("msg"), "dir": d.get("dir"), "flag": d.get("flag"),
            "name": d.get("name"), "seq": d.get("seq"), "n": d.get("n")}


def show(d):
    """A datagram in a message: 'RR 3', 'DATA seq 5', 'SREJ 2'."""
    if d is None:
        return "nothing"
    name = d.get("name", "FLAG")
    if d.get("n") is not None:
        return "%s %d" % (name, d["n"])
    if name in ("DATA", "RESENT", "TIMEOUT_RESENT"):
        return "%s seq %d" % (name, d["seq"])
    return name


# --- Processes ------------------------------------------------------------

class Program:
    """A program of a case, started without a shell in a session of its own,
    standard output through a terminal (so that a C library flushes each
    line) copied to `out_path`, standard error to `err_path`. end() ends the
    whole session: the program and every process it started."""

    KEEP = 1 << 20  # bytes of standard output kept in memory

    def __init__(self, argv, cwd, out_path, err_path, env=None):
        self.argv = list(argv)
        self.out_path = out_path
        master, slave = pty.openpty()
        # A terminal that changes no byte: no echo, no CR added.
        try:
            import termios
            attrs = termios.tcgetattr(slave)
            attrs[1] &= ~termios.OPOST
            attrs[3] &= ~(termios.ECHO | termios.ICANON)
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
        except (ImportError, OSError):
            pass
        self._out = open(out_path, "wb")
        err = open(err_path, "wb")
        full_env = dict(os.environ)
        full_env["PYTHONUNBUFFERED"] = "1"
        # A mark every process it starts inherits: one that leaves the
        # session (a server that makes itself a daemon) is still found.
        self.mark = "VORNEX_CHECK_RUN=%d.%d.%d" % (os.getpid(), id(self),
                                                  time.monotonic_ns())
        full_env["VORNEX_CHECK_RUN"] = self.mark.split("=", 1)[1]
        if env:
            full_env.update(env)
        try:
            self.proc = subprocess.Popen(
                self.argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave,
                stderr=err, start_new_session=True, env=full_env)
        finally:
            os.close(slave)
            err.close()
        self.pgid = self.proc.pid
        self._master = master
        self._lock = threading.Lock()
        self._ended = False
        self._text = b""
        self._reader = threading.Thread(target=self._copy, daemon=True)
        self._reader.start()

    def _copy(self):
        while True:
            try:
                chunk = os.read(self._master, 65536)
            except OSError:
                break
            if not chunk:
                break
            with self._lock:
                # What is kept for matching stays small; the file has all.
                if len(self._text) < self.KEEP:
                    self._text += chunk[:self.KEEP - len(self._text)]
            self._out.write(chunk)
            self._out.flush()
        self._out.close()

    def output(self):
        with self._lock:
            return self._text.decode("utf-8", "replace")

    def wait_for(self, pattern, timeout):
        """The first match of `pattern` in standard output within `timeout`
        seconds; None when none came or the program ended first."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = rx.search(self.output())
            if m:
                return m
            if self.proc.poll() is not None:
                time.sleep(0.05)
                return rx.search(self.output())
            time.sleep(0.02)
        return None

    def wait(self, timeout):
        """The exit status, or None when it still runs after `timeout` s."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def descendants(self):
        """Process ids of the processes this program started, itself
        excluded (a forking server's children): those of its session, and
        those that carry its mark in their environment."""
        found = []
        mark = self.mark.encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            if pid in (self.proc.pid, os.getpid()) or pid <= 1:
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    # After the name: the state, then [3] the session id.
                    fields = f.read().rsplit(")", 1)[1].split()
                if fields[0] == "Z":
                    continue
                if int(fields[3]) == self.pgid:
                    found.append(pid)
                    continue
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mark in f.read().split(b"\0"):
                        found.append(pid)
            except (OSError, IndexError, ValueError):
                continue  # it ended while it was read, or is not ours to read
        return found

    def end(self, grace=1.0, sig=signal.SIGTERM):
        """Ends the session: `sig`, then SIGKILL after `grace` seconds for
        whatever remains. Returns the program's exit status; a second call
        only returns it."""
        with self._lock:
            if self._ended:
                return self.proc.returncode
            self._ended = True
        pgid = self.pgid
        if pgid > 1:
            try:
                os.killpg(pgid, sig)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + grace
            while time.monotonic() < deadline:
                if self.proc.poll() is not None and not self.descendants():
                    break
                time.sleep(0.02)
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            for pid in self.descendants():  # those that left the session
                try:
                    os.kill(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
        status = self.proc.wait()
        self._reader.join(2)
        # Closed only once its reader is done: a process that left the
        # session may still hold the terminal, and a number closed under a
        # reading thread could be another's by its next read.
        if not self._reader.is_alive():
            os.close(self._master)
        return status


# --- The path -------------------------------------------------------------

class Path:
    """vornex-proxy between a client and the target port on the loopback,
    with the case's faults and seed; `port` is where the client sends."""

    def __init__(self, proxy_bin, target_port, faults, seed, folder):
        self.events = os.path.join(folder, "path.jsonl")
        argv = [proxy_bin, "-q", "--no-tcp", "--bind", "127.0.0.1",
                "-s", str(seed), "--events", self.events] + list(faults) + [
                "0", "127.0.0.1", str(target_port)]
        self.argv = argv
        self.prog = Program(argv, folder, os.path.join(folder, "proxy.out"),
                            os.path.join(folder, "proxy.err"))
        m = self.prog.wait_for(r"Proxy using Port #: (\d+)", 10)
        if not m:
            status = self.prog.proc.poll()
            self.prog.end()
            raise CaseBroken("vornex-proxy printed no port within 10 s (%s): %s%s" % (
                "still running" if status is None else "exit status %d" % status,
                self.prog.output()[:200], read_text(
                    os.path.join(folder, "proxy.err"))[:200]))
        self.port = int(m.group(1))

    def close(self):
        """Ends the proxy (its log is complete afterwards) and returns the
        datagrams of its log."""
        self.prog.end(grace=3.0, sig=signal.SIGINT)
        return read_events(self.events)


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def read_events(path):
    """The datagram lines of an event log, in order; control lines left out."""
    out = []
    try:
        with open(path) as f:
            for i, line in enumerate(f):
                if i == 0:
                    continue
                try:
                    d = json.loads(line)
                except ValueError:
                    continue
                if "dir" in d:
                    out.append(d)
    except OSError:
        pass
    return out


# --- The scripted end ------------------------------------------------------

class Scripted:
    """One end played by the runner from a script: a UDP socket on the
    loopback whose every datagram is logged to `log_path` in the event-log
    format. `side` is "client" (what it sends goes c2s) or "server"."""

    def __init__(self, log_path, side, family=socket.AF_INET):
        self.side = side
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0) if family == socket.AF_INET else ("::1", 0))
        self.log = open(log_path, "w")
        self.msg = {"c2s": 0, "s2c": 0}
        self.seen = []
        head = {"vornex_events": 1, "program": "proxy", "pid": os.getpid(),
                "clock": "monotonic", "unit": "us", "t": now_us(),
                "writer": "vornex-check"}
        self.log.write(json.dumps(head) + "\n")

    def _record(self, direction, data, fate):
        self.msg[direction] += 1
        d = {"t": now_us(), "dir": direction, "msg": self.msg[direction],
             "seq": 0, "flag": -1, "name": "FLAG", "len": len(data),
             "fate": fate}
        if len(data) >= HEADER_LEN:
            d["seq"] = struct.unpack_from("!I", data, 0)[0]
            d["flag"] = data[6]
            d["name"] = FLAG_NAMES.get(data[6], "FLAG")
            if data[6] in (FLAG_RR, FLAG_SREJ) and len(data) >= 11:
                d["n"] = struct.unpack_from("!I", data, 7)[0]
        if in_cksum(data) != 0 or len(data) < HEADER_LEN:
            d["fate"] = "corrupted"
        self.log.write(json.dumps(d) + "\n")
        self.log.flush()
        self.seen.append(d)
        return d

    def send(self, data, addr):
        """Sends one datagram to `addr`; returns its log record."""
        out = "c2s" if self.side == "client" else "s2c"
        d = self._record(out, data, "sent")
        try:
            self.sock.sendto(data, addr)
        except OSError:
            d["fate"] = "dropped"
        return d

    def recv(self, timeout):
        """(record, seq, flag, payload, addr) of the next datagram within
        `timeout` seconds, seq/flag/payload None for a corrupt one; None
        when none came."""
        deadline = time.monotonic() + timeout
        while True:
            left = max(0.0, deadline - time.monotonic())
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return None
            try:
                data, addr = self.sock.recvfrom(65536)
            except (ConnectionRefusedError, OSError):
                continue
            inward = "s2c" if self.side == "client" else "c2s"
            d = self._record(inward, data, "received")
            p = parse_pdu(data)
            if p is None:
                return d, None, None, None, addr
            return (d,) + p + (addr,)

    def new_port(self):
        """Goes on from a new socket (a new client, for the other end)."""
        family = self.sock.family
        self.sock.close()
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0) if family == socket.AF_INET else ("::1", 0))

    def close(self):
        self.sock.close()
        self.log.close()


def substitute(argv, values):
    """`argv` with each {name} of `values` replaced; the names not found."""
    out, used = [], set()
    for a in argv:
        for k, v in values.items():
            token = "{" + k + "}"
            if token in a:
                used.add(k)
                a = a.replace(token, str(v))
        out.append(a)
    return out, used


def same_file(a, b):
    """True when the files at paths `a` and `b` hold the same bytes."""
    try:
        with open(a, "rb") as fa, open(b, "rb") as fb:
            while True:
                x, y = fa.read(1 << 20), fb.read(1 << 20)
                if x != y:
                    return False
                if not x:
                    return True
    except OSError:
        return False


def first_wrong_byte(want, got):
    """The offset of the first byte where `got` departs from `want`: the
    length of the shorter when one is the start of the other."""
    n = min(len(want), len(got))
    return next((i for i in range(n) if want[i] != got[i]), n)


def read_bytes(path):
    """The bytes of the file at `path`; None when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def first_difference(a, b):
    """A phrase for how file `b` differs from `a`, the original."""
    x, y = read_bytes(a), read_bytes(b)
    if x is None:
        return "the original cannot be read"
    if y is None:
        return "no file was stored"
    at = first_wrong_byte(x, y)
    if at < min(len(x), len(y)):
        return "%d of %d bytes stored, the first wrong at offset %d" % (
            len(y), len(x), at)
    return "%d of %d bytes stored" % (len(y), len(x))
