#!/usr/bin/env python3
"""Tests of vornex-check's reports (checkreport.py): the table, the JSON
lines, the autograder's results.json checked by a validator of its format,
and the HTML page opened in headless chromium, its failing case's ladder
drawn by vornex-plot from the event log of a real transfer through
vornex-proxy (one RR dropped) over loopback.

Run by CTest with VORNEX_BIN_DIR (the build folder) and VORNEX_SOURCE_DIR
set; the page test skips without chromium or the built programs.
"""

import copy
import html.parser
import io
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import checkreport  # noqa: E402

BIN = os.path.abspath(os.environ.get("VORNEX_BIN_DIR", os.path.join(HERE, "..", "build")))
SRC = os.path.abspath(os.environ.get("VORNEX_SOURCE_DIR", os.path.join(HERE, "..")))
PLOT = os.path.join(SRC, "plot", "vornex-plot")
SERVER = os.path.join(BIN, "server")
PROXY = os.path.join(BIN, "proxy", "vornex-proxy")
CLIENT = os.path.join(BIN, "client", "client")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
OVERRIDES = ("VORNEX_AUTOGRADER", "VORNEX_OVERRIDE_PORT", "VORNEX_OVERRIDE_DEBUG",
             "VORNEX_OVERRIDE_SEEDRAND", "VORNEX_OVERRIDE_ERR_RATE",
             "VORNEX_OVERRIDE_ERR_DROP", "VORNEX_OVERRIDE_ERR_FLIP")
DROPPED = 5   # the proxy's message number of the reply it drops


def clean_env():
    return {k: v for k, v in os.environ.items() if k not in OVERRIDES}


class Program:
    """A program started in its own process group that prints its port as
    'NAME using Port #: N'; the group is ended on exit, even when a test fails."""

    def __init__(self, cmd, folder, name, word):
        self.out = open(os.path.join(folder, name + ".out"), "w+")
        self.proc = subprocess.Popen(cmd, cwd=folder, stdout=self.out,
                                     stderr=subprocess.DEVNULL, env=clean_env(),
                                     start_new_session=True)
        self.port = 0
        deadline = time.monotonic() + 5
        while not self.port and time.monotonic() < deadline and self.proc.poll() is None:
            self.out.seek(0)
            m = re.search(word + r" using Port #: (\d+)", self.out.read())
            if m:
                self.port = int(m.group(1))
            else:
                time.sleep(0.01)

    def __enter__(self):
        return self

    def stop(self, sig):
        """Sends `sig` to the group and waits for the program (SIGKILL after 10 s)."""
        pid = self.proc.pid
        if self.proc.poll() is None and pid > 0:
            try:
                os.killpg(pid, sig)
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()

    def __exit__(self, *exc):
        self.stop(signal.SIGKILL)
        pid = self.proc.pid
        if pid > 0:
            try:
                os.killpg(pid, signal.SIGKILL)  # children it left behind
            except ProcessLookupError:
                pass
        self.out.close()


def proxy_log(folder):
    """Sends a small file from the client through vornex-proxy, which drops
    its 5th reply, to the server; returns the proxy's event log."""
    data = bytes((i * 31 + 7) & 0xFF for i in range(20000))
    with open(os.path.join(folder, "in.bin"), "wb") as f:
        f.write(data)
    log = os.path.join(folder, "path.jsonl")
    with Program([SERVER, "0", "0"], folder, "server", "Server") as server:
        if not server.port:
            raise AssertionError("the server did not start")
        with Program([PROXY, "--drop", f"down:{DROPPED}", "--events", log, "0", "127.0.0.1",
                      str(server.port)], folder, "proxy", "Proxy") as proxy:
            if not proxy.port:
                raise AssertionError("the proxy did not start")
            proc = subprocess.run([CLIENT, "-w", "4", "-b", "1000", "in.bin", "127.0.0.1",
                                   str(proxy.port), "out.bin"], cwd=folder, env=clean_env(),
                                  capture_output=True, text=True, timeout=60, check=False)
            if proc.returncode != 0:
                raise AssertionError("client failed: " + proc.stderr)
            proxy.stop(signal.SIGTERM)  # it writes out its log as it ends
    with open(os.path.join(folder, "out.bin"), "rb") as f:
        if f.read() != data:
            raise AssertionError("the copy differs")
    return log


def result(case, verdict="pass", **more):
    out = {
        "role": "server", "implementation": "reference", "case": case,
        "group": case.split(".")[0], "requires": f"what {case} requires",
        "kind": "check", "verdict": verdict, "message": "", "departure": None,
        "replay": f"vornex-check server --case {case} --seed 7 -- build/server",
        "seconds": 0.25, "seed": 7, "faults": [], "measures": None, "events": None,
    }
    out.update(more)
    return out


FAILURE_MESSAGE = "required SREJ 4 once PDU 4 was lost; the server sent RR 4 again"
DEPARTURE = {"msg": DROPPED, "dir": "s2c", "flag": 5, "name": "RR", "seq": 4, "n": 4}
DEPARTURE_TEXT = f"first departure: s2c msg {DROPPED} RR n=4 (seq 4)"


def sample(events=None):
    """Two passes, a failure with its departure (and `events`), a measure."""
    return [
        result("name.handshake", seconds=0.31),
        result("data.rr_in_order", seconds=1.5),
        result("data.srej_lowest", "fail", message=FAILURE_MESSAGE, departure=DEPARTURE,
               events=events, seconds=2.25, faults=["--drop", f"down:{DROPPED}"],
               replay="vornex-check server --case data.srej_lowest --seed 7 -- 'build/my server'"),
        result("perf.goodput", "measured", kind="measure", seconds=3.0, message="",
               measures={"goodput_Bps": 12582912.0, "reference_Bps": 13631488.0,
                         "ratio": 0.923, "resends_per_loss": 1.0}),
    ]


# ---- The autograder's format ----

VISIBILITIES = ("visible", "hidden", "after_due_date", "after_published")


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and \
        math.isfinite(value)


def gradescope_problems(doc):
    """What is wrong with a results.json document, as a list of lines (empty
    when it holds to the format)."""
    problems = []
    if not isinstance(doc, dict):
        return ["not an object"]
    tests = doc.get("tests")
    if not isinstance(tests, list) or not tests:
        return ["no list of tests"]
    for key in ("score", "execution_time"):
        if not is_number(doc.get(key)) or doc[key] < 0:
            problems.append(f"{key} is not a number from 0")
    if doc.get("stdout_visibility") not in VISIBILITIES:
        problems.append("stdout_visibility")
    names = set()
    for i, t in enumerate(tests):
        if not isinstance(t, dict):
            problems.append(f"test {i}: not an object")
            continue
        for key, ok in (("name", lambda v: isinstance(v, str) and v),
                        ("score", is_number), ("max_score", is_number),
                        ("output", lambda v: isinstance(v, str)),
                        ("visibility", lambda v: v in VISIBILITIES)):
            if key not in t or not ok(t[key]):
                problems.append(f"test {i}: {key}")
        if is_number(t.get("score")) and is_number(t.get("max_score")) and \
                not 0 <= t["score"] <= t["max_score"]:
            problems.append(f"test {i}: score above max_score")
        if t.get("name") in names:
            problems.append(f"test {i}: name given twice")
        names.add(t.get("name"))
    if is_number(doc.get("score")) and all(isinstance(t, dict) and is_number(t.get("score"))
                                           for t in tests):
        if abs(doc["score"] - sum(t["score"] for t in tests)) > 1e-9:
            problems.append("score is not the sum of the tests' scores")
    return problems


class GradescopeTest(unittest.TestCase):
    """results.json holds to the autograder's format; the validator refuses
    documents that do not."""

    def write(self, results):
        with tempfile.TemporaryDirectory(prefix="vornex-check-") as d:
            path = os.path.join(d, "results.json")
            checkreport.write_gradescope(results, path)
            with open(path, encoding="utf-8") as f:
                return json.load(f, parse_constant=lambda c: self.fail("non-JSON " + c))

    def test_results_json_validates(self):
        doc = self.write(sample("/no/such/log.jsonl"))
        self.assertEqual([], gradescope_problems(doc))
        self.assertEqual(2, doc["score"])
        self.assertEqual(7.06, doc["execution_time"])
        self.assertEqual("visible", doc["stdout_visibility"])
        tests = {t["name"]: t for t in doc["tests"]}
        self.assertEqual(4, len(tests))
        failed = tests["server: data.srej_lowest"]
        self.assertEqual((0, 1), (failed["score"], failed["max_score"]))
        for want in (FAILURE_MESSAGE, DEPARTURE_TEXT,
                     "replay: vornex-check server --case data.srej_lowest --seed 7 -- "
                     "'build/my server'"):
            self.assertIn(want, failed["output"].splitlines())
        self.assertEqual((1, 1), (tests["server: name.handshake"]["score"],
                                  tests["server: name.handshake"]["max_score"]))
        measure = tests["server: perf.goodput"]
        self.assertEqual((0, 0), (measure["score"], measure["max_score"]))
        self.assertIn("ratio 0.92", measure["output"])
        self.assertIn("goodput 12.00 MiB/s", measure["output"])

    def test_two_implementations_keep_names_apart(self):
        alice = [dict(r, implementation="alice") for r in sample()]
        doc = self.write(sample() + alice)
        self.assertEqual([], gradescope_problems(doc))
        self.assertEqual(8, len(doc["tests"]))
        self.assertIn("server alice: data.srej_lowest", [t["name"] for t in doc["tests"]])
        self.assertEqual(4, doc["score"])

    def test_the_validator_refuses_broken_files(self):
        good = self.write(sample())
        self.assertEqual([], gradescope_problems(good))
        breaks = [
            ("score as text", lambda d: d["tests"][0].update(score="1")),
            ("score a truth value", lambda d: d["tests"][0].update(score=True)),
            ("no max_score", lambda d: d["tests"][1].pop("max_score")),
            ("score above max", lambda d: d["tests"][3].update(score=1)),
            ("output not text", lambda d: d["tests"][2].update(output=["a"])),
            ("visibility", lambda d: d["tests"][0].update(visibility="shown")),
            ("sum", lambda d: d.update(score=3)),
            ("execution_time", lambda d: d.update(execution_time="7")),
            ("stdout_visibility", lambda d: d.pop("stdout_visibility")),
            ("no tests", lambda d: d.update(tests=[])),
            ("a name twice", lambda d: d["tests"][1].update(name=d["tests"][0]["name"])),
        ]
        for name, change in breaks:
            with self.subTest(name):
                doc = copy.deepcopy(good)
                change(doc)
                self.assertNotEqual([], gradescope_problems(doc))


class JsonTest(unittest.TestCase):
    """--json: one strict JSON object per line per case, every key kept."""

    def test_lines_parse_and_carry_every_key(self):
        results = sample("/tmp/x/path.jsonl")
        results.append(result("perf.idle", "measured", kind="measure",
                              measures={"ratio": float("nan"), "goodput_Bps": float("inf")}))
        with tempfile.TemporaryDirectory(prefix="vornex-check-") as d:
            path = os.path.join(d, "cases.jsonl")
            checkreport.write_json(results, path)
            with open(path, encoding="utf-8") as f:
                text = f.read()
        self.assertTrue(text.endswith("\n"))
        lines = text.split("\n")[:-1]
        self.assertEqual(len(results), len(lines))
        for line, want in zip(lines, results):
            with self.subTest(want["case"]):
                got = json.loads(line, parse_constant=lambda c: self.fail("non-JSON " + c))
                self.assertEqual("vornex-check", got.pop("program"))
                self.assertEqual(set(checkreport.RESULT_KEYS), set(got))
                if want["case"] != "perf.idle":
                    self.assertEqual(want, got)
        last = json.loads(lines[-1])
        self.assertEqual({"ratio": None, "goodput_Bps": None}, last["measures"])
        self.assertEqual(DEPARTURE, json.loads(lines[2])["departure"])
        self.assertEqual("/tmp/x/path.jsonl", json.loads(lines[2])["events"])


class TableTest(unittest.TestCase):
    """The table on standard output."""

    def table(self, results):
        out = io.StringIO()
        checkreport.write_table(results, out)
        return out.getvalue()

    def test_a_failure_shows_message_departure_and_replay(self):
        text = self.table(sample())
        text.encode("ascii")  # plain ASCII
        lines = text.splitlines()
        at = next(i for i, line in enumerate(lines) if "data.srej_lowest" in line)
        self.assertTrue(lines[at].startswith("FAIL "))
        below = lines[at + 1:at + 4]
        self.assertEqual([FAILURE_MESSAGE, DEPARTURE_TEXT,
                          "replay: vornex-check server --case data.srej_lowest --seed 7 -- "
                          "'build/my server'"], [line.strip() for line in below])
        for line in below:
            self.assertRegex(line, r"^ {4,}\S")
        self.assertEqual("2 of 3 cases passed, 1 measured", lines[-1])
        cases = [line for line in lines if re.match(r"^\S", line) and line != lines[-1]]
        self.assertEqual(4, len(cases))
        self.assertTrue(cases[0].startswith("PASS "))
        self.assertTrue(cases[3].startswith("0.92x "))
        self.assertIn("ratio 0.92", cases[3])
        # Fixed columns: the case names and the seconds start and end alike.
        self.assertEqual(1, len({re.search(r"\S+\s+(\S)", line).start(1) for line in cases}))
        self.assertEqual(1, len({re.search(r"\d+\.\d\ds", line).end() for line in cases}))
        # A passed case has no lines below it.
        self.assertTrue(re.match(r"^\S", lines[1]))

    def test_odd_text_stays_on_its_line_in_ascii(self):
        r = result("data.x", "fail", message="sent \u00abRR 4\u00bb\nthen EOF", implementation="b\u00f6b")
        text = self.table([r, dict(r, implementation="alice")])
        text.encode("ascii")
        self.assertIn("sent \\xabRR 4\\xbb then EOF", text)
        self.assertIn("server b\\xf6b:", text)
        self.assertIn("server alice:", text)
        self.assertTrue(text.endswith("0 of 2 cases passed\n"))


class Cells(html.parser.HTMLParser):
    """The cells of a page's matrix tables: their classes and data-* attributes."""

    def __init__(self):
        super().__init__()
        self.cells = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "td" and "vc-cell" in (a.get("class") or "").split():
            self.cells.append(a)


def page_cells(markup):
    parser = Cells()
    parser.feed(markup)
    return parser.cells


# Appended to the page: what chromium laid out, into the body's data-seen.
SEEN = """<script>
var box = function (e) { var b = e.getBoundingClientRect(); return [b.width, b.height]; };
var r = {cells: [], ladders: []};
document.querySelectorAll('#matrix td.vc-cell').forEach(function (td) {
  var a = td.querySelector('a');
  r.cells.push({case: td.getAttribute('data-case'), column: td.getAttribute('data-column'),
                text: td.textContent, cls: td.className, box: box(td),
                href: a ? a.getAttribute('href') : null});
});
document.querySelectorAll('.vc-ladder').forEach(function (l) {
  var section = l.closest('.vc-section'), mark = l.querySelector('.ladder .pdu.departure');
  r.ladders.push({case: section.getAttribute('data-case'), id: section.querySelector('h3').id,
    arrows: l.querySelectorAll('.ladder .pdu-arrow').length,
    marked: l.querySelectorAll('.ladder .pdu.departure').length,
    info: mark ? JSON.parse(mark.getAttribute('data-info')) : null,
    label: mark ? mark.querySelector('.departure-label').textContent : null,
    box: mark ? box(mark.querySelector('.pdu-arrow')) : null});
});
r.nopicture = Array.prototype.map.call(document.querySelectorAll('.vc-nopicture'),
  function (p) { return p.closest('.vc-section').getAttribute('data-case'); });
document.body.setAttribute('data-seen', JSON.stringify(r));
</script></body>"""


def chromium_dom(page):
    with tempfile.TemporaryDirectory(prefix="vornex-check-chromium-") as profile:
        cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--hide-scrollbars",
               "--user-data-dir=" + profile, "--window-size=1400,900", "--dump-dom",
               "file://" + page]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120,
                              check=False).stdout


class HtmlTest(unittest.TestCase):
    """The page: the matrix of cases by implementation, and the ladder of each
    failing case with its departure marked, as headless chromium renders it."""

    def setUp(self):
        for program in (SERVER, PROXY, CLIENT):
            if not os.path.exists(program):
                self.skipTest(program + " is not built")

    def test_matrix_and_ladder_in_chromium(self):
        if not CHROMIUM:
            self.skipTest("chromium is not installed")
        with tempfile.TemporaryDirectory(prefix="vornex-check-") as d:
            log = proxy_log(d)
            ours = sample(log)
            # A second implementation: passes where ours failed, fails one
            # case with no log kept and one whose log is no event log.
            junk = os.path.join(d, "junk.jsonl")
            with open(junk, "w", encoding="utf-8") as f:
                f.write("not a log\n")
            alice = [dict(r, implementation="alice") for r in sample()]
            alice[2].update(verdict="pass", message="", departure=None)
            alice[0].update(verdict="fail", message="no answer from a new port", events=None)
            alice[1].update(verdict="fail", message="RR 3 twice", events=junk)
            page = os.path.join(d, "report.html")
            checkreport.write_html(ours + alice, page, plot=PLOT)
            with open(page, encoding="utf-8") as f:
                markup = f.read()
            # Self-contained: nothing fetched.
            self.assertFalse(re.search(r'(src|href)="(?!#)', markup))
            self.assertNotIn("@import", markup)
            with open(page, "w", encoding="utf-8") as f:
                f.write(markup.replace("</body>", SEEN))
            m = re.search(r'data-seen="([^"]*)"', chromium_dom(page))
            self.assertIsNotNone(m, "chromium did not run the page")
            seen = json.loads(html.unescape(m.group(1)))
        cells = {(c["case"], c["column"]): c for c in seen["cells"]}
        want = {
            ("name.handshake", "reference"): "PASS", ("name.handshake", "alice"): "FAIL",
            ("data.rr_in_order", "reference"): "PASS", ("data.rr_in_order", "alice"): "FAIL",
            ("data.srej_lowest", "reference"): "FAIL", ("data.srej_lowest", "alice"): "PASS",
            ("perf.goodput", "reference"): "0.92x", ("perf.goodput", "alice"): "0.92x",
        }
        self.assertEqual({(case, "server " + impl): v for (case, impl), v in want.items()},
                         {k: c["text"] for k, c in cells.items()})
        for c in seen["cells"]:
            with self.subTest(cell=(c["case"], c["column"])):
                self.assertGreater(min(c["box"]), 5)  # drawn
                self.assertIn({"PASS": "vc-pass", "FAIL": "vc-fail"}.get(c["text"],
                                                                         "vc-measured"),
                              c["cls"].split())
        # The cells link to their sections; the failing case's has its ladder.
        failed = cells[("data.srej_lowest", "server reference")]
        self.assertEqual(1, len(seen["ladders"]))
        ladder = seen["ladders"][0]
        self.assertEqual("#" + ladder["id"], failed["href"])
        self.assertEqual("data.srej_lowest", ladder["case"])
        self.assertGreater(ladder["arrows"], 20)
        self.assertEqual(1, ladder["marked"])
        self.assertEqual(("s2c", DROPPED, "RR", "dropped"),
                         (ladder["info"]["dir"], ladder["info"]["msg"], ladder["info"]["name"],
                          ladder["info"]["fate"]))
        self.assertEqual("departs here", ladder["label"])
        self.assertGreater(ladder["box"][0], 50)
        # No log, and a log vornex-plot refuses: said so instead of a picture.
        self.assertEqual(["name.handshake", "data.rr_in_order"], seen["nopicture"])
        self.assertIn("No ladder: the case kept no event log.", markup)
        self.assertIn("No ladder: vornex-plot failed: vornex-plot: " + junk, markup)

    def test_a_matrix_page(self):
        ours = sample()
        bob = [dict(r, implementation="bob") for r in sample()]
        bob[2].update(verdict="pass", message="", departure=None)
        matrix = {"servers": ["reference", "alice"], "clients": ["reference", "bob"],
                  "cells": [{"server": "reference", "client": "reference", "passed": 3,
                             "total": 3, "results": bob},
                            {"server": "reference", "client": "bob", "passed": 2,
                             "total": 3, "results": ours}]}
        with tempfile.TemporaryDirectory(prefix="vornex-check-") as d:
            page = os.path.join(d, "matrix.html")
            checkreport.write_html([], page, matrix=matrix, plot=PLOT)
            with open(page, encoding="utf-8") as f:
                markup = f.read()
        cells = page_cells(markup)
        interop = {(c["data-server"], c["data-client"]): c["class"].split()[-1]
                   for c in cells if "data-server" in c}
        self.assertEqual({("reference", "reference"): "vc-pass",
                          ("reference", "bob"): "vc-fail"}, interop)
        self.assertIn("2/3", markup)
        # alice's row was never run: shown empty.
        self.assertEqual(2, markup.count('<td class="vc-cell vc-none">'))
        cases = {(c["data-case"], c["data-column"]): c["data-verdict"]
                 for c in cells if "data-case" in c}
        self.assertEqual("FAIL", cases[("data.srej_lowest", "reference \u00d7 bob")])
        self.assertEqual("PASS", cases[("data.srej_lowest", "reference \u00d7 reference")])
        self.assertEqual(8, len(cases))
        self.assertIn("No ladder: the case kept no event log.", markup)


if __name__ == "__main__":
    unittest.main()
