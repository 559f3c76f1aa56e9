#!/usr/bin/env python3
"""Tests of vornex-check against the real programs: our server and client
pass every case, run after run, with the same verdicts; implementations
with one fault each fail the cases that name that fault and no other; the
usage is refused as documented; the path's log marks what arrived damaged.

VORNEX_BIN_DIR names the build tree (default: build/ beside the sources).
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
SOURCE = os.environ.get("VORNEX_SOURCE_DIR", os.path.join(HERE, ".."))
BIN = os.environ.get("VORNEX_BIN_DIR", os.path.join(SOURCE, "build"))
CHECK = os.path.join(HERE, "vornex-check")
IMPLS = os.path.join(SOURCE, "tests", "impls")
sys.path.insert(0, HERE)

import checkcases  # noqa: E402
from checkcore import build_pdu  # noqa: E402

CLIENT_CMD = [os.path.join(BIN, "client", "client"), "-q", "-w", "{window}",
              "-b", "{buffer}", "-e", "{rate}", "{file}", "{host}", "{port}",
              "{remote}"]


class TempDir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="check_test.")

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def check(args, timeout=240):
    """Runs vornex-check with `args`; (exit status, stdout, stderr, the
    --json lines by case name)."""
    with TempDir() as tmp:
        out = os.path.join(tmp, "results.jsonl")
        p = subprocess.run([sys.executable, CHECK, "--bin", BIN, "--json", out]
                           + args, capture_output=True, text=True,
                           timeout=timeout)
        lines = {}
        if os.path.exists(out):
            with open(out) as f:
                for line in f:
                    r = json.loads(line)
                    lines[r["case"]] = r
        return p.returncode, p.stdout, p.stderr, lines


def verdicts(lines):
    return {name: r["verdict"] for name, r in lines.items()}


class ReferenceTest(unittest.TestCase):
    """Our own programs pass every case of their role, three runs in a row,
    with the same verdicts."""

    def three_runs(self, role, command):
        seen = []
        for run in range(3):
            status, out, err, lines = check([role, "--"] + command)
            failed = {n: r["message"] for n, r in lines.items()
                      if r["verdict"] == "fail"}
            self.assertEqual(failed, {}, "run %d:\n%s%s" % (run + 1, out, err))
            self.assertEqual(status, 0, out + err)
            self.assertEqual(set(lines), {c.name for c in
                                          checkcases.cases_for(role)})
            seen.append(verdicts(lines))
        self.assertEqual(seen[0], seen[1])
        self.assertEqual(seen[1], seen[2])

    def test_OurServerPassesEveryCaseThreeRunsInARow(self):
        self.three_runs("server", [os.path.join(BIN, "server")])

    def test_OurClientPassesEveryCaseThreeRunsInARow(self):
        self.three_runs("client", CLIENT_CMD)


ANY_TRANSFER = {"transfer.*", "measure.*", "eof.ack_lost_on_path",
                "handshake.response_lost"}

# One implementation with one fault a row: the cases that must fail, a phrase
# the first of their messages must hold (naming the behaviour), and the
# cases that may fail too because of the same fault (a whole transfer that
# the fault slows or spoils). Every other case must pass.
FIXTURES = {
    ("server", None): (set(), "", set()),
    ("server", "no-ring"): ({"data.ring_drained", "data.several_losses"},
                            "waited in the ring",
                            ANY_TRANSFER | {"data.window_limit"}),
    ("server", "no-srej"): ({"data.srej_lowest"}, "required SREJ 2",
                            ANY_TRANSFER | {"data.ring_drained",
                                            "data.several_losses"}),
    ("server", "no-checksum"): ({"data.checksum"}, "failed its checksum",
                                ANY_TRANSFER),
    ("server", "out-of-order"): ({"data.reorder"}, "stored file",
                                 ANY_TRANSFER | {"data.*"}),
    ("server", "rr-off-by-one"): ({"data.rr_in_order"},
                                  "required RR 1 (PDU 0 came in order), got RR 0",
                                  {"*"}),
    ("server", "no-eof-ack"): ({"eof.handshake", "eof.ack_lost"},
                               "EOF acknowledgement",
                               {"handshake.*", "data.*", "eof.*"} | ANY_TRANSFER),
    ("server", "no-repeat"): ({"handshake.repeated_request"},
                              "repeated request", ANY_TRANSFER),
    ("client", None): (set(), "", set()),
    ("client", "ignore-srej"): ({"data.srej_answered"}, "of SREJ 2",
                                ANY_TRANSFER),
    ("client", "overrun-window"): ({"data.window"}, "outstanding",
                                   ANY_TRANSFER),
    ("client", "no-retry"): ({"handshake.request_retried"}, "sent again",
                             ANY_TRANSFER),
    ("client", "early-exit"): ({"eof.waits_for_ack"}, "false success",
                               {"eof.*"}),
}


def fixture_command(role, fault):
    prog = os.path.join(IMPLS, "pyserver.py" if role == "server" else
                        "pyclient.py")
    argv = [sys.executable, prog] + (["--fault", fault] if fault else [])
    if role == "server":
        argv += ["{rate}", "{port}"]
    return argv


class FixtureTest(unittest.TestCase):
    """Each one-fault implementation fails the cases that name its fault,
    with a message that says what it did, and no case it should pass."""

    def row(self, role, fault):
        import fnmatch
        must, phrase, may = FIXTURES[(role, fault)]
        status, out, err, lines = check(
            [role, "-j", "4", "--skip", "silence", "--"] +
            fixture_command(role, fault))
        self.assertTrue(lines, out + err)
        failed = {n for n, r in lines.items() if r["verdict"] == "fail"}
        self.assertEqual(status, 1 if failed else 0, out + err)
        self.assertTrue(must <= failed, "expected to fail: %s\n%s" % (
            sorted(must - failed), out))
        unexplained = {n for n in failed - must if not any(
            fnmatch.fnmatchcase(n, p) for p in may)}
        self.assertEqual(unexplained, set(), out)
        if must:
            first = lines[sorted(must)[0]]
            self.assertIn(phrase, first["message"])
            self.assertTrue(first["replay"].startswith(CHECK) or
                            "vornex-check" in first["replay"])


def add_fixture_tests():
    for (role, fault) in FIXTURES:
        name = "test_%s_%s" % (role, (fault or "correct").replace("-", "_"))
        setattr(FixtureTest, name,
                lambda self, r=role, f=fault: self.row(r, f))


add_fixture_tests()


class MatrixTest(unittest.TestCase):
    def test_EachServerMeetsEachClientAndAFaultyOneFailsItsCells(self):
        server = os.path.join(IMPLS, "pyserver.py")
        client = os.path.join(IMPLS, "pyclient.py")
        with TempDir() as tmp:
            page = os.path.join(tmp, "matrix.html")
            status, out, err, _ = check(
                ["matrix", "--case", "transfer.loss", "--case", "transfer.rate5",
                 "--server", "py=%s %s" % (sys.executable, server),
                 "--server", "bad=%s %s --fault out-of-order" % (sys.executable,
                                                                 server),
                 "--client", "py=%s %s" % (sys.executable, client),
                 "--html", page])
            self.assertEqual(status, 1, out + err)
            with open(page) as f:
                html = f.read()
        # Three servers by two clients, two cases a cell.
        self.assertIn("8 of 12 cases passed", out)
        for cell in ("reference x reference", "reference x py", "py x reference",
                     "py x py", "bad x reference", "bad x py"):
            self.assertIn(cell, html)
        failing = [line for line in out.splitlines() if line.startswith("FAIL")]
        self.assertEqual(len(failing), 4, out)
        self.assertIn("stored file", out)


class UsageTest(unittest.TestCase):
    def test_BadUsageExits2(self):
        for args in (["bogus"], ["server"], ["server", "--", ],
                     ["client", "--case", "no.such.case", "--", "true"],
                     ["list", "bogus"], ["server", "-j", "0x", "--", "x"],
                     ["matrix", "--server", "noequals"]):
            p = subprocess.run([sys.executable, CHECK, "--bin", BIN] + args,
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 2, (args, p.stdout, p.stderr))
            self.assertIn("vornex-check", p.stderr)

    def test_AServerThatNeverStartsFailsEachCase(self):
        status, out, err, lines = check(
            ["server", "--case", "handshake.*", "--", "/bin/true"])
        self.assertEqual(status, 1, out + err)
        self.assertTrue(lines)
        for r in lines.values():
            self.assertEqual(r["verdict"], "fail")
            self.assertIn("Server using Port #", r["message"])

    def test_DocsListEveryCase(self):
        with open(os.path.join(SOURCE, "docs", "check.md")) as f:
            doc = f.read()
        p = subprocess.run([sys.executable, CHECK, "list"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0)
        for c in checkcases.CASES:
            row = "| `%s` | %s |" % (c.name, c.requires)
            self.assertTrue(row in doc, "docs/check.md lacks " + row)
            self.assertIn(c.name, p.stdout)


DAEMON = r"""
import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print("Server using Port #: %d" % s.getsockname()[1], flush=True)
if os.fork() == 0:
    os.setsid()  # out of the session the runner ends
    if os.fork() == 0:
        with open(sys.argv[1], "w") as f:
            f.write(str(os.getpid()))
        time.sleep(120)
    os._exit(0)
time.sleep(120)
"""


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class CleanupTest(unittest.TestCase):
    def test_AProcessThatLeftTheSessionEndsWithItsCase(self):
        with TempDir() as tmp:
            prog = os.path.join(tmp, "daemon.py")
            with open(prog, "w") as f:
                f.write(DAEMON)
            pidfile = os.path.join(tmp, "daemon.pid")
            status, out, err, lines = check(
                ["server", "--case", "handshake.new_port", "--",
                 sys.executable, prog, pidfile])
            self.assertEqual(status, 1, out + err)
            with open(pidfile) as f:
                pid = int(f.read())
            self.assertGreater(pid, 1)
            ended = False
            for _ in range(50):  # its end is asked for before the run ends
                if not running(pid):
                    ended = True
                    break
                time.sleep(0.1)
            if not ended:
                os.kill(pid, 9)
            self.assertTrue(ended, "the daemon outlived its case")


class PathLogTest(unittest.TestCase):
    def test_ADatagramArrivingWithABadChecksumIsMarked(self):
        with TempDir() as tmp:
            target = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            target.bind(("127.0.0.1", 0))
            events = os.path.join(tmp, "e.jsonl")
            proxy = subprocess.Popen(
                [os.path.join(BIN, "proxy", "vornex-proxy"), "-q", "--no-tcp",
                 "--events", events, "0", "127.0.0.1",
                 str(target.getsockname()[1])], stdout=subprocess.PIPE,
                text=True)
            try:
                line = proxy.stdout.readline()
                port = int(line.rsplit(":", 1)[1])
                good = build_pdu(3, 3, b"payload")
                bad = bytearray(good)
                bad[9] ^= 0x40
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                for d in (good, bytes(bad)):
                    s.sendto(d, ("127.0.0.1", port))
                    target.settimeout(5)
                    target.recvfrom(2048)
                s.close()
            finally:
                proxy.terminate()
                proxy.wait(10)
                proxy.stdout.close()
                target.close()
            with open(events) as f:
                lines = [json.loads(x) for x in f][1:]
            self.assertEqual([d.get("sum") for d in lines], [None, "bad"])


if __name__ == "__main__":
    unittest.main()
