#!/usr/bin/env python3
"""Tests of vornex-plot on real transfers: the real server and client over
loopback with exact drop and flip lists, the page opened in headless
chromium (its drawn arrows, crosses and SREJ marks counted in the rendered
DOM, a screenshot checked to be non-blank), the static SVG and PNG, and a
capture of a transfer taken with dumpcap and decoded through tshark.

Run by CTest with VORNEX_BIN_DIR (the build folder) and VORNEX_SOURCE_DIR
set; tests needing chromium, tshark or a network namespace skip without them.
"""

import html
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
import zlib

BIN = os.path.abspath(os.environ.get("VORNEX_BIN_DIR",
                                     os.path.join(os.path.dirname(__file__), "..", "build")))
SRC = os.path.abspath(os.environ.get("VORNEX_SOURCE_DIR",
                                     os.path.join(os.path.dirname(__file__), "..")))
PLOT = os.path.join(SRC, "plot", "vornex-plot")
SERVER = os.path.join(BIN, "server")
CLIENT = os.path.join(BIN, "client", "client")
LUA = os.path.join(SRC, "tools", "wireshark", "vornex.lua")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

TRANSFER_LIMIT_S = 60
OVERRIDES = ("VORNEX_AUTOGRADER", "VORNEX_OVERRIDE_PORT", "VORNEX_OVERRIDE_DEBUG",
             "VORNEX_OVERRIDE_SEEDRAND", "VORNEX_OVERRIDE_ERR_RATE",
             "VORNEX_OVERRIDE_ERR_DROP", "VORNEX_OVERRIDE_ERR_FLIP")

# The scripted transfer: 12 PDUs of 1000 bytes, window 8. The client's MSG#
# 1 is the file-name request and MSG# 2..9 the data PDUs 0..7, sent before
# any reply arrives, so a drop list of MSG#s names data PDUs exactly.
SIZE, BUFFER, WINDOW, PDUS = 12000, 1000, 8, 12


def clean_env(extra):
    env = {k: v for k, v in os.environ.items() if k not in OVERRIDES}
    env.update(extra)
    return env


class Server:
    """The real server at error rate 0 in `folder`; killed on exit."""

    def __init__(self, folder, env=None):
        self.out = open(os.path.join(folder, "server.out"), "w+")
        self.proc = subprocess.Popen([SERVER, "0"], cwd=folder, stdout=self.out,
                                     stderr=subprocess.DEVNULL, env=clean_env(env or {}),
                                     start_new_session=True)
        self.port = 0
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not self.port:
            self.out.seek(0)
            m = re.search(r"Server using Port #: (\d+)", self.out.read())
            if m:
                self.port = int(m.group(1))
            else:
                time.sleep(0.01)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the server and its children
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.out.close()


def run_transfer(folder, client_env=None, server_env=None):
    """Sends a file through the real server; returns the client's event log."""
    data = bytes((i * 7 + i // 251) & 0xFF for i in range(SIZE))
    with open(os.path.join(folder, "in.bin"), "wb") as f:
        f.write(data)
    log = os.path.join(folder, "client.jsonl")
    with Server(folder, server_env) as server:
        if not server.port:
            raise AssertionError("the server did not start")
        proc = subprocess.run(
            [CLIENT, "-w", str(WINDOW), "-b", str(BUFFER), "--events", log,
             os.path.join(folder, "in.bin"), "127.0.0.1", str(server.port), "out.bin"],
            cwd=folder, env=clean_env(client_env or {}), capture_output=True, text=True,
            timeout=TRANSFER_LIMIT_S, check=False)
        if proc.returncode != 0:
            raise AssertionError("client failed: " + proc.stderr)
    with open(os.path.join(folder, "out.bin"), "rb") as f:
        if f.read() != data:
            raise AssertionError("the copy differs")
    return log


def read_log(path):
    with open(path, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f if line.strip()]
    return lines[0], lines[1:]


def plot(*args):
    proc = subprocess.run([sys.executable, PLOT, *args], capture_output=True, text=True,
                          timeout=300, check=False)
    if proc.returncode != 0:
        raise AssertionError("vornex-plot failed: " + proc.stderr)
    return proc.stdout


def chromium(args, timeout=120):
    with tempfile.TemporaryDirectory(prefix="vornex-plot-test-chromium-") as profile:
        cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--hide-scrollbars",
               "--user-data-dir=" + profile, *args]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, check=False)


def dom_at_screen(folder, page, width=1400, height=900):
    """The DOM of `page` after its scripts ran, laid out with a viewport of
    width x height (the window holds the browser's own bars too: a probe
    page finds how much to add)."""
    probe = os.path.join(folder, "probe.html")
    with open(probe, "w", encoding="utf-8") as f:
        f.write("<html><body><script>document.body.setAttribute('data-view', "
                "window.innerWidth + 'x' + window.innerHeight)</script></body></html>")
    seen = re.search(r'data-view="(\d+)x(\d+)"', chromium(
        [f"--window-size={width},{height}", "--dump-dom", "file://" + probe]).stdout)
    if seen is None:
        raise AssertionError("chromium did not run the probe")
    size = f"--window-size={2 * width - int(seen.group(1))},{2 * height - int(seen.group(2))}"
    return chromium([size, "--dump-dom", "file://" + page]).stdout


# Appended to a page: the boxes of every SVG text (outside the scrolling
# ladder), of the elements each selector of PARTS finds, and the viewport,
# into the body's data-boxes.
TEXT_BOXES = """<script>
var PARTS = __PARTS__;
var box = function (e) {
  var b = e.getBoundingClientRect();
  return [b.left, b.top, b.right, b.bottom];
};
var r = {view: [window.innerWidth, window.innerHeight], texts: [], parts: {}};
document.querySelectorAll('svg text').forEach(function (t) {
  if (t.closest('.ladder-panel') || !t.textContent.trim()) return;
  var svg = t.ownerSVGElement;
  r.texts.push({text: t.textContent, box: box(t), svg: box(svg)});
});
for (var name in PARTS) {
  r.parts[name] = [];
  document.querySelectorAll(PARTS[name]).forEach(function (e) { r.parts[name].push(box(e)); });
}
document.body.setAttribute('data-boxes', JSON.stringify(r));
</script></body>"""


def layout_at_screen(folder, page, parts):
    """Lays `page` out at 1400x900; returns the boxes TEXT_BOXES collects,
    `parts` naming CSS selectors."""
    with open(page, encoding="utf-8") as f:
        markup = f.read()
    script = TEXT_BOXES.replace("__PARTS__", json.dumps(parts))
    with open(page, "w", encoding="utf-8") as f:
        f.write(markup.replace("</body>", script))
    m = re.search(r'data-boxes="([^"]*)"', dom_at_screen(folder, page))
    if m is None:
        raise AssertionError("the test's script did not run")
    return json.loads(html_unescape(m.group(1)))


def assert_texts_on_screen(test, boxes):
    """Every text is drawn (has a size), on the 1400x900 screen and inside
    the picture it belongs to (nothing cut off at an edge)."""
    test.assertEqual([1400, 900], boxes["view"])
    test.assertGreater(len(boxes["texts"]), 10)
    for t in boxes["texts"]:
        left, top, right, bottom = t["box"]
        sl, st, sr, sb = t["svg"]
        with test.subTest(text=t["text"]):
            test.assertGreater(right - left, 0)
            test.assertGreaterEqual(left, max(0, sl) - 0.5)
            test.assertGreaterEqual(top, max(0, st) - 0.5)
            test.assertLessEqual(right, min(1400, sr) + 0.5)
            test.assertLessEqual(bottom, min(900, sb) + 0.5)


def overlaps(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def png_pixels(path):
    """Decodes an 8-bit RGB or RGBA PNG; returns (width, height, channels, rows)."""
    with open(path, "rb") as f:
        blob = f.read()
    assert blob[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, width = 8, b"", 0
    while at < len(blob):
        length, kind = struct.unpack(">I4s", blob[at:at + 8])
        body = blob[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and color in (2, 6) and interlace == 0, "unexpected PNG kind"
            channels = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def assert_not_blank(test, path, min_width, min_height):
    width, height, channels, rows = png_pixels(path)
    test.assertGreaterEqual(width, min_width)
    test.assertGreaterEqual(height, min_height)
    colors = set()
    inked = 0
    for y in range(0, height, 2):
        row = rows[y]
        for x in range(0, width, 2):
            px = row[x * channels:x * channels + 3]
            colors.add(px)
            if px != b"\xff\xff\xff":
                inked += 1
    samples = ((height + 1) // 2) * ((width + 1) // 2)
    test.assertGreater(len(colors), 20, "the picture has almost no colours")
    test.assertGreater(inked / samples, 0.01, "the picture is almost all white")
    # The drawing's colours are there: the lost PDU's red cross and the SREJ's magenta.
    test.assertTrue(any(abs(p[0] - 0xd6) < 30 and p[1] < 0x60 and p[2] < 0x60 for p in colors),
                    "no red in the picture")
    test.assertTrue(any(abs(p[0] - 0xc2) < 30 and p[1] < 0x50 and abs(p[2] - 0x5b) < 40
                        for p in colors), "no SREJ colour in the picture")


def html_unescape(text):
    return (text.replace("&quot;", '"').replace("&lt;", "<").replace("&gt;", ">")
            .replace("&#x27;", "'").replace("&amp;", "&"))


def count_class(markup, cls):
    """Elements whose class list holds `cls`."""
    return len(re.findall(r'class="(?:[^"]*\s)?' + re.escape(cls) + r'(?:\s[^"]*)?"', markup))


def infos(markup, cls):
    """The data-info fields of the ladder's groups with class `cls`."""
    out = []
    for m in re.finditer(r'<g class="pdu ([^"]*)" data-i="\d+" data-info="([^"]*)"', markup):
        if cls in m.group(1).split():
            out.append(json.loads(m.group(2).replace("&quot;", '"').replace("&amp;", "&")
                                  .replace("&lt;", "<").replace("&gt;", ">")
                                  .replace("&#x27;", "'")))
    return out


class PageTest(unittest.TestCase):
    """The page of a scripted transfer, as headless chromium renders it."""

    CASES = [
        # name, client drop list, client flip list, the data PDUs they hit
        ("two drops", "3,5", "", {1, 3}),
        ("one drop, one flip", "6", "4", {4, 2}),
    ]

    def setUp(self):
        if not CHROMIUM:
            self.skipTest("chromium is not installed (tools/setup.sh installs it)")

    def test_page_counts_match_the_drop_list(self):
        for name, drops, flips, hit in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
                env = {}
                if drops:
                    env["VORNEX_OVERRIDE_ERR_DROP"] = drops
                if flips:
                    env["VORNEX_OVERRIDE_ERR_FLIP"] = flips
                log = run_transfer(d, env)
                head, events = read_log(log)
                page = os.path.join(d, "page.html")
                plot(log, "-o", page, "--span", "all")
                proc = chromium(["--dump-dom", "file://" + page])
                dom = proc.stdout
                self.assertIn("</html>", dom, proc.stderr[-2000:])
                # The page's script ran and counted what was drawn.
                m = re.search(r'data-ready="([^"]*)"', dom)
                self.assertIsNotNone(m, "the page's script did not run")
                ready = json.loads(m.group(1).replace("&quot;", '"'))
                arrows = count_class(dom, "pdu-arrow")
                crosses = count_class(dom, "loss-cross")
                srejs = count_class(dom, "srej-mark")
                garbles = count_class(dom, "garble-mark")
                self.assertEqual({"arrows": arrows, "crosses": crosses, "srejs": srejs}, ready)
                # One arrow per datagram of the log; a cross per dropped MSG#;
                # a mark per SREJ the client received, the first for the first loss.
                self.assertEqual(len(events), arrows)
                self.assertEqual(len([x for x in drops.split(",") if x]), crosses)
                self.assertEqual(len([x for x in flips.split(",") if x]), garbles)
                lost = infos(dom, "lost")
                self.assertEqual(sorted(int(x) for x in drops.split(",") if x),
                                 sorted(i["msg"] for i in lost))
                self.assertTrue(all(i["name"] == "DATA" for i in lost))
                srej_events = [e for e in events if e["name"] == "SREJ"]
                self.assertEqual(len(srej_events), srejs)
                self.assertGreaterEqual(srejs, 1)
                srej_drawn = infos(dom, "srej")
                self.assertEqual(min(hit), srej_drawn[0]["n"])
                # Every PDU hit was resent, and the resends are drawn as such.
                resent = {i["seq"] for i in infos(dom, "resend") + infos(dom, "resend-rr") +
                          infos(dom, "timeout")}
                self.assertLessEqual(hit, resent)
                # The ring drained after the first resend reached the server.
                self.assertGreaterEqual(count_class(dom, "drain"), 1)

    def test_hover_and_zoom(self):
        # The page with a script of the test's appended: it hovers the first
        # SREJ and turns the wheel over the ladder, and notes what happened.
        probe = """<script>
var g = document.querySelector('.ladder .pdu.srej');
g.dispatchEvent(new MouseEvent('mousemove', {clientX: 20, clientY: 20, bubbles: true}));
var tip = document.getElementById('tip');
document.body.setAttribute('data-tip', tip.style.display + '|' + tip.textContent);
var svg = document.querySelector('svg.zoomable');
var before = svg.getAttribute('viewBox');
svg.dispatchEvent(new WheelEvent('wheel', {deltaY: -100, clientX: 60, clientY: 60,
                                           bubbles: true, cancelable: true}));
document.body.setAttribute('data-zoom', before + '|' + svg.getAttribute('viewBox'));
</script></body>"""
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            log = run_transfer(d, {"VORNEX_OVERRIDE_ERR_DROP": "4"})
            page = os.path.join(d, "page.html")
            plot(log, "-o", page)
            with open(page, encoding="utf-8") as f:
                markup = f.read()
            with open(page, "w", encoding="utf-8") as f:
                f.write(markup.replace("</body>", probe))
            dom = chromium(["--dump-dom", "file://" + page]).stdout
            tip = re.search(r'data-tip="([^"]*)"', dom)
            self.assertIsNotNone(tip, "the test's script did not run")
            shown, text = html_unescape(tip.group(1)).split("|", 1)
            self.assertEqual("block", shown)
            # The SREJ's fields: its name, the number it asks for, its fate.
            self.assertIn("nameSREJ", text.replace(" ", ""))
            self.assertIn("n2", text.replace(" ", ""))
            self.assertIn("fatereceived", text.replace(" ", ""))
            zoom = re.search(r'data-zoom="([^"]*)"', dom)
            before, after = zoom.group(1).split("|")
            wb = [float(v) for v in before.split()]
            wa = [float(v) for v in after.split()]
            self.assertLess(wa[2], wb[2])  # zoomed in: a narrower view
            self.assertLess(wa[3], wb[3])

    def test_markup_in_an_input_never_runs(self):
        # Each case puts markup that would mark the page if it ran; a value
        # with no place in its field is refused, text is drawn as text.
        attack = "<img src=x onerror=\"document.body.setAttribute('data-pwned','1')\">"
        proxy_head = {"vornex_events": 1, "program": "proxy"}
        ev = {"t": 100, "dir": "c2s", "msg": 1, "seq": 0, "flag": 3, "name": "DATA",
              "len": 1007, "fate": "sent"}
        cases = [
            # name, file name, header, datagram changes, --title, drawn
            ("direction", "proxy.jsonl", proxy_head, {"dir": 'c2s">' + attack}, None, False),
            ("flag name", "proxy.jsonl", proxy_head, {"name": attack}, None, False),
            ("reason", "proxy.jsonl", proxy_head, {"why": attack}, None, False),
            ("program", "proxy.jsonl", {"vornex_events": 1, "program": attack}, {}, None,
             False),
            ("file name", attack + ".jsonl", proxy_head, {}, None, True),
            ("title", "proxy.jsonl", proxy_head, {}, attack, True),
        ]
        for name, filename, head, change, title, drawn in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
                log = os.path.join(d, filename)
                write_log(log, head, [dict(ev, **change), dict(ev, t=200, seq=1)])
                page = os.path.join(d, "page.html")
                args = [sys.executable, PLOT, log, "-o", page]
                if title:
                    args += ["--title", title]
                proc = subprocess.run(args, capture_output=True, text=True, timeout=60,
                                      check=False)
                if os.path.exists(page):
                    dom = chromium(["--dump-dom", "file://" + page]).stdout
                    # The page's own script ran; the injected one did not.
                    self.assertTrue(re.search(r"<body[^>]*\sdata-ready=", dom), "the page's script did not run")
                    self.assertFalse(re.search(r"<[^>]*\sdata-pwned=", dom),
                                     "the injected script ran")
                    self.assertTrue("&lt;img src=x" in dom, "the markup is not shown as text")
                self.assertEqual(0 if drawn else 2, proc.returncode, proc.stderr)
                self.assertEqual(drawn, os.path.exists(page))

    def test_screenshot_is_not_blank(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            log = run_transfer(d, {"VORNEX_OVERRIDE_ERR_DROP": "4"})
            page = os.path.join(d, "page.html")
            plot(log, "-o", page)
            shot = os.path.join(d, "shot.png")
            proc = chromium(["--screenshot=" + shot, "--window-size=1400,900", "file://" + page])
            self.assertTrue(os.path.exists(shot), proc.stderr[-2000:])
            assert_not_blank(self, shot, 1400, 900)


class StaticTest(unittest.TestCase):
    """The SVG and PNG for slides."""

    def test_svg_and_png(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            log = run_transfer(d, {"VORNEX_OVERRIDE_ERR_DROP": "5"})
            svg = os.path.join(d, "t.svg")
            png = os.path.join(d, "t.png")
            args = [log, "--svg", svg, "--summary"]
            if CHROMIUM:
                args += ["--png", png]
            summary = json.loads(plot(*args))
            root = ET.parse(svg).getroot()  # well-formed XML
            self.assertTrue(root.tag.endswith("svg"))
            with open(svg, encoding="utf-8") as f:
                markup = f.read()
            self.assertEqual(1, count_class(markup, "loss-cross"))
            # In the sequence graph too (the legend's swatches aside).
            self.assertEqual(1, markup.count('class="point drop-point"'))
            self.assertGreaterEqual(markup.count('class="point srej-point"'), 1)
            # The client logged its congestion window: drawn over the RR line.
            self.assertEqual(1, markup.count('<polyline class="cwnd-edge"'))
            self.assertEqual(1, summary["lost_c2s"])
            self.assertEqual(PDUS, summary["pdus"])
            self.assertEqual(PDUS, summary["data_first"])
            self.assertGreaterEqual(summary["resends"].get("srej", 0), 1)
            self.assertGreaterEqual(summary["ring_max"], 1)
            if CHROMIUM:
                assert_not_blank(self, png, 800, 400)

    def test_a_failed_png_leaves_no_svg(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            sweep = os.path.join(d, "sweep.jsonl")
            with open(sweep, "w", encoding="utf-8") as f:
                f.write(json.dumps(CurvesInputTest.RUN) + "\n")
            broken = os.path.join(d, "broken-chromium")
            with open(broken, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\necho cannot start >&2\nexit 1\n")
            os.chmod(broken, 0o755)
            log = run_transfer(d)
            for k, inputs in enumerate((["--curves", sweep], [log])):
                with self.subTest(inputs[0]):
                    out = os.path.join(d, f"out{k}")
                    os.mkdir(out)
                    proc = subprocess.run(
                        [sys.executable, PLOT, *inputs, "-o", os.path.join(out, "c.html"),
                         "--png", os.path.join(out, "c.png"), "--chromium", broken],
                        capture_output=True, text=True, timeout=60, check=False)
                    self.assertEqual(1, proc.returncode, proc.stderr)
                    self.assertIn("chromium could not render the PNG", proc.stderr)
                    self.assertEqual(["c.html"], os.listdir(out))

    def test_bad_inputs_are_refused(self):
        head = b'{"vornex_events":1,"program":"client"}\n'
        good = b'{"t":5,"dir":"c2s","seq":0,"flag":3,"len":1007,"fate":"sent"}\n'

        def line(**change):
            ev = {"t": 5, "dir": "c2s", "seq": 0, "flag": 3, "len": 1007, "fate": "sent"}
            ev.update(change)
            return head + good + json.dumps(ev).encode() + b"\n"
        # name, file contents (None: no file), what the one line of error says
        cases = [
            ("no such file", None, "no such file"),
            ("not a log", b"hello\n", "first line is not JSON"),
            ("other version", b'{"vornex_events":99}\n', "version 99"),
            ("bad line", head + b'{"t":1}\n', "needs t, dir, seq and flag"),
            ("no datagrams", head, "no datagrams"),
            ("empty file", b"", "empty"),
            ("binary", bytes(range(256)) * 64, "not an event log"),
            ("time too big", line(t=float("inf")).replace(b"Infinity", b"1e400"), ':3: field "t"'),
            ("NaN", line(t=float("nan")), ':3: field "t": NaN'),
            ("time with a unit", line(t="12ms"), ':3: field "t"'),
            ("number as a list", line(n=[1]), ':3: field "n"'),
            ("not UTF-8", head + good + b'{"t":5,"dir":"c2s","seq":0,"flag":3,"name":"\xff"}\n',
             ":3: not UTF-8"),
            ("markup as direction", line(dir='c2s"><img src=x>'), ':3: field "dir"'),
            ("unknown fate", line(fate="lost"), ':3: field "fate"'),
            ("huge sequence", line(seq=1 << 40), ':3: field "seq"'),
            ("window as text", head.replace(b"}", b',"window":"8"}') + good,
             ':1: field "window"'),
            ("cut line not last", head + good[:30] + b"\n" + good, ":2: not a JSON object"),
            ("only datagram cut", head + good[:30], ":2: the only datagram is cut short"),
            ("endless line", head + b"{" * 70000, ":2: a line longer than"),
        ]
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            for name, blob, message in cases:
                with self.subTest(name):
                    path = os.path.join(d, "in.jsonl")
                    if blob is None:
                        path = os.path.join(d, "missing.jsonl")
                    else:
                        with open(path, "wb") as f:
                            f.write(blob)
                    proc = subprocess.run([sys.executable, PLOT, path, "--summary"],
                                          capture_output=True, text=True, timeout=60,
                                          check=False)
                    # One line naming the file (and the line and field), exit 2.
                    self.assertEqual(2, proc.returncode, proc.stderr)
                    self.assertEqual("", proc.stdout)
                    self.assertEqual(1, len(proc.stderr.splitlines()), proc.stderr)
                    self.assertTrue(proc.stderr.startswith("vornex-plot: "), proc.stderr)
                    self.assertIn(message, proc.stderr)
                    if "no datagrams" not in message:
                        self.assertIn(path, proc.stderr)


class InputTest(unittest.TestCase):
    """Inputs as they come: a log cut short, standard input, a million lines."""

    HEAD = {"vornex_events": 1, "program": "client", "window": 4, "buffer": 1000}

    @staticmethod
    def transfer(pdus):
        """A client's log of `pdus` data PDUs, each answered by an RR; every
        hundredth is lost, named by an SREJ and resent."""
        events = [{"t": 10, "dir": "c2s", "msg": 1, "seq": 0, "flag": 8, "name": "FNAME",
                   "len": 20, "fate": "sent"}]
        t, msg = 100, 1
        for seq in range(pdus):
            t += 3
            msg += 1
            lost = seq % 100 == 7
            events.append({"t": t, "dir": "c2s", "msg": msg, "seq": seq, "flag": 3,
                           "name": "DATA", "len": 1007, "fate": "dropped" if lost else "sent"})
            t += 2
            if lost:
                events.append({"t": t, "dir": "s2c", "seq": seq + 1, "flag": 6, "name": "SREJ",
                               "len": 11, "n": seq, "fate": "received"})
                msg += 1
                events.append({"t": t + 1, "dir": "c2s", "msg": msg, "seq": seq, "flag": 4,
                               "name": "RESENT", "len": 1007, "fate": "sent", "why": "srej"})
            else:
                events.append({"t": t, "dir": "s2c", "seq": seq + 1, "flag": 5, "name": "RR",
                               "len": 11, "n": seq + 1, "fate": "received"})
        return events

    def test_a_cut_last_line_is_left_out(self):
        # A writer that stopped mid-line (a full disk) leaves a half line.
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            log = os.path.join(d, "client.jsonl")
            events = self.transfer(20)
            write_log(log, dict(self.HEAD, pdus=20, bytes=20000), events)
            with open(log, "ab") as f:
                f.write(b'{"t":999,"dir":"c2s","msg":99,"se')
            page = os.path.join(d, "page.html")
            proc = subprocess.run([sys.executable, PLOT, log, "--summary", "-o", page],
                                  capture_output=True, text=True, timeout=60, check=False)
            self.assertEqual(0, proc.returncode, proc.stderr)
            self.assertEqual(1, len(proc.stderr.splitlines()), proc.stderr)
            self.assertIn(f"{log}:{len(events) + 2}: the last line is cut short", proc.stderr)
            summary = json.loads(proc.stdout)
            self.assertEqual(20, summary["data_first"])
            self.assertEqual(len(events), summary["sent_c2s"] + summary["lost_c2s"] +
                             summary["sent_s2c"])
            self.assertTrue(os.path.exists(page))

    def test_standard_input(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            log = os.path.join(d, "client.jsonl")
            write_log(log, dict(self.HEAD, pdus=30, bytes=30000), self.transfer(30))
            with open(log, "rb") as f:
                proc = subprocess.run([sys.executable, PLOT, "-", "--summary"], stdin=f,
                                      capture_output=True, timeout=60, check=False)
            self.assertEqual(0, proc.returncode, proc.stderr)
            self.assertEqual(json.loads(plot(log, "--summary")), json.loads(proc.stdout))

    def test_its_own_export_reads_back(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            log = os.path.join(d, "client.jsonl")
            write_log(log, dict(self.HEAD, pdus=150, bytes=150000), self.transfer(150))
            first, again = os.path.join(d, "first.jsonl"), os.path.join(d, "again.jsonl")
            want = json.loads(plot(log, "--export", first, "--summary"))
            got = json.loads(plot(first, "--export", again, "--summary"))
            self.assertEqual(["vornex-plot"], got.pop("sources"))
            want.pop("sources")
            self.assertEqual(want, got)
            self.assertEqual(read_log(first)[1], read_log(again)[1])

    def test_a_big_log_makes_a_bounded_page(self):
        # 100000 datagrams drawn whole: the ladder stops at its limit and the
        # graph merges points that fall on the same pixels.
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            log = os.path.join(d, "client.jsonl")
            pdus = 49500
            events = self.transfer(pdus)
            write_log(log, dict(self.HEAD, pdus=pdus, bytes=pdus * 1000), events)
            page = os.path.join(d, "page.html")
            svg = os.path.join(d, "page.svg")
            proc = subprocess.run([sys.executable, PLOT, log, "--span", "all", "-o", page,
                                   "--svg", svg, "--summary"],
                                  capture_output=True, text=True, timeout=300, check=False)
            self.assertEqual(0, proc.returncode, proc.stderr)
            self.assertIn(f"the first 3000 of the {len(events)} datagrams", proc.stderr)
            self.assertEqual(pdus, json.loads(proc.stdout)["data_first"])
            for path in (page, svg):
                self.assertLess(os.path.getsize(path), 4_000_000, path)
            with open(page, encoding="utf-8") as f:
                markup = f.read()
            self.assertEqual(3000, count_class(markup, "pdu-arrow"))
            points = count_class(markup, "point")
            self.assertLess(points, 20000)
            # Every loss is still shown: merged points say how many they stand for.
            drops = re.findall(r'class="point drop-point(?: many)?" data-info="([^"]*)"', markup)
            self.assertEqual(pdus // 100, sum(json.loads(html_unescape(i)).get("points", 1)
                                              for i in drops))


def pdu(seq, flag, payload=b""):
    """A datagram of the protocol: sequence number, Internet checksum, flag, payload."""
    body = struct.pack(">IHB", seq, 0, flag) + payload
    padded = body + b"\0" * (len(body) % 2)
    total = sum(struct.unpack(f">{len(padded) // 2}H", padded))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return body[:4] + struct.pack(">H", ~total & 0xFFFF) + body[6:]


def pcap(frames):
    """A pcap file of raw IPv4/UDP frames (time in us, source port, destination
    port, payload), all on 127.0.0.1."""
    out = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)]
    for t, sport, dport, payload in frames:
        udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])) + udp
        out.append(struct.pack("<IIII", t // 1000000, t % 1000000, len(ip), len(ip)) + ip)
    return b"".join(out)


class CutCaptureTest(unittest.TestCase):
    """A capture cut short mid-packet (a writer on a full disk) is drawn up to
    the cut; one cut before any packet is refused in one line."""

    def setUp(self):
        if not shutil.which("tshark"):
            self.skipTest("tshark is not installed")

    def test_a_cut_capture(self):
        client, server, child = 40000, 50000, 50001
        frames = [(1000, client, server, pdu(0, 8, struct.pack(">IH", 8, 100) + b"out.bin\0")),
                  (1100, child, client, pdu(0, 9, b"\0\0\0\0"))]
        for seq in range(6):
            frames.append((1200 + 10 * seq, client, child, pdu(seq, 3, bytes(100))))
            frames.append((1205 + 10 * seq, child, client, pdu(seq + 1, 5,
                                                                struct.pack(">I", seq + 1))))
        whole = pcap(frames)
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            # name, bytes, exit status, data PDUs drawn, what stderr says
            cases = [("whole", whole, 0, 6, None),
                     # the last record is the RR of 55 bytes: cut the data PDU before it
                     ("cut in a data packet", whole[:-(55 + 30)], 0, 5, "cut short in the middle"),
                     ("cut before any packet", whole[:30], 2, None, "cut short before")]
            for name, blob, status, firsts, said in cases:
                with self.subTest(name):
                    path = os.path.join(d, "cap.pcap")
                    with open(path, "wb") as f:
                        f.write(blob)
                    proc = subprocess.run([sys.executable, PLOT, path, "--lua", LUA,
                                           "--summary"], capture_output=True, text=True,
                                          timeout=120, check=False)
                    self.assertEqual(status, proc.returncode, proc.stderr)
                    self.assertEqual(0 if said is None else 1, len(proc.stderr.splitlines()),
                                     proc.stderr)
                    if said:
                        self.assertIn(said, proc.stderr)
                    if firsts is not None:
                        self.assertEqual(firsts, json.loads(proc.stdout)["data_first"])


def write_log(path, head, events):
    with open(path, "w", encoding="utf-8") as f:
        for obj in [head] + events:
            f.write(json.dumps(obj) + "\n")


class MergeTest(unittest.TestCase):
    """A client's log and a proxy's log of one transfer, made by hand: each
    datagram is paired with its twin, and the fates of both sides combine."""

    def test_client_and_proxy_logs(self):
        def ev(t, direction, seq, flag, name, length, fate, **more):
            e = {"t": t, "dir": direction, "seq": seq, "flag": flag, "name": name,
                 "len": length, "fate": fate}
            e.update(more)
            return e
        client = [
            ev(100, "c2s", 0, 8, "FNAME", 20, "sent", msg=1),
            ev(300, "s2c", 0, 9, "FNAME_RESP", 11, "received"),
            ev(400, "c2s", 0, 3, "DATA", 1007, "sent", msg=2),
            ev(410, "c2s", 1, 3, "DATA", 1007, "sent", msg=3),
            ev(420, "c2s", 2, 3, "DATA", 1007, "dropped", msg=4),
            ev(430, "c2s", 3, 3, "DATA", 1007, "sent", msg=5),
            ev(600, "s2c", 1, 5, "RR", 11, "received", n=1),
            ev(700, "s2c", 3, 6, "SREJ", 11, "received", n=2),
            ev(710, "c2s", 2, 4, "RESENT", 1007, "sent", msg=6, why="srej"),
            ev(900, "s2c", 4, 5, "RR", 11, "received", n=4),
        ]
        proxy = [
            ev(150, "c2s", 0, 8, "FNAME", 20, "sent", msg=1),
            ev(280, "s2c", 0, 9, "FNAME_RESP", 11, "sent", msg=1),
            ev(450, "c2s", 0, 3, "DATA", 1007, "delayed", msg=2, delay_us=100),
            ev(460, "c2s", 1, 3, "DATA", 1007, "duplicated", msg=3),
            ev(470, "c2s", 3, 3, "DATA", 1007, "corrupted", msg=4, byte=9),
            ev(590, "s2c", 1, 5, "RR", 11, "sent", msg=2, n=1),
            ev(620, "s2c", 2, 5, "RR", 11, "dropped", msg=3, n=2),
            ev(690, "s2c", 3, 6, "SREJ", 11, "sent", msg=4, n=2),
            ev(750, "c2s", 2, 4, "RESENT", 1007, "sent", msg=5),
            ev(880, "s2c", 4, 5, "RR", 11, "sent", msg=5, n=4),
        ]
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            cl = os.path.join(d, "client.jsonl")
            px = os.path.join(d, "proxy.jsonl")
            write_log(cl, {"vornex_events": 1, "program": "client", "window": 4, "buffer": 1000,
                           "bytes": 4000, "pdus": 4}, client)
            write_log(px, {"vornex_events": 1, "program": "proxy"}, proxy)
            merged = os.path.join(d, "merged.jsonl")
            page = os.path.join(d, "page.html")
            summary = json.loads(plot(cl, px, "--export", merged, "-o", page, "--span", "all",
                                      "--summary"))
            _, got = read_log(merged)
            self.assertEqual(
                [(e["dir"], e["name"], e["seq"], e["fate"], e.get("why"), e.get("delay_us"))
                 for e in got],
                [("c2s", "FNAME", 0, "sent", None, None),
                 ("s2c", "FNAME_RESP", 0, "sent", None, None),
                 ("c2s", "DATA", 0, "delayed", None, 100),
                 ("c2s", "DATA", 1, "duplicated", None, None),
                 ("c2s", "DATA", 2, "dropped", None, None),
                 ("c2s", "DATA", 3, "corrupted", None, None),
                 ("s2c", "RR", 1, "sent", None, None),
                 ("s2c", "RR", 2, "dropped", None, None),
                 ("s2c", "SREJ", 3, "sent", None, None),
                 ("c2s", "RESENT", 2, "sent", "srej", None),
                 ("s2c", "RR", 4, "sent", None, None)])
            # The client's MSG# stays with its datagrams.
            self.assertEqual([1, 2, 3, 4, 5, 6], [e["msg"] for e in got if e["dir"] == "c2s"])
            self.assertEqual(1, summary["lost_c2s"])
            self.assertEqual(1, summary["lost_s2c"])
            self.assertEqual(1, summary["corrupted_c2s"])
            self.assertEqual(1, summary["duplicated"])
            self.assertEqual(1, summary["delayed"])
            self.assertEqual({"srej": 1}, summary["resends"])
            with open(page, encoding="utf-8") as f:
                markup = f.read()
            self.assertEqual(len(got), count_class(markup, "pdu-arrow"))
            self.assertEqual(2, count_class(markup, "loss-cross"))
            self.assertEqual(1, count_class(markup, "garble-mark"))
            self.assertEqual(1, count_class(markup, "dup-copy"))
            self.assertEqual(1, count_class(markup, "srej-mark"))
            self.assertEqual(1, count_class(markup, "delayed"))


    def test_reordering_is_drawn_as_such(self):
        # The proxy holds PDU 1 long enough for PDU 2 to pass it: the server
        # asks for 1 with an SREJ though nothing was lost.
        def ev(t, direction, seq, flag, name, length, fate, **more):
            return dict({"t": t, "dir": direction, "seq": seq, "flag": flag, "name": name,
                         "len": length, "fate": fate}, **more)
        client = [
            ev(100, "c2s", 0, 8, "FNAME", 20, "sent", msg=1),
            ev(300, "s2c", 0, 9, "FNAME_RESP", 11, "received"),
            ev(400, "c2s", 0, 3, "DATA", 1007, "sent", msg=2),
            ev(410, "c2s", 1, 3, "DATA", 1007, "sent", msg=3),
            ev(420, "c2s", 2, 3, "DATA", 1007, "sent", msg=4),
            ev(600, "s2c", 1, 5, "RR", 11, "received", n=1),
            ev(650, "s2c", 2, 6, "SREJ", 11, "received", n=1),
            ev(900, "s2c", 3, 5, "RR", 11, "received", n=3),
        ]
        proxy = [
            ev(150, "c2s", 0, 8, "FNAME", 20, "sent", msg=1),
            ev(280, "s2c", 0, 9, "FNAME_RESP", 11, "sent", msg=1),
            ev(450, "c2s", 0, 3, "DATA", 1007, "sent", msg=2),
            ev(460, "c2s", 1, 3, "DATA", 1007, "delayed", msg=3, delay_us=300),
            ev(470, "c2s", 2, 3, "DATA", 1007, "sent", msg=4),
            ev(590, "s2c", 1, 5, "RR", 11, "sent", msg=2, n=1),
            ev(640, "s2c", 2, 6, "SREJ", 11, "sent", msg=3, n=1),
            ev(880, "s2c", 3, 5, "RR", 11, "sent", msg=4, n=3),
        ]
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            cl, px = os.path.join(d, "client.jsonl"), os.path.join(d, "proxy.jsonl")
            write_log(cl, {"vornex_events": 1, "program": "client", "window": 4, "buffer": 1000,
                           "bytes": 3000, "pdus": 3}, client)
            write_log(px, {"vornex_events": 1, "program": "proxy"}, proxy)
            page = os.path.join(d, "page.html")
            summary = json.loads(plot(cl, px, "-o", page, "--span", "all", "--summary"))
            self.assertEqual((1, 0), (summary["reordered"], summary["lost_c2s"]))
            with open(page, encoding="utf-8") as f:
                markup = f.read()
            self.assertEqual([("DATA", 1)], [(i["name"], i["seq"])
                                              for i in infos(markup, "reordered")])
            self.assertEqual(0, count_class(markup, "loss-cross"))
            self.assertIn("overtaken: a later datagram got there first", markup)


PROXY = os.path.join(BIN, "proxy", "vornex-proxy")


def proxy_transfer(d, impairments, pdus=PDUS):
    """Sends a file of `pdus` PDUs from the client through the proxy to the
    server, with the proxy's event log, capture and summary (proxy.err);
    returns (server port, proxy log, client log, capture)."""
    data = bytes((i * 13 + 5) & 0xFF for i in range(pdus * BUFFER))
    with open(os.path.join(d, "in.bin"), "wb") as f:
        f.write(data)
    plog = os.path.join(d, "proxy.jsonl")
    clog = os.path.join(d, "client.jsonl")
    pcap = os.path.join(d, "proxy.pcap")
    with Server(d) as server, open(os.path.join(d, "proxy.out"), "w+") as pout, \
            open(os.path.join(d, "proxy.err"), "w") as perr:
        if not server.port:
            raise AssertionError("the server did not start")
        proxy = subprocess.Popen(
            [PROXY, *impairments, "--events", plog, "--pcap", pcap,
             "0", "127.0.0.1", str(server.port)],
            stdout=pout, stderr=perr, env=clean_env({}))
        try:
            port = 0
            deadline = time.monotonic() + 5
            while not port and time.monotonic() < deadline:
                pout.seek(0)
                m = re.search(r"Proxy using Port #: (\d+)", pout.read())
                port = int(m.group(1)) if m else 0
                time.sleep(0.01)
            if not port:
                raise AssertionError("the proxy did not start")
            proc = subprocess.run(
                [CLIENT, "-w", str(WINDOW), "-b", str(BUFFER), "--events", clog,
                 os.path.join(d, "in.bin"), "127.0.0.1", str(port), "out.bin"],
                cwd=d, env=clean_env({}), capture_output=True, text=True,
                timeout=TRANSFER_LIMIT_S, check=False)
            if proc.returncode != 0:
                raise AssertionError("client failed: " + proc.stderr)
        finally:
            proxy.terminate()  # it writes the rest of its log and its summary as it ends
            proxy.wait(timeout=30)
    with open(os.path.join(d, "out.bin"), "rb") as f:
        if f.read() != data:
            raise AssertionError("the copy differs")
    return server.port, plog, clog, pcap


class ProxyLogTest(unittest.TestCase):
    """vornex-proxy --events between the real client and server, with exact
    lists in both directions, checked against the lists and against the
    client's own log, datagram by datagram."""

    def setUp(self):
        if not os.path.exists(PROXY):
            self.skipTest("vornex-proxy is not built")

    def through_proxy(self, d, impairments):
        """Sends a file from the client through the proxy to the server with
        the proxy's event log and capture; returns (server port, proxy log,
        client log, capture)."""
        return proxy_transfer(d, impairments)

    def test_proxy_log_matches_lists_and_client(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            port, plog, clog, _ = self.through_proxy(
                d, ["--drop", "up:4", "--flip", "up:6", "--dup", "up:7", "--delay-msg",
                    "up:8:20", "--drop", "down:3"])
            head, plines = read_log(plog)
            self.assertEqual(("proxy", 1), (head["program"], head["vornex_events"]))
            self.assertEqual(port, head["target_port"])
            _, clines = read_log(clog)
            for direction in ("c2s", "s2c"):
                with self.subTest(direction):
                    mine = [e for e in plines if e["dir"] == direction]
                    # Numbered from 1 in each direction, in arrival order.
                    self.assertEqual(list(range(1, len(mine) + 1)), [e["msg"] for e in mine])
                    # The proxy saw the datagrams the client sent, in order
                    # (toward the server), or those it then received (back).
                    if direction == "c2s":
                        want = [e for e in clines if e["dir"] == "c2s"]
                        got = mine
                    else:
                        want = [e for e in clines if e["dir"] == "s2c"]
                        got = [e for e in mine if e["fate"] != "dropped"][:len(want)]
                    key = lambda e: (e["seq"], e["flag"], e["name"], e["len"], e.get("n"))
                    self.assertEqual([key(e) for e in want], [key(e) for e in got])
            fates = {(e["dir"], e["msg"]): e for e in plines if e["fate"] != "sent"}
            self.assertEqual({("c2s", 4), ("c2s", 6), ("c2s", 7), ("c2s", 8), ("s2c", 3)},
                             set(fates))
            self.assertEqual(("dropped", "list"), (fates["c2s", 4]["fate"], fates["c2s", 4]["drop"]))
            self.assertEqual("corrupted", fates["c2s", 6]["fate"])
            self.assertLess(fates["c2s", 6]["byte"], fates["c2s", 6]["len"])
            self.assertEqual("duplicated", fates["c2s", 7]["fate"])
            self.assertEqual("delayed", fates["c2s", 8]["fate"])
            self.assertEqual(20000, fates["c2s", 8]["delay_us"])
            self.assertEqual("dropped", fates["s2c", 3]["fate"])
            # Drawn together: the proxy's losses cross the arrows.
            summary = json.loads(plot(clog, plog, "--summary"))
            self.assertEqual((1, 1, 1, 1, 1), (summary["lost_c2s"], summary["lost_s2c"],
                                              summary["corrupted_c2s"], summary["duplicated"],
                                              summary["delayed"]))


    def test_proxy_capture_joins_its_two_legs(self):
        # The proxy's capture holds what it forwarded: the requests leave its
        # socket toward the server, the replies its port toward the client.
        if not shutil.which("tshark"):
            self.skipTest("tshark is not installed")
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            _, plog, _, pcap = self.through_proxy(d, ["--drop", "up:4", "--drop", "down:3"])
            wire = os.path.join(d, "wire.jsonl")
            summary = json.loads(plot(pcap, "--lua", LUA, "--export", wire, "--summary"))
            _, seen = read_log(wire)
            _, plines = read_log(plog)
            for direction in ("c2s", "s2c"):
                with self.subTest(direction):
                    key = lambda e: (e["seq"], e["flag"], e["len"], e.get("n"))
                    want = [key(e) for e in plines
                            if e["dir"] == direction and e["fate"] != "dropped"]
                    self.assertEqual(want, [key(e) for e in seen if e["dir"] == direction])
            self.assertEqual((PDUS, SIZE), (summary["pdus"], summary["bytes"]))
            # With the proxy's log: its drops, and nothing taken for overtaken.
            both = json.loads(plot(pcap, plog, "--lua", LUA, "--summary"))
            self.assertEqual((1, 1, PDUS, 0), (both["lost_c2s"], both["lost_s2c"],
                                               both["data_first"], both["reordered"]))


class MarkTest(unittest.TestCase):
    """--mark DIR:MSG on a proxy's log: the datagram it names is drawn as
    where the exchange departs, and the default span is moved to it."""

    def setUp(self):
        if not os.path.exists(PROXY):
            self.skipTest("vornex-proxy is not built")

    def test_the_mark_is_on_the_named_arrow(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            _, plog, _, _ = proxy_transfer(d, ["--drop", "down:3"])
            _, plines = read_log(plog)
            # The last RR but one: far from the loss, which the default span
            # of 10 rows would otherwise show.
            rrs = [e for e in plines if e["dir"] == "s2c" and e["name"] == "RR"]
            target = rrs[-2]
            svg = os.path.join(d, "m.svg")
            plot(plog, "--svg", svg, "--rows", "10", "--mark", f"s2c:{target['msg']}")
            root = ET.parse(svg).getroot()
            ns = "{http://www.w3.org/2000/svg}"
            ladder = next(g for g in root.iter(ns + "g") if g.get("class") == "ladder")
            rows = [g for g in ladder.iter(ns + "g") if "pdu" in g.get("class", "").split()]
            self.assertEqual(10, len(rows))
            marked = [g for g in rows if "departure" in g.get("class").split()]
            self.assertEqual(1, len(marked))
            info = json.loads(marked[0].get("data-info"))
            self.assertEqual(("s2c", target["msg"], "RR", target["n"]),
                             (info["dir"], info["msg"], info["name"], info["n"]))
            arrows = [e for e in marked[0] if e.get("class") == "pdu-arrow"]
            self.assertEqual(["url(#head-departure)"], [a.get("marker-end") for a in arrows])
            self.assertEqual(1, sum(1 for e in marked[0] if e.get("class") == "departure-halo"))
            self.assertEqual(["departs here"], [e.text for e in marked[0]
                                                if e.get("class") == "departure-label"])
            # No other arrow carries the mark, and the span starts just before it.
            self.assertEqual(1, sum(1 for e in ladder.iter(ns + "line")
                                    if e.get("marker-end") == "url(#head-departure)"))
            first = int(rows[0].get("data-i"))
            self.assertLess(first, int(marked[0].get("data-i")))
            self.assertLessEqual(int(marked[0].get("data-i")) - first, 6)
            self.assertFalse([g for g in rows if "lost" in g.get("class").split()])
            # Without --mark nothing is marked; a number the log lacks is refused.
            with open(svg, encoding="utf-8") as f:
                self.assertIn('class="pdu rr s2c departure"', f.read())
            plot(plog, "--svg", svg, "--rows", "10")
            ladder = next(g for g in ET.parse(svg).getroot().iter(ns + "g")
                          if g.get("class") == "ladder")
            self.assertEqual([], [e.tag for e in ladder.iter()
                                  if "departure" in e.get("class", "")])
            self.assertEqual(1, sum(1 for e in ladder.iter(ns + "path")
                                    if e.get("class") == "loss-cross"))
            for bad in ("s2c:99999", "up:3", "s2c:", "s2c:-1"):
                with self.subTest(bad):
                    proc = subprocess.run([sys.executable, PLOT, plog, "--svg", svg, "--mark",
                                           bad], capture_output=True, text=True, timeout=60)
                    self.assertEqual(2, proc.returncode, proc.stderr)
                    self.assertIn("--mark", proc.stderr)


class DemoTest(unittest.TestCase):
    """make demo's script: the same seed gives the same losses and recoveries."""

    def outcome(self, folder):
        # The merged log: the losses are the proxy's, the reasons the client's.
        _, events = read_log(os.path.join(folder, "transfer.jsonl"))
        firsts = [(e["seq"], e["fate"]) for e in events if e["name"] == "DATA"]
        srejs = [e["n"] for e in events if e["name"] == "SREJ"]
        resent = {e["seq"] for e in events if e["name"] == "RESENT" and e["len"] > 7}
        return firsts, min(srejs, default=None), resent

    def test_same_seed_same_picture(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            runs = []
            for k in range(2):
                out = os.path.join(d, f"run{k}")
                proc = subprocess.run(["bash", os.path.join(SRC, "plot", "demo.sh"), BIN, out, "3"],
                                      capture_output=True, text=True, timeout=120, check=False,
                                      env=clean_env({"DEMO_PNG": "0"}))
                self.assertEqual(0, proc.returncode, proc.stdout + proc.stderr)
                runs.append(self.outcome(out))
                with open(os.path.join(out, "transfer.html"), encoding="utf-8") as f:
                    page = f.read()
                self.assertEqual(2, count_class(page, "loss-cross"))
                self.assertEqual(1, count_class(page, "garble-mark"))
                self.assertTrue(os.path.exists(os.path.join(out, "transfer.svg")))
                proxied = os.path.exists(os.path.join(BIN, "proxy", "vornex-proxy"))
                self.assertEqual(proxied, os.path.exists(os.path.join(out, "proxy.jsonl")))
            # The losses and the SREJ that answers the first are the same; how
            # many resends follow may depend on how busy the machine is.
            self.assertEqual(runs[0][:2], runs[1][:2])
            firsts, first_srej, resent = runs[0]
            self.assertEqual(list(range(24)), [seq for seq, _ in firsts])
            hit = sorted(seq for seq, fate in firsts if fate != "sent")
            self.assertEqual(3, len(hit))
            self.assertTrue(all(1 <= seq <= 7 for seq in hit))
            # The server asked for the first PDU that did not arrive intact,
            # and every one of them was resent.
            self.assertEqual(hit[0], first_srej)
            self.assertLessEqual(set(hit), resent)

    def test_simulated_demo_repeats_byte_for_byte(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            outs = []
            for k in range(2):
                out = os.path.join(d, f"run{k}")
                proc = subprocess.run(["bash", os.path.join(SRC, "plot", "demo.sh"), BIN, out, "5"],
                                      capture_output=True, text=True, timeout=120, check=False,
                                      env=clean_env({"DEMO_PNG": "0"}))
                self.assertEqual(0, proc.returncode, proc.stdout + proc.stderr)
                outs.append(out)
            with open(os.path.join(outs[0], "transfer.html"), encoding="utf-8") as f:
                page = f.read()
            self.assertIn("in vornex-sim", page)
            self.assertEqual(2, count_class(page, "loss-cross"))
            for name in ("transfer.html", "transfer.svg", "client.jsonl", "proxy.jsonl"):
                with open(os.path.join(outs[0], name), "rb") as a, \
                        open(os.path.join(outs[1], name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), name)

    def test_real_demo_on_request(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            proc = subprocess.run(["bash", os.path.join(SRC, "plot", "demo.sh"), BIN, d, "5"],
                                  capture_output=True, text=True, timeout=120, check=False,
                                  env=clean_env({"DEMO_PNG": "0", "DEMO_REAL": "1"}))
            self.assertEqual(0, proc.returncode, proc.stdout + proc.stderr)
            with open(os.path.join(d, "transfer.html"), encoding="utf-8") as f:
                page = f.read()
            self.assertNotIn("in vornex-sim", page)
            self.assertEqual(2, count_class(page, "loss-cross"))


class CurvesTest(unittest.TestCase):
    """A vornex-sim sweep of 27 runs, drawn by --curves, as headless chromium renders it."""

    SIM = os.path.join(BIN, "sim", "vornex-sim")
    SWEEP_LIMIT_S = 120  # the 27 runs take about a second on the project's machine

    def setUp(self):
        if not os.path.exists(self.SIM):
            self.skipTest("vornex-sim is not built")
        if not CHROMIUM:
            self.skipTest("chromium is not installed (tools/setup.sh installs it)")

    def test_sweep_drawn_as_curves(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            proc = subprocess.run(
                [self.SIM, "--size", "2M", "--sweep", "window=8,64,512", "--sweep", "rtt=10,50,100",
                 "--sweep", "loss=0,0.01,0.05"],
                capture_output=True, text=True, timeout=self.SWEEP_LIMIT_S, check=False)
            self.assertEqual(0, proc.returncode, proc.stderr)
            runs = [json.loads(line) for line in proc.stdout.splitlines()]
            self.assertEqual(27, len(runs))
            self.assertTrue(all(r["intact"] for r in runs))
            sweep = os.path.join(d, "sweep.jsonl")
            with open(sweep, "w", encoding="utf-8") as f:
                f.write(proc.stdout)
            page = os.path.join(d, "curves.html")
            plot("--curves", sweep, "-o", page)
            dom = chromium(["--dump-dom", "file://" + page]).stdout
            m = re.search(r'data-ready="([^"]*)"', dom)
            self.assertIsNotNone(m, "the page's script did not run")
            ready = json.loads(m.group(1).replace("&quot;", '"'))
            # One panel per loss rate, a line and its bound per RTT, a point per run.
            self.assertEqual({"panels": 3, "lines": 9, "bounds": 9, "points": 27}, ready)
            drawn = [json.loads(html.unescape(x))
                     for x in re.findall(r'class="curve-point" data-info="([^"]*)"', dom)]
            self.assertEqual(sorted(r["goodput"] for r in runs), sorted(p["goodput"] for p in drawn))
            for p in drawn:
                rtt = p["line"]
                self.assertAlmostEqual(p["x"] * 1400 / (rtt / 1000.0), p["bound"], delta=1)
                self.assertLessEqual(p["goodput"], p["bound"])

            # At 1400x900: every label, the three panels and the legend on
            # the screen, the legend clear of the panels.
            boxes = layout_at_screen(d, page, {"panels": "g.curve-panel > rect",
                                               "legend": "g.curve-legend > *"})
            assert_texts_on_screen(self, boxes)
            self.assertEqual(3, len(boxes["parts"]["panels"]))
            for box in boxes["parts"]["panels"] + boxes["parts"]["legend"]:
                self.assertGreaterEqual(min(box[:2]), 0)
                self.assertLessEqual(box[2], 1400)
                self.assertLessEqual(box[3], 900)
                for panel in boxes["parts"]["panels"]:
                    if box not in boxes["parts"]["panels"]:
                        self.assertFalse(overlaps(box, panel), (box, panel))
            texts = [t["text"] for t in boxes["texts"]]
            # Units as the client prints them, on every axis and key; the log
            # axes say so.
            with open(page, encoding="utf-8") as f:
                markup = f.read()
            self.assertNotIn("MB/s", markup)
            self.assertIn("goodput (MiB/s, log scale), simulated time", texts)
            self.assertEqual(3, texts.count("window (PDUs, log scale)"))
            self.assertIn("rtt (ms):", texts)
            self.assertIn("10 ms", texts)
            # The axis reaches above the highest bound (window 512 at 10 ms:
            # 512 x 1400 B / 10 ms = 68.4 MiB/s), so no bound line is cut.
            ticks = [float(t) for t in re.findall(r'class="curve-tick"[^>]*>([^<]*)<', markup)]
            highest = max(p["bound"] for p in drawn) / 1048576
            self.assertAlmostEqual(68.36, highest, delta=0.01)
            self.assertGreaterEqual(max(ticks), highest)
            for poly in re.findall(r'class="curve-bound"[^>]*points="([^"]*)"', markup):
                ys = [float(xy.split(",")[1]) for xy in poly.split()]
                self.assertTrue(all(y > 96 for y in ys), poly)


class CurvesInputTest(unittest.TestCase):
    """--curves on sweep lines no vornex-sim writes: one line naming the file,
    the line and the field, exit 2, and nothing drawn (before: tracebacks,
    and NaN or Infinity written into the SVG)."""

    RUN = {"sweep": {"window": 8, "rtt": 10}, "result": "sent", "intact": True,
           "goodput": 1.0e6, "window": 8, "buffer": 1400, "rtt_ms": 10.0}

    def run_curves(self, second):
        """--curves on a good line and then `second` (text); returns the
        process and the SVG's path."""
        d = tempfile.mkdtemp(prefix="vornex-plot-")
        self.addCleanup(shutil.rmtree, d)
        sweep = os.path.join(d, "sweep.jsonl")
        with open(sweep, "w", encoding="utf-8") as f:
            f.write(json.dumps(self.RUN) + "\n" + second + "\n")
        svg = os.path.join(d, "curves.svg")
        proc = subprocess.run([sys.executable, PLOT, "--curves", sweep, "--svg", svg],
                              capture_output=True, text=True, timeout=60, check=False)
        return proc, sweep, svg

    def test_hostile_values_are_named_not_drawn(self):
        def changed(**fields):
            run = json.loads(json.dumps(self.RUN))
            for k, v in fields.items():
                if k in ("window_x", "rtt_by"):
                    run["sweep"][k.split("_")[0]] = v
                else:
                    run[k] = v
            return json.dumps(run)
        deep = "[" * 100000 + "]" * 100000
        cases = [
            (changed(rtt_by=[10, 50]), '"sweep.rtt"'),
            (changed(rtt_by={"ms": 10}), '"sweep.rtt"'),
            (changed(window_x=10 ** 400), '"sweep.window"'),
            (changed(goodput=float("nan")), '"goodput"'),
            (changed(goodput=float("inf")), '"goodput"'),
            (changed(rtt_by=float("-inf")), '"sweep.rtt"'),
            (changed(rtt_ms=1e400), '"rtt_ms"'),
            (changed(window_x=True), '"sweep.window"'),
            (changed(goodput=None), '"goodput"'),
            ('{"sweep":{"window":' + deep + '},"goodput":1}', "nested too deep"),
        ]
        for second, named in cases:
            with self.subTest(second=second[:60]):
                proc, sweep, svg = self.run_curves(second)
                self.assertEqual(2, proc.returncode, proc.stderr[-400:])
                self.assertEqual(1, len(proc.stderr.splitlines()), proc.stderr[-400:])
                self.assertTrue(proc.stderr.startswith(f"vornex-plot: {sweep}:2: "), proc.stderr)
                self.assertIn(named, proc.stderr)
                self.assertFalse(os.path.exists(svg))

    def test_good_lines_are_still_drawn(self):
        second = dict(self.RUN, sweep={"window": 64, "rtt": "up:5"}, goodput=2.0e6, window=64)
        proc, _, svg = self.run_curves(json.dumps(second))
        self.assertEqual(0, proc.returncode, proc.stderr)
        with open(svg, encoding="utf-8") as f:
            picture = f.read()
        self.assertEqual(2, picture.count('class="curve-point"'))
        self.assertIsNone(re.search(r"(?i)\b(nan|inf|infinity)\b", picture))


class LayoutTest(unittest.TestCase):
    """The demo's page on a 1400x900 screen, as headless chromium lays it out."""

    BOXES = """<script>
var r = {}, parts = {
  ladder: document.querySelector('.ladder-panel'),
  graph: document.querySelector('g.seqgraph').ownerSVGElement,
  summary: document.querySelector('table.summary'),
  key: document.querySelector('g.key').ownerSVGElement
};
for (var name in parts) {
  var b = parts[name].getBoundingClientRect();
  r[name] = [b.left, b.top, b.right, b.bottom];
}
r.view = [window.innerWidth, window.innerHeight];
document.body.setAttribute('data-boxes', JSON.stringify(r));
</script></body>"""

    def setUp(self):
        if not CHROMIUM:
            self.skipTest("chromium is not installed (tools/setup.sh installs it)")

    def demo_page(self, d):
        """Draws the demo (seed 7) into folder d; returns the page and its markup."""
        proc = subprocess.run(["bash", os.path.join(SRC, "plot", "demo.sh"), BIN, d, "7"],
                              capture_output=True, text=True, timeout=120, check=False,
                              env=clean_env({"DEMO_PNG": "0"}))
        self.assertEqual(0, proc.returncode, proc.stdout + proc.stderr)
        page = os.path.join(d, "transfer.html")
        with open(page, encoding="utf-8") as f:
            return page, f.read()

    def test_the_demo_page_fits_a_screen(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            page, markup = self.demo_page(d)
            with open(page, "w", encoding="utf-8") as f:
                f.write(markup.replace("</body>", self.BOXES))
            dom = dom_at_screen(d, page)
            m = re.search(r'data-boxes="([^"]*)"', dom)
            self.assertIsNotNone(m, "the test's script did not run")
            boxes = json.loads(html_unescape(m.group(1)))
            self.assertEqual([1400, 900], boxes.pop("view"))
            # Ladder, graph, summary and key all on the screen at once, the
            # ladder beside the rest.
            for name, (left, top, right, bottom) in boxes.items():
                with self.subTest(name):
                    self.assertGreaterEqual(left, 0)
                    self.assertGreaterEqual(top, 0)
                    self.assertLessEqual(right, 1400)
                    self.assertLessEqual(bottom, 900)
                    self.assertGreater(right - left, 100)
                    self.assertGreater(bottom - top, 100)
            self.assertLessEqual(boxes["ladder"][2], boxes["graph"][0])
            self.assertLessEqual(boxes["graph"][3], boxes["summary"][1])
            self.assertLessEqual(boxes["summary"][3], boxes["key"][1])
            # Every mark the ladder draws has its entry in the key.
            ladder = markup[markup.index('<g class="ladder"'):markup.index('<g class="seqgraph"')]
            marks = set()
            for classes in re.findall(r'<g class="pdu ([^"]*)" data-i=', ladder):
                marks.update(c for c in classes.split() if c not in ("c2s", "s2c"))
            for cls in ("loss-cross", "garble-mark", "dup-copy", "srej-mark", "ring", "drain"):
                if count_class(ladder, cls):
                    marks.add(cls)
            if re.search(r'class="label"[^>]*>[^<]* copy \d', ladder):
                marks.add("copy")
            keyed = set(" ".join(re.findall(r'data-key="([^"]*)"', markup)).split())
            self.assertGreaterEqual(len(marks), 8)
            self.assertEqual(set(), marks - keyed)
            # Times from 0; rates in MiB/s; counts with their plural right.
            times = re.findall(r'<text class="time"[^>]*>([^<]*)<', ladder)
            self.assertEqual("0.000", times[0])
            self.assertFalse([t for t in times if t.startswith("-")])
            summary = markup[markup.index('<table class="summary"'):]
            summary = summary[:summary.index("</table>")]
            self.assertIn("MiB/s", summary)
            self.assertNotIn("KiB/s", summary)
            self.assertFalse(re.search(r"\b1 (pauses|PDUs|probes|bytes|extra copies)\b", summary))
            self.assertFalse(re.search(r"\b([02-9]|\d\d+) (pause|PDU|probe|byte)\b", summary))

    def test_every_label_of_the_demo_page_is_on_the_screen(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            page, markup = self.demo_page(d)
            # It says where the transfer ran.
            title = re.search(r"<h1>([^<]*)</h1>", markup).group(1)
            if os.path.exists(os.path.join(BIN, "sim", "vornex-sim")):
                self.assertIn("in vornex-sim", title)
                self.assertNotIn("proxy", title)
                self.assertIn("Inputs: client, proxy (written by vornex-sim, in virtual time).",
                              markup)
            boxes = layout_at_screen(d, page, {"plot": "g.seqgraph rect.plot-area",
                                               "legend": "g.seqgraph text.legend, "
                                                         "g.seqgraph rect.legend-swatch"})
            assert_texts_on_screen(self, boxes)
            # The graph's legend is off the plotted lines.
            plot_area = boxes["parts"]["plot"][0]
            self.assertGreaterEqual(len(boxes["parts"]["legend"]), 14)
            for entry in boxes["parts"]["legend"]:
                self.assertFalse(overlaps(entry, plot_area), (entry, plot_area))


CAPTURE_SCRIPT = r"""
set -e
ip link set lo up
dumpcap -q -i lo -f udp -w "$DIR/cap.pcapng" 2>"$DIR/dumpcap.err" &
cap=$!
# dumpcap says so on standard error once it captures.
for i in $(seq 1 200); do grep -q Capturing "$DIR/dumpcap.err" && break; sleep 0.05; done
sleep 0.3
"$PYTHON" "$TEST" "${MODE:---transfer}" "$DIR" || { kill $cap; exit 1; }
sleep 0.3
kill -INT $cap
wait $cap || true
"""


class CaptureTest(unittest.TestCase):
    """A capture of a real transfer, taken on the loopback of a network
    namespace of its own (so that no other traffic is in it)."""

    def setUp(self):
        for tool in ("tshark", "dumpcap", "unshare", "ip"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed")
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, check=False)
        if probe.returncode != 0:
            self.skipTest("no network namespace can be made here (needs root): " +
                          probe.stderr.decode(errors="replace"))

    def capture(self, d, mode="--transfer"):
        """Runs the transfer of `mode` in the namespace, captured on its loopback."""
        env = dict(os.environ, DIR=d, PYTHON=sys.executable, TEST=os.path.abspath(__file__),
                   MODE=mode)
        proc = subprocess.run(["unshare", "-n", "sh", "-c", CAPTURE_SCRIPT], env=env,
                              capture_output=True, text=True, timeout=120, check=False)
        self.assertEqual(0, proc.returncode, proc.stdout + proc.stderr)

    def test_capture_matches_the_client_log(self):
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            self.capture(d)
            log = os.path.join(d, "client.jsonl")
            cap = os.path.join(d, "cap.pcapng")
            _, events = read_log(log)
            # The capture alone: what went onto the wire, in order.
            wire = os.path.join(d, "wire.jsonl")
            plot(cap, "--lua", LUA, "--export", wire)
            _, seen = read_log(wire)
            for direction in ("c2s", "s2c"):
                with self.subTest(direction):
                    # What the client sent and did not drop, and what it received,
                    # is what the capture shows, field by field.
                    want = [(e["seq"], e["flag"], e["len"], e.get("n")) for e in events
                            if e["dir"] == direction and e["fate"] != "dropped"]
                    got = [(e["seq"], e["flag"], e["len"], e.get("n")) for e in seen
                           if e["dir"] == direction]
                    if direction == "s2c":
                        # The server's last acknowledgement may come after the
                        # client stopped listening.
                        got = got[:len(want)]
                    self.assertEqual(want, got)
            self.assertTrue(all(e["fate"] == "sent" for e in seen))
            # Capture and client log together: the drops come from the log,
            # the reasons too, the wire times from the capture.
            merged = os.path.join(d, "merged.jsonl")
            summary = json.loads(plot(cap, log, "--lua", LUA, "--export", merged, "--summary"))
            self.assertEqual(1, summary["lost_c2s"])
            self.assertEqual(["capture", "client"], sorted(summary["sources"]))
            _, both = read_log(merged)
            lost = [e for e in both if e["fate"] == "dropped"]
            self.assertEqual([(3, "DATA", 1)], [(e["msg"], e["name"], e["seq"]) for e in lost])
            # PDU 1 was resent, with its reason from the log (the server's
            # lost reply may have been the SREJ that named it).
            self.assertTrue(any(e["name"] in ("RESENT", "TIMEOUT_RESENT") and e["seq"] == 1 and
                                e.get("why") for e in both))
            page = os.path.join(d, "page.html")
            plot(cap, "--lua", LUA, "-o", page, "--span", "all")
            with open(page, encoding="utf-8") as f:
                markup = f.read()
            self.assertEqual(len(seen), count_class(markup, "pdu-arrow"))
            self.assertEqual(0, count_class(markup, "loss-cross"))  # a capture sees no drop

    def test_capture_and_proxy_log_show_the_proxys_drops(self):
        # Client, proxy (random loss at a fixed seed) and server on one
        # loopback: the capture shows every datagram on the wire, the proxy's
        # log which of them it dropped in between.
        if not os.path.exists(PROXY):
            self.skipTest("vornex-proxy is not built")
        with tempfile.TemporaryDirectory(prefix="vornex-plot-") as d:
            self.capture(d, "--transfer-proxy")
            cap, plog = os.path.join(d, "cap.pcapng"), os.path.join(d, "proxy.jsonl")
            _, plines = read_log(plog)
            with open(os.path.join(d, "proxy.err"), encoding="utf-8") as f:
                said = dict(re.findall(r"(up|down) +\(.*?\): .*? dropped (\d+)", f.read()))
            dropped = {direction: [e["msg"] for e in plines
                                   if e["dir"] == direction and e["fate"] == "dropped"]
                       for direction in ("c2s", "s2c")}
            # The proxy's log agrees with its own summary, and it did drop each way.
            self.assertEqual({"up": str(len(dropped["c2s"])), "down": str(len(dropped["s2c"]))},
                             said)
            self.assertTrue(dropped["c2s"] and dropped["s2c"], dropped)
            wire, both = os.path.join(d, "wire.jsonl"), os.path.join(d, "both.jsonl")
            alone = json.loads(plot(cap, "--lua", LUA, "--export", wire, "--summary"))
            _, seen = read_log(wire)
            # The capture alone sees no drop, and says why.
            self.assertEqual((0, 0), (alone["lost_c2s"], alone["lost_s2c"]))
            self.assertIn("drops inside a relay", alone.get("unseen", ""))
            page = os.path.join(d, "page.html")
            summary = json.loads(plot(cap, plog, "--lua", LUA, "--export", both, "-o", page,
                                      "--span", "all", "--summary"))
            self.assertNotIn("unseen", summary)
            self.assertEqual((len(dropped["c2s"]), len(dropped["s2c"])),
                             (summary["lost_c2s"], summary["lost_s2c"]))
            _, merged = read_log(both)
            for direction in ("c2s", "s2c"):
                with self.subTest(direction):
                    # The datagrams drawn as dropped are those the proxy named.
                    self.assertEqual(dropped[direction], [
                        e["msg"] for e in merged
                        if e["dir"] == direction and e["fate"] == "dropped"])
                    # Each datagram is the proxy's, with its number.
                    self.assertEqual(sorted(e["msg"] for e in plines if e["dir"] == direction),
                                     sorted(e["msg"] for e in merged if e["dir"] == direction))
            with open(page, encoding="utf-8") as f:
                markup = f.read()
            self.assertEqual(len(plines), count_class(markup, "pdu-arrow"))
            self.assertEqual(len(dropped["c2s"]) + len(dropped["s2c"]),
                             count_class(markup, "loss-cross"))
            # Both inputs stand behind each arrow: every datagram the client
            # sent was on the wire and at the proxy (which it reached later),
            # and every one the proxy passed back reached the client's side.
            drawn = infos(markup, "c2s") + infos(markup, "s2c")
            for info in drawn:
                if info["dir"] == "c2s" or info["fate"] != "dropped":
                    self.assertEqual("proxy,capture", info["seen_by"], info)
                    self.assertGreaterEqual(info["arrived_ms"], info["time_ms"], info)
            self.assertEqual(len([e for e in seen if e["dir"] == "c2s"]),
                             len([i for i in drawn if i["dir"] == "c2s"]))


# The relayed transfer the capture test looks at: 60 PDUs through a proxy
# that loses 10% each way.
RELAY_SEED, RELAY_PDUS = 7, 60


def transfer_for_capture(folder):
    """Inside the namespace: the transfer the capture test looks at."""
    run_transfer(folder, {"VORNEX_OVERRIDE_ERR_DROP": "3"}, {"VORNEX_OVERRIDE_ERR_DROP": "4"})


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--transfer":
        transfer_for_capture(sys.argv[2])
        sys.exit(0)
    if len(sys.argv) == 3 and sys.argv[1] == "--transfer-proxy":
        proxy_transfer(sys.argv[2], ["--loss", "10%", "--seed", str(RELAY_SEED)], RELAY_PDUS)
        sys.exit(0)
    unittest.main()
