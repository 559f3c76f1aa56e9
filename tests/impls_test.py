#!/usr/bin/env python3
"""Tests of the Python fixtures tests/impls/pyserver.py and pyclient.py.

The correct fixtures carry whole files to and from the real programs over
loopback, also with loss. Each fault is shown on the wire: the server
fixtures get a scripted exchange from a UDP socket acting as the client, the
client fixtures talk to a UDP socket acting as the server; where the real
client shows a server fault, it is run against it too.

Run by CTest with VORNEX_BIN_DIR (the build folder) set.
"""

import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(os.environ.get("VORNEX_BIN_DIR", os.path.join(HERE, "..", "build")))
SERVER = os.path.join(BIN, "server")
CLIENT = os.path.join(BIN, "client", "client")
PYSERVER = os.path.join(HERE, "impls", "pyserver.py")
PYCLIENT = os.path.join(HERE, "impls", "pyclient.py")

sys.path.insert(0, os.path.join(HERE, "impls"))
from pyserver import checksum, make_pdu  # noqa: E402

RR, SREJ, FNAME, FNAME_RESP, EOF, EOF_ACK = 5, 6, 8, 9, 10, 11
TRANSFER_LIMIT_S = 60


def clean_env():
    return {k: v for k, v in os.environ.items()
            if not k.startswith("VORNEX_OVERRIDE_") and k != "VORNEX_AUTOGRADER"}


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def parse(dgram):
    """(seq, flag, payload) of a valid PDU, else None."""
    if len(dgram) < 7 or checksum(dgram) != 0:
        return None
    seq, _, flag = struct.unpack("!IHB", dgram[:7])
    return seq, flag, dgram[7:]


def number(payload):
    return struct.unpack("!I", payload[:4])[0] if len(payload) >= 4 else None


class Proc:
    """A program in a session of its own; it and every process it forked are
    killed when the block ends, however it ends."""

    def __init__(self, args, cwd, stdout=subprocess.DEVNULL):
        self.proc = subprocess.Popen(args, cwd=cwd, stdout=stdout, stderr=subprocess.DEVNULL,
                                     env=clean_env(), start_new_session=True)

    def __enter__(self):
        return self

    def wait(self, limit):
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            return None

    def __exit__(self, *exc):
        pid = self.proc.pid
        if pid is not None and pid > 0:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()


class Server(Proc):
    """A server program started in `folder`; `port` is read from its port line."""

    def __init__(self, args, folder):
        super().__init__(args, folder, stdout=subprocess.PIPE)
        self.port = 0
        deadline = time.monotonic() + 10
        line = b""
        while time.monotonic() < deadline and not line.endswith(b"\n"):
            if not select.select([self.proc.stdout], [], [], 0.1)[0]:
                continue
            byte = os.read(self.proc.stdout.fileno(), 1)
            if not byte:
                break
            line += byte
        m = re.search(rb"Server using Port #: (\d+)", line)
        if m:
            self.port = int(m.group(1))


def pyserver(folder, fault=None, rate="0"):
    return Server([sys.executable, PYSERVER] + (["--fault", fault] if fault else []) + [rate, "0"],
                  folder)


def pyclient_args(fault, path, remote, host, port, window, buffer, rate):
    return ([sys.executable, PYCLIENT] + (["--fault", fault] if fault else [])
            + [path, remote, host, str(port), str(window), str(buffer), str(rate)])


class Folder:
    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="impls_test.")
        return self.tmp.name

    def __exit__(self, *exc):
        self.tmp.cleanup()


def write_random(path, size, seed):
    data = random.Random(seed).randbytes(size)
    with open(path, "wb") as f:
        f.write(data)
    return data


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class TransferTest(unittest.TestCase):
    """The correct fixtures against the real programs: whole files intact."""

    SIZE = 300_000

    def test_pyserver_stores_the_real_clients_file(self):
        rows = [("127.0.0.1", 8, 1000, "0"), ("127.0.0.1", 64, 1400, "0"),
                ("127.0.0.1", 8, 1000, "20%"), ("127.0.0.1", 64, 1000, "20%")]
        if has_ipv6_loopback():
            rows.append(("::1", 16, 1400, "20%"))
        with Folder() as folder:
            data = write_random(os.path.join(folder, "source"), self.SIZE, 1)
            store = os.path.join(folder, "store")
            os.mkdir(store)
            with pyserver(store) as server:
                self.assertGreater(server.port, 0)
                for i, (host, window, buffer, rate) in enumerate(rows):
                    with self.subTest(host=host, window=window, buffer=buffer, rate=rate):
                        name = "copy%d" % i
                        with Proc([CLIENT, "-q", "-w", str(window), "-b", str(buffer), "-e", rate,
                                   os.path.join(folder, "source"), host, str(server.port), name],
                                  folder) as client:
                            self.assertEqual(client.wait(TRANSFER_LIMIT_S), 0)
                        self.assertEqual(read(os.path.join(store, name)), data)

    def test_pyclient_sends_to_the_real_server(self):
        rows = [("127.0.0.1", 8, 1000, "0"), ("127.0.0.1", 64, 1400, "0"),
                ("127.0.0.1", 8, 1000, "0.2"), ("127.0.0.1", 64, 1000, "0.2")]
        if has_ipv6_loopback():
            rows.append(("::1", 16, 1400, "20%"))
        with Folder() as folder:
            source = os.path.join(folder, "source")
            data = write_random(source, self.SIZE, 2)
            store = os.path.join(folder, "store")
            os.mkdir(store)
            with Server([SERVER, "-q", "0", "0"], store) as server:
                self.assertGreater(server.port, 0)
                for i, (host, window, buffer, rate) in enumerate(rows):
                    with self.subTest(host=host, window=window, buffer=buffer, rate=rate):
                        name = "copy%d" % i
                        with Proc(pyclient_args(None, source, name, host, server.port, window,
                                                buffer, rate), folder) as client:
                            self.assertEqual(client.wait(TRANSFER_LIMIT_S), 0)
                        self.assertEqual(read(os.path.join(store, name)), data)

    def test_the_fixtures_carry_a_file_between_them(self):
        with Folder() as folder:
            source = os.path.join(folder, "source")
            data = write_random(source, 100_000, 3)
            store = os.path.join(folder, "store")
            os.mkdir(store)
            with pyserver(store) as server:
                with Proc(pyclient_args(None, source, "copy", "localhost", server.port, 8, 1000,
                                        "0.1"), folder) as client:
                    self.assertEqual(client.wait(TRANSFER_LIMIT_S), 0)
                self.assertEqual(read(os.path.join(store, "copy")), data)


def payload(seq):
    return bytes((seq * 37 + i) % 251 for i in range(100))


class ScriptedClient:
    """A UDP socket playing the client: the file-name request, then PDUs one
    by one; `replies` collects what the server's child sends."""

    def __init__(self, port, name=b"out", window=4, buffer=100):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.server = ("127.0.0.1", port)
        self.request = make_pdu(0, FNAME, struct.pack("!IH", window, buffer) + name)
        self.child = None

    def close(self):
        self.sock.close()

    def collect(self, quiet_s=0.4, limit_s=5.0, count=None):
        """Every valid PDU until `quiet_s` pass without one, or `count` came:
        (source port, header seq, flag, number in the payload)."""
        got = []
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline and len(got) != count:
            if not select.select([self.sock], [], [], quiet_s)[0]:
                break
            dgram, peer = self.sock.recvfrom(2048)
            pdu = parse(dgram)
            if pdu is not None:
                got.append((peer[1], pdu[0], pdu[1], number(pdu[2])))
        return got

    def open(self, wait_s=5.0):
        """The file-name exchange; the first reply, in a list (empty when none)."""
        self.sock.sendto(self.request, self.server)
        got = self.collect(quiet_s=wait_s, limit_s=wait_s, count=1)
        if got and got[0][2] == FNAME_RESP:
            self.child = ("127.0.0.1", got[0][0])
        return got

    def send(self, seq, flag=3, data=None, corrupt=False):
        pdu = bytearray(make_pdu(seq, flag, payload(seq) if data is None else data))
        if corrupt:
            pdu[-1] ^= 0xFF
        self.sock.sendto(bytes(pdu), self.child)


# Scripted exchanges, each a list of (seq, flag, corrupt) sent in order after
# the file-name exchange. "gap": window 4, PDU 2 lost and sent again, then a
# second copy of it (which wakes the server to write out its ring), the EOF
# and the EOF acknowledgement; "two-gaps": PDUs 2 and 4 lost; "corrupt": PDU
# 0 damaged, then whole.
SCRIPTS = {
    "gap": [(0, 3, False), (1, 3, False), (3, 3, False), (4, 3, False), (5, 3, False),
            (2, 4, False), (2, 7, False), (6, EOF, False), (7, EOF_ACK, False)],
    "two-gaps": [(0, 3, False), (1, 3, False), (3, 3, False), (5, 3, False), (2, 4, False),
                 (2, 7, False), (4, 4, False), (4, 7, False), (6, EOF, False),
                 (7, EOF_ACK, False)],
    "corrupt": [(0, 3, True), (0, 3, False), (1, EOF, False), (2, EOF_ACK, False)],
}


def corrupted(seq):
    data = bytearray(payload(seq))
    data[-1] ^= 0xFF
    return bytes(data)


def body(*seqs):
    return b"".join(payload(s) for s in seqs)


ENDING = [(EOF_ACK, None), (EOF_ACK, None)]
# What the correct server answers to each script (the flags and numbers of
# its replies) and the file it stores.
CORRECT_SERVER = {
    "gap": ([(RR, 1), (RR, 2), (SREJ, 2), (RR, 6), (RR, 6)] + ENDING, body(0, 1, 2, 3, 4, 5)),
    "two-gaps": ([(RR, 1), (RR, 2), (SREJ, 2), (SREJ, 4), (RR, 4), (RR, 4), (RR, 6), (RR, 6)]
                 + ENDING, body(0, 1, 2, 3, 4, 5)),
    "corrupt": ([(RR, 1)] + ENDING, body(0)),
}
# Each fault: the script that shows it, the replies and the file stored.
FAULTY_SERVER = {
    "no-ring": ("gap", [(RR, 1), (RR, 2), (SREJ, 2), (RR, 3), (RR, 3)] + ENDING, body(0, 1, 2)),
    "no-srej": ("gap", [(RR, 1), (RR, 2), (RR, 2), (RR, 6), (RR, 6)] + ENDING,
                body(0, 1, 2, 3, 4, 5)),
    "no-checksum": ("corrupt", [(RR, 1), (RR, 1)] + ENDING, corrupted(0)),
    "out-of-order": ("gap", [(RR, 1), (RR, 2), (SREJ, 2), (RR, 6), (RR, 6)] + ENDING,
                     body(0, 1, 3, 4, 5, 2)),
    "rr-off-by-one": ("gap", [(RR, 0), (RR, 1), (SREJ, 2), (RR, 5), (RR, 5)] + ENDING,
                      body(0, 1, 2, 3, 4, 5)),
    "no-eof-ack": ("gap", [(RR, 1), (RR, 2), (SREJ, 2), (RR, 6), (RR, 6)],
                   body(0, 1, 2, 3, 4, 5)),
}


class ServerFaultTest(unittest.TestCase):
    """Each server fault on the wire, beside the correct server's answers."""

    def run_script(self, fault, script):
        with Folder() as folder, pyserver(folder, fault) as server:
            client = ScriptedClient(server.port)
            try:
                opened = client.open()
                self.assertEqual([p[1:] for p in opened], [(0, FNAME_RESP, 0)])
                for seq, flag, corrupt in SCRIPTS[script]:
                    client.send(seq, flag, b"" if flag in (EOF, EOF_ACK) else None, corrupt)
                    time.sleep(0.02)  # one datagram at a time at the server
                # As many replies as the correct server sends, then any more.
                replies = client.collect(quiet_s=2.0, count=len(CORRECT_SERVER[script][0]))
                replies += client.collect(quiet_s=0.3)
            finally:
                client.close()
            self.assertEqual(server.wait(0), None, "the server itself ended")
            self.assertTrue(all(r[0] == client.child[1] for r in replies))
            return [r[1] for r in replies], [r[2:] for r in replies], read(
                os.path.join(folder, "out"))

    def test_the_correct_server_answers_each_script(self):
        for script, (replies, stored) in CORRECT_SERVER.items():
            with self.subTest(script=script):
                seqs, got, data = self.run_script(None, script)
                self.assertEqual(got, replies)
                self.assertEqual(data, stored)
                self.assertEqual(seqs, list(range(1, len(seqs) + 1)))

    def test_each_fault_shows_in_its_script(self):
        for fault, (script, replies, stored) in FAULTY_SERVER.items():
            with self.subTest(fault=fault):
                _, got, data = self.run_script(fault, script)
                self.assertEqual(got, replies)
                self.assertEqual(data, stored)
                self.assertNotEqual((got, data), CORRECT_SERVER[script])

    def test_a_repeated_request_is_answered_unless_the_fault_says_no(self):
        for fault, answers in ((None, 2), ("no-repeat", 1)):
            with self.subTest(fault=fault), Folder() as folder, pyserver(folder, fault) as server:
                client = ScriptedClient(server.port)
                try:
                    client.sock.sendto(client.request, client.server)
                    time.sleep(0.1)
                    client.sock.sendto(client.request, client.server)
                    got = client.collect(quiet_s=1.0)
                finally:
                    client.close()
                self.assertEqual([g[2:] for g in got], [(FNAME_RESP, 0)] * answers)
                self.assertEqual(len({g[0] for g in got}), answers)  # each from its own port

    def test_the_error_rate_drops_replies(self):
        # 41 copies of PDU 0, each answered with RR 1: at a rate of 0.5 far
        # fewer get through, at 0 all of them.
        for rate, low, high in (("0", 41, 41), ("50%", 5, 36)):
            with self.subTest(rate=rate), Folder() as folder:
                with pyserver(folder, rate=rate) as server:
                    client = ScriptedClient(server.port)
                    try:
                        for _ in range(20):  # the response itself may be dropped
                            if client.open(wait_s=0.5):
                                break
                        self.assertIsNotNone(client.child)
                        for _ in range(41):
                            client.send(0)
                            time.sleep(0.002)
                        got = client.collect()
                    finally:
                        client.close()
                self.assertTrue(low <= len(got) <= high, len(got))
                self.assertTrue(all(g[2:] == (RR, 1) for g in got))

    def test_the_real_client_fails_against_the_faults_it_can_see(self):
        # An RR that never covers the last PDU: the client gives up.
        # Reordering by loss, or damage taken as data: the stored copy
        # differs, or the transfer fails. (An EOF left unacknowledged is not
        # among them: the client has every byte acknowledged by then.)
        rows = [("rr-off-by-one", "0"), ("out-of-order", "20%"), ("no-checksum", "20%")]
        for fault, rate in rows:
            with self.subTest(fault=fault), Folder() as folder:
                source = os.path.join(folder, "source")
                data = write_random(source, 200_000, 4)
                with pyserver(folder, fault) as server:
                    with Proc([CLIENT, "-q", "-t", "3", "-w", "8", "-b", "1000", "-e", rate, source,
                               "127.0.0.1", str(server.port), "copy"], folder) as client:
                        status = client.wait(TRANSFER_LIMIT_S)
                self.assertIsNotNone(status)
                self.assertFalse(status == 0 and read(os.path.join(folder, "copy")) == data,
                                 "the fault went unseen")


class FakeServer:
    """Two UDP sockets playing the server: `main` takes the requests, `child`
    answers them and takes the data. `log` is every valid PDU seen, as
    (socket name, header seq, flag)."""

    def __init__(self):
        self.main = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.main.bind(("127.0.0.1", 0))
        self.child = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.child.bind(("127.0.0.1", 0))
        self.port = self.main.getsockname()[1]
        self.log = []
        self.seq = 0

    def close(self):
        self.main.close()
        self.child.close()

    def next(self, limit_s):
        """(socket name, peer, seq, flag, payload) of the next valid PDU within
        `limit_s`, or None."""
        deadline = time.monotonic() + limit_s
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready = select.select([self.main, self.child], [], [], left)[0]
            if not ready:
                return None
            sock = ready[0]
            dgram, peer = sock.recvfrom(2048)
            pdu = parse(dgram)
            if pdu is not None:
                name = "main" if sock is self.main else "child"
                self.log.append((name, pdu[0], pdu[1]))
                return (name, peer) + pdu

    def answer(self, peer, flag, value):
        self.child.sendto(make_pdu(self.seq, flag, struct.pack("!I", value)), peer)
        self.seq += 1

    def accept(self, errno_value=0):
        """Waits for the request and answers it from `child`; the client's address."""
        got = self.next(5)
        if got is None or got[0] != "main" or got[3] != FNAME:
            return None
        self.answer(got[1], FNAME_RESP, errno_value)
        return got[1]

    def gather(self, limit_s, until=None):
        """Every PDU for `limit_s` or until `until(pdu)` is true; a list."""
        got = []
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            pdu = self.next(deadline - time.monotonic())
            if pdu is None:
                break
            got.append(pdu)
            if until and until(pdu):
                break
        return got


class ClientFaultTest(unittest.TestCase):
    """Each client fault on the wire, beside the correct client's behaviour."""

    def start(self, folder, fault, server, pdus, window):
        source = os.path.join(folder, "source")
        write_random(source, pdus * 100, 5)
        return Proc(pyclient_args(fault, source, "copy", "127.0.0.1", server.port, window, 100,
                                  "0"), folder)

    def test_srej_is_answered_at_once_unless_ignored(self):
        for fault, resent in ((None, True), ("ignore-srej", False)):
            with self.subTest(fault=fault), Folder() as folder:
                server = FakeServer()
                try:
                    with self.start(folder, fault, server, 10, 4):
                        peer = server.accept()
                        self.assertIsNotNone(peer)
                        data = server.gather(2, until=lambda p: p[3] == 3 and p[2] == 3)
                        self.assertEqual([(p[2], p[3]) for p in data], [(s, 3) for s in range(4)])
                        server.answer(peer, SREJ, 1)
                        after = server.gather(1.0)
                finally:
                    server.close()
                self.assertEqual((1, 4) in [(p[2], p[3]) for p in after], resent)

    def test_never_more_than_the_window_outstanding_unless_overrun(self):
        for fault, count in ((None, 4), ("overrun-window", 8)):
            with self.subTest(fault=fault), Folder() as folder:
                server = FakeServer()
                try:
                    with self.start(folder, fault, server, 20, 4):
                        self.assertIsNotNone(server.accept())
                        data = server.gather(1.0)
                finally:
                    server.close()
                self.assertEqual(sorted({p[2] for p in data if p[3] == 3}), list(range(count)))

    def test_the_request_is_retried_unless_the_fault_says_no(self):
        for fault, more in ((None, True), ("no-retry", False)):
            with self.subTest(fault=fault), Folder() as folder:
                server = FakeServer()
                try:
                    with self.start(folder, fault, server, 1, 4):
                        got = server.gather(2.5)
                finally:
                    server.close()
                requests = [p for p in got if p[0] == "main" and p[3] == FNAME]
                self.assertEqual(len(requests) >= 3, more, got)
                self.assertGreaterEqual(len(requests), 1)

    def test_the_eof_is_sent_again_and_its_acknowledgement_answered(self):
        # The server acknowledges every PDU, lets the first EOF go unanswered
        # and acknowledges the second.
        for fault in (None, "early-exit"):
            with self.subTest(fault=fault), Folder() as folder:
                server = FakeServer()
                try:
                    with self.start(folder, fault, server, 3, 4) as client:
                        peer = server.accept()
                        self.assertIsNotNone(peer)
                        flags = []
                        deadline = time.monotonic() + 3
                        while time.monotonic() < deadline and EOF_ACK not in flags:
                            pdu = server.next(deadline - time.monotonic())
                            if pdu is None:
                                break
                            flags.append(pdu[3])
                            if pdu[3] == EOF and flags.count(EOF) == 2:
                                server.child.sendto(make_pdu(server.seq, EOF_ACK), peer)
                            elif pdu[3] not in (EOF, FNAME):
                                server.answer(peer, RR, pdu[2] + 1)
                        status = client.wait(5)
                finally:
                    server.close()
                ending = [f for f in flags if f in (EOF, EOF_ACK)]
                self.assertEqual(status, 0)
                if fault is None:
                    self.assertGreaterEqual(ending.count(EOF), 2)
                    self.assertEqual(ending[-1], EOF_ACK)
                else:
                    self.assertEqual(ending, [EOF])

    def test_the_rate_drops_sent_pdus(self):
        # A window of 40 PDUs, none acknowledged: at 0.5 far fewer arrive.
        for rate, low, high in (("0", 40, 40), ("0.5", 5, 35)):
            with self.subTest(rate=rate), Folder() as folder:
                source = os.path.join(folder, "source")
                write_random(source, 4000, 6)
                server = FakeServer()
                try:
                    with Proc(pyclient_args(None, source, "copy", "127.0.0.1", server.port, 40, 100,
                                            rate), folder):
                        self.assertIsNotNone(server.accept())
                        data = server.gather(0.5)
                finally:
                    server.close()
                count = len({p[2] for p in data if p[3] == 3})
                self.assertTrue(low <= count <= high, count)

    def test_a_refused_name_ends_with_status_6(self):
        with Folder() as folder:
            server = FakeServer()
            try:
                with self.start(folder, None, server, 3, 4) as client:
                    self.assertIsNotNone(server.accept(errno_value=13))
                    status = client.wait(5)
                    more = server.gather(0.3)
            finally:
                server.close()
            self.assertEqual(status, 6)
            self.assertEqual([p for p in more if p[0] == "child"], [])


if __name__ == "__main__":
    unittest.main()
