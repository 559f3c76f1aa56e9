#!/usr/bin/env python3
"""Tests of the wan group's counting (bench/wan.py): resends and spurious
resends from small event logs written here, the medians of stopped runs,
and one short transfer through the real proxy.

Run by CTest with VORNEX_BIN_DIR (the build folder) set.
"""

import json
import os
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench  # noqa: E402
import wan  # noqa: E402

BIN = os.path.abspath(os.environ.get("VORNEX_BIN_DIR", os.path.join(HERE, "..", "build")))


def write_log(path, first, events):
    with open(path, "w") as f:
        f.write(json.dumps(first) + "\n")
        for ev in events:
            f.write(json.dumps(ev) + "\n")


def data(t, seq, name="DATA", fate="delayed", delay=5000, **kw):
    ev = {"t": t, "dir": "c2s", "seq": seq, "name": name, "len": 1407, "fate": fate,
          "delay_us": delay}
    ev.update(kw)
    return ev


def rr(t, n, fate="delayed"):
    return {"t": t, "dir": "s2c", "seq": 0, "name": "RR", "len": 11, "n": n, "fate": fate,
            "delay_us": 5000}


class ProxyCountTest(unittest.TestCase):
    # (what it shows, events, resends, spurious, queue drops)
    CASES = [
        ("a resend of a PDU the proxy dropped is needed",
         [data(0, 0, fate="dropped", drop="loss"), data(100, 1), rr(6000, 0),
          data(20000, 0, name="RESENT")], 1, 0, 0),
        ("a resend of a PDU the proxy passed on is spurious",
         [data(0, 0), data(100, 1), data(20000, 0, name="RESENT")], 1, 1, 0),
        ("a resend that reaches the server after it acknowledged past the PDU is spurious,"
         " even when no earlier copy went through the proxy",
         [data(0, 0, fate="corrupted"), rr(3000, 1), data(1000, 0, name="TIMEOUT_RESENT")],
         1, 1, 0),
        ("an RR that left the server after the resend arrived does not make it spurious",
         [data(0, 0, fate="dropped", drop="loss"), data(1000, 0, name="RESENT"),
          rr(7000, 1)], 1, 0, 0),
        ("two copies sent back to back are one resend",
         [data(0, 0, fate="dropped", drop="loss"), data(1000, 0, name="RESENT"),
          data(1010, 0, name="RESENT")], 1, 0, 0),
        ("a probe (header only) is no resend",
         [data(0, 0), {"t": 10, "dir": "c2s", "seq": 4294967295, "name": "RESENT", "len": 7,
                       "fate": "delayed", "delay_us": 5000}], 0, 0, 0),
        ("queue drops are counted apart from loss; control records are skipped",
         [data(0, 0, fate="dropped", drop="queue"), data(1, 1, fate="dropped", drop="loss"),
          {"t": 2, "control": "set loss 0", "from": "socket"}, data(3, 2)], 0, 0, 1),
    ]

    def test_cases(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "proxy.events")
            for what, events, resends, spurious, queue in self.CASES:
                with self.subTest(what):
                    write_log(path, {"vornex_events": 1, "program": "proxy"}, events)
                    got = wan.count_proxy(path)
                    self.assertEqual(got["resent"], resends)
                    self.assertEqual(got["spurious"], spurious)
                    self.assertEqual(got["queue_drops"], queue)
                    self.assertEqual(got["taken"], sum(1 for e in events if "dir" in e))

    def test_client_resends_count_every_data_copy_but_no_probe(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "client.events")
            write_log(path, {"vornex_events": 1, "program": "client", "pdus": 10}, [
                {"t": 1, "dir": "c2s", "seq": 3, "name": "RESENT", "len": 1407, "fate": "sent"},
                {"t": 2, "dir": "c2s", "seq": 3, "name": "RESENT", "len": 1407, "fate": "sent",
                 "copy": 2},
                {"t": 3, "dir": "c2s", "seq": 2, "name": "RESENT", "len": 7, "fate": "sent"},
                {"t": 4, "dir": "s2c", "seq": 3, "name": "SREJ", "len": 11, "fate": "received"},
                {"t": 5, "dir": "c2s", "seq": 4, "name": "TIMEOUT_RESENT", "len": 1407,
                 "fate": "sent"}])
            self.assertEqual(wan.count_client_resends(path), (10, 3))


class SummaryTest(unittest.TestCase):
    def test_a_stopped_run_counts_what_arrived_and_medians_take_the_middle(self):
        mib = wan.MIB
        runs = [{"seconds": 2, "bytes": 8 * mib, "ok": True, "spurious": 0.0},
                {"seconds": 30, "bytes": 3 * mib, "ok": False, "timed_out": True,
                 "note": "stopped at 30 s", "spurious": 0.5},
                {"seconds": 4, "bytes": 8 * mib, "ok": True, "spurious": 0.1}]
        s = wan.summarise(runs)
        self.assertAlmostEqual(s["mibs"], 2.0)
        self.assertAlmostEqual(s["spurious"], 0.1)
        self.assertEqual(s["intact"], "2/3")
        self.assertEqual(s["note"], "stopped at 30 s")

    def test_a_stopped_or_failed_copy_counts_only_its_intact_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            copy = os.path.join(tmp, "copy")
            data = bytes(range(256)) * 12289  # a little over 3 MiB
            with open(src, "wb") as f:
                f.write(data)
            bad = bytearray(data)
            bad[2000000] ^= 0xFF
            for what, got, want in (("whole", data, len(data)), ("cut short", data[:1234567], 1234567),
                                    ("a byte differs", bytes(bad), 2000000), ("empty", b"", 0)):
                with self.subTest(what):
                    with open(copy, "wb") as f:
                        f.write(got)
                    self.assertEqual(wan._intact_prefix(src, copy), want)
            self.assertEqual(wan._intact_prefix(src, os.path.join(tmp, "missing")), 0)

    def test_files_last_the_asked_seconds_within_bounds(self):
        args = types.SimpleNamespace(wan_seconds=3)
        for rate, cap, want in ((10, 96, 30), (100, 96, 96), (0.01, 96, 1)):
            with self.subTest(rate=rate):
                size = wan.size_for(rate, args, cap)
                self.assertEqual(size % wan.BUF, 0)
                self.assertLessEqual(abs(size - want * wan.MIB), wan.BUF)


@unittest.skipUnless(os.access(os.path.join(BIN, "proxy", "vornex-proxy"), os.X_OK),
                     "vornex-proxy is not built")
class ThroughProxyTest(unittest.TestCase):
    def test_a_lossless_transfer_has_no_spurious_resend_and_counts_its_queue(self):
        args = types.SimpleNamespace(build=BIN, keep=False)
        b = bench.Bench(args)
        try:
            src = b.make_file("src.bin", 1 << 20)
            clean = wan.run_ours(bench, b, src, 64, ["--delay", "5", "--limit", "20000"], 30,
                                 None)
            self.assertTrue(clean["ok"], clean)
            self.assertEqual(clean["bytes"], 1 << 20)
            self.assertEqual(clean["spurious"], 0)
            self.assertEqual(clean["queue_share"], 0)
            # A queue of 4 datagrams at 10 Mbit/s cannot hold a window of 64.
            full = wan.run_ours(bench, b, src, 64, ["--rate", "10mbit", "--limit", "4"], 30, None)
            self.assertGreater(full["queue_share"], 0, full)
        finally:
            b.close()


if __name__ == "__main__":
    unittest.main()
