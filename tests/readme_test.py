#!/usr/bin/env python3
"""The README's examples, pasted in order into a fresh folder.

The folder stands for a fresh clone after the set-up and the build: a link to
every top-level entry of the source tree, `build` a link to the build tree,
and HOME inside it. Every code block of the README must be named in BLOCKS
below, by its first line, as run, skipped (with the reason) or output; a new
block that is not named fails the test, so that no example goes unchecked.

Each block runs in a bash of its own with `set -e`, as the README shows it.
A block must exit 0, print what it promises, and change no file that existed
before it unless it writes that file itself with `>`. Its reader pastes the
next block into the same shell, so a block must also leave that shell where
it found it and end what it starts in the background: a server left running
holds the port the next example binds.

    python3 tests/readme_test.py --source DIR --build DIR
"""

import argparse
import hashlib
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SERVER = "Server using Port #: "

# First line of a block -> what to do with it.
#   run:      run it; "expect" lists text its output must hold; "server" starts
#             the server of `make run` (quiet, in received/) for the block, as
#             the README's reader has it running in another terminal;
#             "forever" lists lines that run until stopped: each must still be
#             running after a few seconds (it is then ended);
#             "needs" names programs it cannot run without.
#   skip:     the reason (another test runs it, or it changes the machine).
#   output:   what a command printed.
BLOCKS = {
    "bash tools/setup.sh": ("skip", "installs packages; setup_test checks the set-up"),
    "make test": ("skip", "this test runs inside it"),
    "make run": ("run", {"forever": ["make run"]}),
    "mkdir -p received && cd received": (
        "run", {"forever": ["../build/server 0.1 54321", "../build/server 0 ",
                            "../build/server -q 5% 54321"]}),
    "(mkdir -p received && cd received && exec ../build/server -q 0 54321) & server=$!   # the server,": (
        "run", {"expect": ["client: sent myfile as 'myfile'", "client: sent myfile as 'copy.bin'"]}),
    "(mkdir -p received && cd received && exec ../build/server -q 0 54321) &": (
        "run", {"expect": ["client: sent f40 as 'f40': 40000000 bytes"]}),
    "client: sent f40 as 'f40'": ("output", None),
    "make run RATE=0.2 & server=$!": ("run", {"expect": ["intact"]}),
    "head -c 100000 /dev/urandom > file": ("run", {"needs": ["socat", "preload"]}),
    'export PATH="$PWD/.peers/iperf3/usr/bin:$PATH"': (
        "run", {"needs": ["iperf3", "preload"], "keep": True,
                "expect": ["vornex-run report", "Sent     :"]}),
    "[  5]": ("output", None),
    "(mkdir -p received && cd received && exec ../build/server -q 0 54321) & server=$!   # never beside": (
        "run", {"expect": ["client: sent myfile"]}),
    "(mkdir -p received && cd received && exec ../build/server -q 0 54321) & server=$!   # behind": (
        "run", {"expect": ['"ok":true,', '"loss":0.05']}),
    "build/link/vornex-link --delay 20": (
        "run", {"needs": ["iperf3", "link"], "expect": ["client: sent myfile as 'copy'"]}),
    "build/sim/vornex-sim --size 64M": ("run", {"expect": ["intact"]}),
    "build/sim/vornex-sim --size 16M --sweep": ("run", {"needs": ["chromium"]}),
    'cmake --install build --prefix "$HOME/.local"': ("run", {}),
    "#include <netinet/in.h>": ("skip", "install_test builds and runs it against an install"),
    "Send Err-INIT ErrRate: 0.50": ("output", None),
    "make package": ("skip", "installs onto the machine; package_test checks the package unpacked"),
    "mkdir -p ~/.local/lib/wireshark/plugins": (
        "run", {"forever": ["tshark -i lo"], "needs": ["tshark"]}),
    "make demo": ("skip", "plot_DemoTest runs the demo"),
    "check/vornex-check server -- build/server": (
        "run", {"expect": ["cases passed"]}),
    "make bench": ("skip", "minutes long; make bench-smoke runs a row in CI"),
}


def blocks(readme):
    """Yields (line number, lines) for every code block: indented or fenced."""
    lines = readme.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            start = i + 1
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
            yield start + 1, lines[start:i]
            i += 1
            continue
        if line.startswith("    ") and line.strip() and (i == 0 or not lines[i - 1].strip()):
            start = i
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                i += 1
            body = [ln[4:] for ln in lines[start:i]]
            while body and not body[-1].strip():
                body.pop()
            yield start + 1, body
            continue
        i += 1


def classify(first):
    """The entry whose key starts the line; the longest key wins."""
    best = None
    for key, entry in BLOCKS.items():
        if first.startswith(key) and (best is None or len(key) > len(best[0])):
            best = (key, entry)
    return best


def snapshot(root):
    """Digest of every regular file under root, except what the programs store."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        # Links into the source and build trees, the server's folder and HOME's
        # installs are not the examples' inputs.
        if rel == ".":
            dirnames[:] = [d for d in dirnames if not os.path.islink(os.path.join(dirpath, d))
                           and d not in ("received", ".local", ".cache", ".config")]
        for name in filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                seen[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return seen


def written_by(lines):
    """Names a block writes itself with `>`."""
    names = set()
    for line in lines:
        for m in re.finditer(r">\s*([\w./-]+)", line):
            names.add(os.path.normpath(m.group(1)))
    return names


def end_group(proc):
    """Ends the block's shell and everything it started in the background."""
    if proc.pid <= 0:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        deadline = time.time() + 3
        while time.time() < deadline:
            try:
                os.killpg(proc.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)


class Runner:
    def __init__(self, source, build, folder, tools):
        self.source = source
        self.build = build
        self.folder = folder
        self.env = dict(os.environ)
        self.env["HOME"] = folder
        # `make` is the source tree's Makefile on this build tree, storing in
        # the folder's received/ (a clone would have both in one place).
        wrapper = os.path.join(tools, "make")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec %s -C "%s" --no-print-directory BUILD="%s" '
                    'RECEIVED="$PWD/received" "$@"\n' % (shutil.which("make") or "make", source,
                                                           build))
        os.chmod(wrapper, 0o755)
        self.env["PATH"] = tools + os.pathsep + self.env.get("PATH", "")
        self.env.pop("VORNEX_OVERRIDE_DEBUG", None)
        self.failures = []
        self.skipped = []
        self._link = None
        self._preload = None

    def have(self, need):
        if need == "preload":
            # A build with the sanitizers cannot preload the injector.
            if self._preload is None:
                p = subprocess.run([os.path.join(self.build, "preload", "vornex-run"), "-q", "--",
                                    "true"], cwd=self.folder, env=self.env,
                                   capture_output=True, text=True, timeout=60)
                why = (p.stderr.strip().splitlines() or ["status %d" % p.returncode])[-1]
                self._preload = (p.returncode == 0 and "Sanitizer" not in p.stderr and
                                 "ASan" not in p.stderr, "vornex-run cannot run here: " + why)
            return self._preload
        if need == "link":
            if self._link is None:
                p = subprocess.run([os.path.join(self.build, "link", "vornex-link"), "--",
                                    "true", "---", "true"], cwd=self.folder, env=self.env,
                                   capture_output=True, text=True, timeout=60)
                self._link = p.returncode == 0
                self._linkWhy = (p.stderr.strip().splitlines() or ["status %d" % p.returncode])[-1]
            return self._link, getattr(self, "_linkWhy", "")
        # The set-up unpacks some peers into .peers/ rather than install them.
        unpacked = os.path.join(self.folder, ".peers", need, "usr", "bin")
        found = shutil.which(need, path=self.env["PATH"] + os.pathsep + unpacked)
        return found is not None, "%s is not installed (bash tools/setup.sh)" % need

    def script(self, lines, opts):
        """The block as bash runs it: `make` stands for the source tree's."""
        out = ["set -euo pipefail"]
        forever = opts.get("forever", [])
        joined = "\n".join(lines).replace("\\\n", " ")
        for line in joined.split("\n"):
            if any(line.startswith(f) for f in forever):
                # Runs until stopped: still running after a while is what it
                # promises (make run builds first).
                wait = 20 if line.startswith("make ") else 3
                out.append("{ timeout -s INT %d %s\n} || [ $? -eq 124 ]" % (wait, line))
            else:
                out.append(line)
        out.append('[ "$PWD" = %s ] || { echo "the example leaves the shell in $PWD"; exit 97; }'
                   % shlex.quote(self.folder))
        return "\n".join(out) + "\n"

    def start_server(self):
        received = os.path.join(self.folder, "received")
        os.makedirs(received, exist_ok=True)
        proc = subprocess.Popen([os.path.join(self.build, "server"), "-q", "0", "54321"],
                                cwd=received, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                env=self.env, start_new_session=True, text=True)
        line = proc.stdout.readline()
        if not line.startswith(SERVER):
            end_group(proc)
            raise RuntimeError("the server did not start: %r" % line)
        return proc

    def run(self, where, lines, kind, opts):
        for need in opts.get("needs", []):
            ok, why = self.have(need)
            if not ok:
                self.skipped.append("README line %d: %s" % (where, why))
                return
        if "iperf3" in opts.get("needs", []):
            # The README's earlier block puts the unpacked iperf3 on PATH;
            # where that block could not run, this one still has it.
            unpacked = os.path.join(self.folder, ".peers", "iperf3", "usr", "bin")
            if unpacked not in self.env["PATH"].split(os.pathsep):
                self.env["PATH"] = unpacked + os.pathsep + self.env["PATH"]
        # The README's ports are fixed; another program on this machine may
        # hold one of them for a moment (a port the system handed out).
        for attempt in range(3):
            wait_for_ports()
            output = self.run_once(where, lines, opts, last=attempt == 2)
            if output is None or "Address already in use" not in output:
                return
            print("README line %d: a port was taken; again" % where, flush=True)

    def run_once(self, where, lines, opts, last):
        """Runs the block; returns its output when it failed, None when not."""
        before = snapshot(self.folder)
        server = self.start_server() if opts.get("server") else None
        # The output goes to a file: what the block leaves in the background
        # holds a pipe open until it is ended.
        with tempfile.TemporaryFile() as log:
            proc = subprocess.Popen(["bash", "-c", self.script(lines, opts)], cwd=self.folder,
                                    env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True)
            try:
                status = proc.wait(timeout=240)
                # A server's child whose last datagram was lost waits out
                # its 10 seconds of silence before it ends.
                left = still_running(proc.pid, 12)
            except subprocess.TimeoutExpired:
                status = "timed out after 240 s"
                left = []
            end_group(proc)
            proc.wait()
            log.seek(0)
            output = log.read().decode("utf-8", "replace")
        if server is not None:
            end_group(server)
            server.wait()
        if opts.get("keep"):
            # What the block exports holds for the blocks after it.
            for line in lines:
                m = re.match(r'export (\w+)="\$PWD/([^:"]*):\$\1"', line)
                if m:
                    self.env[m.group(1)] = (os.path.join(self.folder, m.group(2)) + os.pathsep +
                                            self.env[m.group(1)])
        problems = []
        if status != 0:
            problems.append("exit status %s" % status)
        if left:
            problems.append("it leaves running: " + "; ".join(left))
        for text in opts.get("expect", []):
            if text not in output:
                problems.append("no %r in its output" % text)
        after = snapshot(self.folder)
        own = written_by(lines)
        for name, digest in before.items():
            if after.get(name) != digest and os.path.normpath(name) not in own:
                problems.append("it changed %s, which it does not write" % name)
        if not problems:
            return None
        if "Address already in use" in output and not last:
            return output
        tail = "\n".join(output.splitlines()[-25:])
        self.failures.append("README line %d (%s): %s\n%s" %
                             (where, lines[0], "; ".join(problems), tail))
        return output


def group_members(pgid):
    """The command lines of the processes in process group pgid."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
            # The fields after the command name, which is in parentheses.
            fields = stat[stat.rindex(")") + 2:].split()
            if fields[0] == "Z" or int(fields[2]) != pgid:
                continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                found.append(f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip())
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile
    return found


def still_running(pgid, seconds):
    """What of the block's process group still runs `seconds` after its shell ended."""
    if pgid <= 0:
        return []
    deadline = time.time() + seconds
    while True:
        left = group_members(pgid)
        if not left or time.time() >= deadline:
            return left
        time.sleep(0.1)


README_PORTS = (54321, 55555, 9000, 9001, 9999)


def wait_for_ports(seconds=30):
    """Waits until no UDP socket holds one of the README's ports."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        busy = False
        for port in README_PORTS:
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            try:
                s.bind(("::", port))
            except OSError:
                busy = True
            finally:
                s.close()
        if not busy:
            return
        time.sleep(0.5)


def fresh_folder(source, build):
    folder = tempfile.mkdtemp(prefix="vx-readme-")
    for name in os.listdir(source):
        if name in ("build", ".git") or name.startswith("build-"):
            continue
        os.symlink(os.path.join(source, name), os.path.join(folder, name))
    os.symlink(build, os.path.join(folder, "build"))
    return folder


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    source = os.path.abspath(args.source)
    build = os.path.abspath(args.build)
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()

    plan = []
    unnamed = []
    for where, lines in blocks(readme):
        found = classify(lines[0]) if lines else None
        if found is None:
            unnamed.append("README line %d: %s" % (where, lines[0] if lines else "(empty)"))
            continue
        plan.append((where, lines, found[1]))
    if unnamed:
        print("blocks the test does not know (name each in BLOCKS):\n  " + "\n  ".join(unnamed))
        return 1

    folder = fresh_folder(source, build)
    tools = tempfile.mkdtemp(prefix="vx-readme-tools-")
    runner = Runner(source, build, folder, tools)
    try:
        for where, lines, (kind, opts) in plan:
            if kind == "run":
                print("README line %d: %s" % (where, lines[0]), flush=True)
                runner.run(where, lines, kind, opts)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(tools, ignore_errors=True)
    for s in runner.skipped:
        print("skipped: " + s)
    if runner.failures:
        print("\n\n".join(runner.failures))
        return 1
    print("every example ran as the README says")
    return 0


if __name__ == "__main__":
    sys.exit(main())
