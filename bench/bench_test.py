#!/usr/bin/env python3
"""Tests of what bench.py runs and says it leaves out: the default groups
leave out the long one and name it, a missing program or peer gives a
"skipped:" line that says which and what brings it, and `make bench` builds
every program the rows run.

Run by CTest with VORNEX_BIN_DIR (the build folder) set.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
BENCH = os.path.join(HERE, "bench.py")
sys.path.insert(0, HERE)

import bench  # noqa: E402

BIN = os.path.abspath(os.environ.get("VORNEX_BIN_DIR", os.path.join(SOURCE, "build")))

# The peers a run may look for on PATH.
PEERS = ("socat", "atftp", "tftp", "openssl", "atftpd", "gtlsserver", "gtlsclient")


def fake_program(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(path, 0o755)


class Fakes:
    """A build folder with every program of bench.BUILD_PROGRAMS but those
    left out, a PATH folder with every peer but those left out, and an empty
    .peers folder; removed at the end."""

    def __init__(self, without=()):
        self.dir = tempfile.mkdtemp(prefix="bench-test-")
        self.build = os.path.join(self.dir, "build")
        self.bin = os.path.join(self.dir, "bin")
        self.peers = os.path.join(self.dir, "peers")
        os.makedirs(self.peers)
        os.makedirs(self.bin)
        for name, rel, _ in bench.BUILD_PROGRAMS:
            if name not in without:
                fake_program(os.path.join(self.build, rel))
        for name in PEERS:
            if name not in without:
                fake_program(os.path.join(self.bin, name))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run(self, *args, timeout=60):
        """bench.py with args against these fakes: (status, standard output)."""
        done = subprocess.run([sys.executable, BENCH, "--build", self.build, "--peers",
                               self.peers, *args], env=dict(os.environ, PATH=self.bin),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=timeout)
        return done.returncode, done.stdout


def lines_starting(text, prefix):
    return [line for line in text.splitlines() if line.startswith(prefix)]


def groups_of(text):
    found = lines_starting(text, "groups: ")
    return found[0][len("groups: "):].split(",") if found else None


def sbin_tftpd():
    """True when a TFTP server sits in /usr/sbin, which bench.py finds
    without PATH."""
    return any(os.path.exists(p) for p in ("/usr/sbin/atftpd", "/usr/sbin/in.tftpd"))


class Selection(unittest.TestCase):
    def test_default_leaves_out_the_long_groups_and_names_them(self):
        with Fakes() as f:
            code, out = f.run("--dry-run")
        self.assertEqual(0, code, out)
        groups = groups_of(out)
        self.assertIsNotNone(groups, out)
        self.assertNotIn("wan", groups)
        for g in ("rate", "window", "trace", "conc", "peers", "loss", "proxy", "link"):
            self.assertIn(g, groups, out)
        self.assertEqual(["not run: group wan (30 to 60 min; make bench-wan, or"
                          ' BENCH_ARGS="--groups wan")'], lines_starting(out, "not run: "))

    def test_named_groups_run_and_all_means_every_group(self):
        for args, want in ((("--groups", "wan"), ["wan"]),
                           (("--groups", "all"), list(bench.ALL_GROUPS)),
                           (("--quick",), ["rate", "window", "trace", "peers"])):
            with self.subTest(args=args), Fakes() as f:
                code, out = f.run("--dry-run", *args)
                self.assertEqual(0, code, out)
                self.assertEqual(want, groups_of(out), out)
                self.assertEqual("wan" not in want, bool(lines_starting(out, "not run: ")), out)

    def test_list_marks_the_long_group(self):
        with Fakes() as f:
            code, out = f.run("--list")
        self.assertEqual(0, code, out)
        listed = {line.split()[0]: line for line in out.splitlines() if line.strip()}
        self.assertEqual(set(bench.ALL_GROUPS), set(listed), out)
        self.assertIn("named only", listed["wan"])
        self.assertNotIn("named only", listed["loss"])


class Skips(unittest.TestCase):
    def test_a_missing_program_gives_a_line_saying_which_and_why(self):
        build = "{build}"
        cases = (
            # (left out, groups, the skip lines wanted)
            ((), "all", []),
            (("vornex-run",), "loss", [
                f"skipped: group loss: {build}/preload/vornex-run is not built"
                " (make bench builds it)"]),
            (("libvornex-preload.so",), "loss,peers", [
                f"skipped: group loss: {build}/preload/libvornex-preload.so is not built"
                " (make bench builds it)"]),
            (("vornex-proxy",), "proxy,wan", [
                f"skipped: group proxy: {build}/proxy/vornex-proxy is not built"
                " (make bench builds it)",
                f"skipped: group wan: {build}/proxy/vornex-proxy is not built"
                " (make bench builds it)"]),
            (("vornex-link",), "link", [
                f"skipped: group link: {build}/link/vornex-link is not built"
                " (make bench builds it)"]),
            (("socat",), "peers,proxy", [
                "skipped: TCP copy row (group peers): socat not found (bash tools/setup.sh)",
                "skipped: ceiling-through-socat row (group proxy): socat not found"
                " (bash tools/setup.sh)"]),
            (("atftp",), "peers,wan", [
                "skipped: atftp rows (groups peers, wan): atftp not found"
                " (bash tools/setup.sh --bench)"]),
            (("tftp",), "loss", [
                "skipped: tftp-hpa rows (group loss): tftp of tftp-hpa not found"
                " (bash tools/setup.sh --bench)"]),
            (("gtlsclient", "openssl"), "wan", [
                "skipped: QUIC rows (group wan): ngtcp2's gtlsclient not found"
                " (bash tools/setup.sh --bench unpacks it into .peers/); openssl not found"
                " (bash tools/setup.sh --bench)"]),
        )
        if not sbin_tftpd():
            cases += ((("atftpd",), "peers", [
                "skipped: atftp rows (group peers): atftpd not found"
                " (bash tools/setup.sh --bench unpacks it into .peers/)",
                "skipped: tftp-hpa rows (group peers): atftpd not found"
                " (bash tools/setup.sh --bench unpacks it into .peers/)"]),)
        # Where vornex-link cannot make its namespaces, the link group says so.
        link_line = bench.namespaces_unusable()
        for without, groups, want in cases:
            with self.subTest(without=without), Fakes(without) as f:
                code, out = f.run("--dry-run", "--groups", groups)
                self.assertEqual(0, code, out)
                got = lines_starting(out, "skipped: ")
                if link_line and "link" in groups_of(out) and "vornex-link" not in without:
                    self.assertIn(f"skipped: group link: {link_line}", got)
                    got.remove(f"skipped: group link: {link_line}")
                self.assertEqual([w.format(build=f.build) for w in want], got, out)

    def test_a_run_says_what_it_left_out_at_the_start_and_at_the_end(self):
        # The real server, client and ceiling, no vornex-run: the group
        # loss runs nothing and says so, first and last.
        for rel in ("server", "client/client", "bench/ceiling"):
            if not os.access(os.path.join(BIN, rel), os.X_OK):
                self.skipTest(f"{rel} is not built in {BIN}")
        with Fakes(without=[n for n, _, _ in bench.BUILD_PROGRAMS]) as f:
            for rel in ("server", "client/client", "bench/ceiling"):
                os.makedirs(os.path.dirname(os.path.join(f.build, rel)), exist_ok=True)
                os.symlink(os.path.join(BIN, rel), os.path.join(f.build, rel))
            code, out = f.run("--groups", "loss", "--size-mib", "1", "--runs", "1",
                              timeout=120)
            want = (f"skipped: group loss: {f.build}/preload/vornex-run is not built"
                    f" (make bench builds it); {f.build}/preload/libvornex-preload.so"
                    " is not built (make bench builds it)")
        self.assertEqual(0, code, out)
        lines = out.splitlines()
        self.assertEqual(2, lines.count(want), out)
        self.assertIn("left out of this run:", lines)
        self.assertEqual(want, lines[lines.index("left out of this run:") + 1], out)
        self.assertNotIn("Under injected faults", out)


class Makefile(unittest.TestCase):
    def dry(self, target, *extra):
        make = shutil.which("make")
        if make is None:
            self.skipTest("make is not installed")
        with tempfile.TemporaryDirectory() as tmp:
            done = subprocess.run([make, "-C", SOURCE, "--no-print-directory", "-n", target,
                                   "BENCH_BUILD=" + os.path.join(tmp, "b"), *extra],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=60)
        self.assertEqual(0, done.returncode, done.stdout)
        return done.stdout

    def test_bench_builds_every_program_the_rows_run(self):
        for target in ("bench", "bench-wan"):
            with self.subTest(target=target):
                out = self.dry(target)
                build = lines_starting(out, "cmake --build ")
                self.assertEqual(1, len(build), out)
                self.assertIn(" -DCMAKE_BUILD_TYPE=Release", out)
                targets = build[0].split("--target", 1)[1].split() if "--target" in build[0] else []
                for name, _, cmake_target in bench.BUILD_PROGRAMS:
                    self.assertIn(cmake_target, targets, f"{name}: {build[0]}")

    def test_bench_runs_the_default_groups_and_bench_wan_the_wan_group(self):
        for target, extra, want in (("bench", (), []),
                                    ("bench", ("BENCH_ARGS=--quick",), ["--quick"]),
                                    ("bench-wan", (), ["--groups", "wan"]),
                                    ("bench-wan", ("BENCH_ARGS=--quick",),
                                     ["--groups", "wan", "--quick"])):
            with self.subTest(target=target, extra=extra):
                runs = lines_starting(self.dry(target, *extra), "python3 bench/bench.py ")
                self.assertEqual(1, len(runs), runs)
                words = runs[0].split()
                self.assertEqual(want, words[4:], runs[0])


if __name__ == "__main__":
    unittest.main()
