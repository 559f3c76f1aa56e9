"""checkreport: the reports of vornex-check.

vornex-check gives one result per case it ran, a dict of the keys RESULT_KEYS
names (None where a key does not apply), and for `vornex-check matrix` a
matrix of server x client cells, each with the results of its cases. This
module turns them into the table on standard output, JSON lines, the
autograder's results.json and one self-contained HTML page with the ladder
of every failing case. Only the Python standard library is used.
"""

import html
import json
import math
import os
import re
import subprocess
import sys
import tempfile

# The keys of a result, in the order the JSON lines give them.
RESULT_KEYS = ("role", "implementation", "case", "group", "requires", "kind", "verdict",
               "message", "departure", "replay", "seconds", "seed", "faults", "measures",
               "events")

PLOT_TIMEOUT_S = 120
# The measures a table shows by name, and how; any other is shown as key=value.
MEASURE_TEXT = (("goodput_Bps", "goodput", lambda v: f"{v / 1048576.0:.2f} MiB/s"),
                ("reference_Bps", "reference", lambda v: f"{v / 1048576.0:.2f} MiB/s"),
                ("ratio", "ratio", lambda v: f"{v:.2f}"),
                ("resends_per_loss", "resends per loss", lambda v: f"{v:.2f}"))


def _default_plot():
    """vornex-plot beside this module (installed together) or in the sources."""
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.join(here, "vornex-plot")
    if os.path.exists(beside):
        return beside
    return os.path.join(here, "..", "plot", "vornex-plot")


DEFAULT_PLOT = _default_plot()


# ---- Text of a result ----

def _one_line(text):
    """Text on one line: newlines and other control characters as spaces."""
    return re.sub(r"[\x00-\x1f\x7f]+", " ", str(text)).strip()


def _ascii(text):
    """Text as plain ASCII on one line: other characters as \\u escapes."""
    return _one_line(text).encode("ascii", "backslashreplace").decode("ascii")


def _number(value):
    """True for a finite JSON number (not a truth value)."""
    return isinstance(value, (int, float)) and not isinstance(value, bool) and \
        math.isfinite(value)


def _departure_text(departure):
    """'first departure: s2c msg 12 RR n=3 (seq 4)' for a departure dict, or
    None when there is none."""
    if not departure:
        return None
    parts = []
    if departure.get("dir") is not None:
        parts.append(str(departure["dir"]))
    if departure.get("msg") is not None:
        parts.append(f"msg {departure['msg']}")
    if departure.get("name"):
        parts.append(str(departure["name"]))
    elif departure.get("flag") is not None:
        parts.append(f"flag {departure['flag']}")
    if departure.get("n") is not None:
        parts.append(f"n={departure['n']}")
    if departure.get("seq") is not None:
        parts.append(f"(seq {departure['seq']})")
    return _one_line("first departure: " + " ".join(parts))


def _measures_text(measures):
    """The values of a measure case on one line, the known ones by name."""
    if not measures:
        return "no values"
    out = []
    known = set()
    for key, name, form in MEASURE_TEXT:
        if key in measures:
            known.add(key)
            value = measures[key]
            out.append(f"{name} {form(value) if _number(value) else 'n/a'}")
    for key in sorted(set(measures) - known):
        value = measures[key]
        out.append(f"{key}={value:g}" if _number(value) else f"{key}={value}")
    return ", ".join(out)


def _verdict_word(result):
    """PASS, FAIL, or for a measure its headline value (the ratio to the reference)."""
    if result.get("kind") == "measure" or result.get("verdict") == "measured":
        m = result.get("measures") or {}
        if _number(m.get("ratio")):
            return f"{m['ratio']:.2f}x"
        if _number(m.get("goodput_Bps")):
            return f"{m['goodput_Bps'] / 1048576.0:.1f}MiB/s"
        return "measured"
    return "PASS" if result.get("verdict") == "pass" else "FAIL"


def _is_measure(result):
    return result.get("kind") == "measure" or result.get("verdict") == "measured"


def _failed(result):
    return not _is_measure(result) and result.get("verdict") != "pass"


def _counts(results):
    """(passed, checks, measured)."""
    measured = sum(1 for r in results if _is_measure(r))
    passed = sum(1 for r in results if not _is_measure(r) and r.get("verdict") == "pass")
    return passed, len(results) - measured, measured


def _summary_line(results):
    """'N of M cases passed' and, with measure cases, ', K measured'."""
    passed, checks, measured = _counts(results)
    text = f"{passed} of {checks} {'case' if checks == 1 else 'cases'} passed"
    if measured:
        text += f", {measured} measured"
    return text


def _failure_lines(result):
    """The lines below a failure: what happened, where, and how to replay it."""
    lines = []
    if result.get("message"):
        lines.append(_one_line(result["message"]))
    dep = _departure_text(result.get("departure"))
    if dep:
        lines.append(dep)
    if result.get("replay"):
        lines.append("replay: " + _one_line(result["replay"]))
    return lines


def _groups(results):
    """The results by (role, implementation), in the order they first appear."""
    out = {}
    for r in results:
        out.setdefault((r.get("role"), r.get("implementation")), []).append(r)
    return out


def _seconds(value):
    return f"{value:.2f}s" if _number(value) else "-"


# ---- Table ----

def write_table(results, out):
    """Writes the table to the text stream `out`: one line per case (verdict,
    case, seconds; a measure's values), below a failure its message, departure
    and replay line indented, then the summary line. Plain ASCII, fixed columns."""
    groups = _groups(results)
    width = max([len(_ascii(r.get("case") or "")) for r in results] + [4])
    vwidth = max([len(_verdict_word(r)) for r in results] + [4])
    lines = []
    for (role, impl), rows in groups.items():
        if len(groups) > 1:
            lines.append(f"{_ascii(role or '')} {_ascii(impl or '')}:")
        for r in rows:
            line = (f"{_verdict_word(r):<{vwidth}}  {_ascii(r.get('case') or ''):<{width}}  "
                    f"{_seconds(r.get('seconds')):>8}")
            if _is_measure(r):
                line += "  " + _ascii(_measures_text(r.get("measures")))
            lines.append(line.rstrip())
            if _failed(r):
                lines.extend(" " * (vwidth + 4) + _ascii(t) for t in _failure_lines(r))
    lines.append(_summary_line(results))
    out.write("\n".join(lines) + "\n")


# ---- JSON lines ----

def _json_safe(value):
    """The value with every non-finite float as None, so each line is valid JSON."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {str(k): _json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    return value


def _json_object(result):
    out = {"program": "vornex-check"}
    for key in RESULT_KEYS:
        out[key] = result.get(key)
    for key in result:
        if key not in out:
            out[key] = result[key]
    return _json_safe(out)


def write_json(results, path):
    """Writes one JSON object per line to `path`, one per case: every key of
    the result as given (docs/json.md, "vornex-check --json"), after
    "program"."""
    with open(path, "w", encoding="utf-8") as f:
        for r in results:
            f.write(json.dumps(_json_object(r), allow_nan=False, separators=(",", ":")) + "\n")


# ---- Gradescope ----

def _test_name(result, many):
    name = f"{result.get('role')}: {result.get('case')}"
    if many:
        name = f"{result.get('role')} {result.get('implementation')}: {result.get('case')}"
    return name


def _grade_output(result):
    lines = []
    if result.get("requires"):
        lines.append("requires: " + _one_line(result["requires"]))
    if _is_measure(result):
        lines.append("measured: " + _measures_text(result.get("measures")))
    elif result.get("verdict") == "pass":
        lines.append("passed")
    else:
        lines.extend(_failure_lines(result) or ["failed"])
    if _is_measure(result) and result.get("replay"):
        lines.append("replay: " + _one_line(result["replay"]))
    return "\n".join(lines)


def write_gradescope(results, path):
    """Writes the autograder's results.json to `path`: a test per case (1 point
    for a pass, 0 of 0 for a measure) with its message, departure and replay
    line as output, the total score and the total time."""
    # Names carry the implementation only when a role has more than one.
    many = len(_groups(results)) > len({r.get("role") for r in results})
    tests = []
    for r in results:
        measure = _is_measure(r)
        tests.append({
            "name": _test_name(r, many),
            "score": 1 if (not measure and r.get("verdict") == "pass") else 0,
            "max_score": 0 if measure else 1,
            "output": _grade_output(r),
            "visibility": "visible",
        })
    seconds = sum(r["seconds"] for r in results if _number(r.get("seconds")))
    doc = {
        "score": sum(t["score"] for t in tests),
        "execution_time": round(seconds, 3),
        "stdout_visibility": "visible",
        "tests": tests,
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1, allow_nan=False)
        f.write("\n")


# ---- HTML ----

def _esc(text):
    return html.escape(str(text), quote=True)


PAGE_STYLE = """
body { font-family: 'DejaVu Sans', Arial, sans-serif; margin: 16px; color: #222; background: #fff; }
h1 { font-size: 20px; margin: 0 0 6px 0; }
h2 { font-size: 17px; margin: 22px 0 6px 0; }
h3 { font-size: 15px; margin: 18px 0 4px 0; }
.vc-summary { font-size: 14px; margin-bottom: 10px; }
table.vc-matrix, table.vc-interop { border-collapse: collapse; font-size: 12px; margin: 6px 0 14px 0; }
table.vc-matrix th, table.vc-matrix td, table.vc-interop th, table.vc-interop td {
  border: 1px solid #ccc; padding: 2px 8px; }
table.vc-matrix th.vc-case { text-align: left; font-weight: normal; font-family: monospace; }
td.vc-cell { text-align: center; min-width: 60px; }
td.vc-cell a { color: inherit; text-decoration: none; display: block; }
.vc-pass { background: #c8e6c9; color: #1b5e20; }
.vc-fail { background: #ffcdd2; color: #b71c1c; font-weight: bold; }
.vc-measured { background: #e3f2fd; color: #0d47a1; }
.vc-none { background: #f5f5f5; color: #999; }
.vc-section { border-top: 1px solid #ddd; padding-top: 4px; }
.vc-line { font-size: 13px; margin: 2px 0; }
.vc-replay { font-family: monospace; font-size: 12px; background: #f6f6f6; padding: 3px 6px;
  overflow-x: auto; white-space: pre; }
.vc-nopicture { color: #b71c1c; font-size: 13px; font-style: italic; }
.vc-ladder svg { max-width: 100%; height: auto; border: 1px solid #ddd; }
ul.vc-passed { font-size: 12px; columns: 2; }
"""


def _cell_class(result):
    if result is None:
        return "vc-none"
    if _is_measure(result):
        return "vc-measured"
    return "vc-pass" if result.get("verdict") == "pass" else "vc-fail"


def _all_results(results, matrix):
    """Every result once, with the column of the matrix page it belongs to:
    (result, column key, column title)."""
    out = []
    seen = set()
    if matrix:
        for cell in matrix.get("cells", []):
            key = ("cell", cell.get("server"), cell.get("client"))
            title = f"{cell.get('server')} \u00d7 {cell.get('client')}"
            for r in cell.get("results", []):
                seen.add(id(r))
                out.append((r, key, title))
    for r in results:
        if id(r) not in seen:
            seen.add(id(r))
            out.append((r, ("impl", r.get("role"), r.get("implementation")),
                        f"{r.get('role')} {r.get('implementation')}"))
    return out


def _matrix_html(entries):
    """The table of cases (rows) by implementation or cell (columns), each cell
    coloured by its verdict and linking to the case's section."""
    columns, rows, cells = {}, {}, {}
    for k, (r, key, title) in enumerate(entries):
        columns.setdefault(key, title)
        row = (r.get("role"), r.get("case"))
        rows.setdefault(row, r)
        cells[(row, key)] = (k, r)
    out = ['<table class="vc-matrix" id="matrix"><tr><th>case</th>']
    out.extend(f'<th class="vc-column" data-column="{_esc(t)}">{_esc(t)}</th>'
               for t in columns.values())
    out.append("</tr>")
    for row, first in rows.items():
        out.append(f'<tr><th class="vc-case" title="{_esc(first.get("requires") or "")}">'
                   f'{_esc(row[0])} {_esc(row[1])}</th>')
        for key, title in columns.items():
            got = cells.get((row, key))
            if got is None:
                out.append(f'<td class="vc-cell vc-none" data-case="{_esc(row[1])}" '
                           f'data-column="{_esc(title)}">&ndash;</td>')
                continue
            k, r = got
            tip = r.get("message") or r.get("requires") or ""
            out.append(f'<td class="vc-cell {_cell_class(r)}" data-case="{_esc(row[1])}" '
                       f'data-column="{_esc(title)}" data-verdict="{_esc(_verdict_word(r))}" '
                       f'title="{_esc(tip)}"><a href="#case-{k}">{_esc(_verdict_word(r))}</a></td>')
        out.append("</tr>")
    out.append("</table>")
    return "\n".join(out)


def _interop_html(matrix):
    """Servers (rows) by clients (columns): cases passed of those run."""
    by = {(c.get("server"), c.get("client")): c for c in matrix.get("cells", [])}
    out = ['<table class="vc-interop" id="interop"><tr><th>server \\ client</th>']
    out.extend(f"<th>{_esc(c)}</th>" for c in matrix.get("clients", []))
    out.append("</tr>")
    for s in matrix.get("servers", []):
        out.append(f"<tr><th>{_esc(s)}</th>")
        for c in matrix.get("clients", []):
            cell = by.get((s, c))
            if cell is None:
                out.append('<td class="vc-cell vc-none">&ndash;</td>')
                continue
            passed, total = cell.get("passed", 0), cell.get("total", 0)
            cls = "vc-pass" if passed == total else "vc-fail"
            out.append(f'<td class="vc-cell {cls}" data-server="{_esc(s)}" '
                       f'data-client="{_esc(c)}">{_esc(passed)}/{_esc(total)}</td>')
        out.append("</tr>")
    out.append("</table>")
    return "\n".join(out)


def _ladder(result, k, plot, folder):
    """The inlined SVG of the case's exchange, or a line saying why there is none."""
    events = result.get("events")
    if not events:
        return '<p class="vc-nopicture">No ladder: the case kept no event log.</p>'
    svg = os.path.join(folder, f"case-{k}.svg")
    title = f"{result.get('role')} {result.get('implementation')}: {result.get('case')}"
    cmd = [sys.executable, plot, events, "--svg", svg, "--title", title]
    dep = result.get("departure") or {}
    note = ""
    if dep.get("dir") in ("c2s", "s2c") and isinstance(dep.get("msg"), int) \
            and not isinstance(dep.get("msg"), bool):
        marked = cmd + ["--mark", f"{dep['dir']}:{dep['msg']}"]
        proc = _run(marked)
        if proc is not None and proc.returncode == 2 and "--mark" in proc.stderr:
            note = (f'<p class="vc-nopicture">The departure ({_esc(dep["dir"])} msg '
                    f'{_esc(dep["msg"])}) is not in the event log: drawn unmarked.</p>')
            proc = _run(cmd)
    else:
        proc = _run(cmd)
    if proc is None or proc.returncode != 0 or not os.path.exists(svg):
        why = "it did not finish" if proc is None else (
            _one_line(proc.stderr)[-300:] or f"exit status {proc.returncode}")
        return f'<p class="vc-nopicture">No ladder: vornex-plot failed: {_esc(why)}</p>'
    with open(svg, encoding="utf-8") as f:
        text = f.read()
    # Several pictures share the page: their marker ids must not collide.
    text = text.replace('id="head-', f'id="c{k}-head-').replace("url(#head-", f"url(#c{k}-head-")
    text = re.sub(r"^<\?xml[^>]*>\s*", "", text)
    return note + f'<div class="vc-ladder" id="ladder-{k}">{text}</div>'


def _run(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=PLOT_TIMEOUT_S,
                              check=False, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return None


def _section_html(result, k, plot, folder):
    head = (f'<h3 id="case-{k}">{_esc(_verdict_word(result))} &middot; {_esc(result.get("role"))} '
            f'{_esc(result.get("implementation"))}: {_esc(result.get("case"))}</h3>')
    out = [f'<div class="vc-section {_cell_class(result)}-section" data-case="{_esc(result.get("case"))}">',
           head]
    if result.get("requires"):
        out.append(f'<p class="vc-line">Requires: {_esc(result["requires"])}</p>')
    if _is_measure(result):
        out.append(f'<p class="vc-line">Measured: {_esc(_measures_text(result.get("measures")))}</p>')
    for line in _failure_lines(result) if _failed(result) else []:
        if line.startswith("replay: "):
            out.append(f'<div class="vc-replay">{_esc(line)}</div>')
        else:
            out.append(f'<p class="vc-line vc-message">{_esc(line)}</p>')
    out.append(f'<p class="vc-line">{_esc(_seconds(result.get("seconds")))}, seed '
               f'{_esc(result.get("seed"))}, faults: '
               f'{_esc(" ".join(str(f) for f in result.get("faults") or []) or "none")}</p>')
    if _failed(result):
        out.append(_ladder(result, k, plot, folder))
    elif result.get("replay"):
        out.append(f'<div class="vc-replay">replay: {_esc(result["replay"])}</div>')
    out.append("</div>")
    return "\n".join(out)


def write_html(results, path, matrix=None, plot=DEFAULT_PLOT):
    """Writes one self-contained page to `path`: the matrix of cases by
    implementation (or by server x client cell of `matrix`) coloured by
    verdict, then a section per case, a failing one with the ladder `plot`
    (vornex-plot) draws of its event log, the departure marked."""
    entries = _all_results(results, matrix)
    every = [r for r, _, _ in entries]
    body = [f"<h1>vornex-check: {_esc(_summary_line(every))}</h1>"]
    failing = [k for k, r in enumerate(every) if _failed(r)]
    body.append('<div class="vc-summary">' + (
        "Failing: " + ", ".join(f'<a href="#case-{k}">{_esc(every[k].get("case"))}</a>'
                                for k in failing) if failing else "Every case passed.")
        + "</div>")
    if matrix:
        body.append("<h2>Interoperability: cases passed, server by client</h2>")
        body.append(_interop_html(matrix))
    body.append("<h2>Cases</h2>")
    body.append(_matrix_html(entries))
    with tempfile.TemporaryDirectory(prefix="vornex-check-html-") as folder:
        if failing:
            body.append("<h2>Failing cases</h2>")
            body.extend(_section_html(every[k], k, plot, folder) for k in failing)
        others = [k for k, r in enumerate(every) if not _failed(r)]
        if others:
            body.append("<h2>The other cases</h2>")
            body.extend(_section_html(every[k], k, plot, folder) for k in others)
    page = ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>vornex-check: {_esc(_summary_line(every))}</title>"
            f"<style>{PAGE_STYLE}</style></head>\n<body>\n" + "\n".join(body)
            + "\n</body></html>\n")
    # A name from the command line that is not UTF-8 is written escaped.
    with open(path, "w", encoding="utf-8", errors="backslashreplace") as f:
        f.write(page)
