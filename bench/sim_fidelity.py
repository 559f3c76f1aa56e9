#!/usr/bin/env python3
"""Compares vornex-sim with the real client and server through vornex-proxy:
for each window, RTT and loss rate, one transfer of the same size each way,
and a table of goodput, resends and gaps side by side (markdown).

    sim_fidelity.py [--build DIR] [--size-kib N] [--windows 8,64,512]
                    [--rtts 10,50] [--losses 0,0.01] [--seed N]

The real runs go over loopback; their numbers move with the machine's load,
the simulator's do not. Standard library only.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

OVERRIDES = ("VORNEX_AUTOGRADER", "VORNEX_OVERRIDE_PORT", "VORNEX_OVERRIDE_DEBUG",
             "VORNEX_OVERRIDE_SEEDRAND", "VORNEX_OVERRIDE_ERR_RATE",
             "VORNEX_OVERRIDE_ERR_DROP", "VORNEX_OVERRIDE_ERR_FLIP")
RUN_LIMIT_S = 300


def port_of(path, prefix, proc):
    """The number after `prefix` in the file, waited for up to 10 s."""
    for _ in range(200):
        try:
            with open(path, encoding="utf-8") as f:
                m = re.search(re.escape(prefix) + r"(\d+)", f.read())
            if m:
                return int(m.group(1))
        except FileNotFoundError:
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError(f"no port line in {path}")


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def real_run(build, work, data, window, rtt, loss, seed, env):
    """The real client and server through the proxy: goodput, resends, gaps."""
    recv = os.path.join(work, "recv")
    os.makedirs(recv, exist_ok=True)
    out = lambda name: open(os.path.join(work, name), "w")  # noqa: E731
    server = subprocess.Popen([os.path.join(build, "server"), "-q", "0"], cwd=recv,
                              stdout=out("server.out"), stderr=out("server.err"), env=env)
    proxy = None
    try:
        sport = port_of(os.path.join(work, "server.out"), "Server using Port #: ", server)
        proxy = subprocess.Popen(
            [os.path.join(build, "proxy", "vornex-proxy"), "-s", str(seed), "--delay",
             f"{rtt / 2}", "--loss", str(loss), "0", "127.0.0.1", str(sport)],
            stdout=out("proxy.out"), stderr=out("proxy.err"), env=env)
        pport = port_of(os.path.join(work, "proxy.out"), "Proxy using Port #: ", proxy)
        proc = subprocess.run(
            [os.path.join(build, "client", "client"), "-v", "--json", "-w", str(window), data,
             "127.0.0.1", str(pport), "copy.bin"],
            capture_output=True, text=True, timeout=RUN_LIMIT_S, env=env, check=False)
        res = json.loads(proc.stdout.strip().splitlines()[-1])
        m = re.search(r"(\d+) gaps open", proc.stderr)
        with open(data, "rb") as a, open(os.path.join(recv, "copy.bin"), "rb") as b:
            intact = a.read() == b.read()
        return {"goodput": res["goodput"], "resent": res["pdus_resent"],
                "gaps": int(m.group(1)) if m else None, "intact": intact and res["status"] == 0}
    finally:
        if proxy:
            stop(proxy)
        stop(server)


def sim_run(build, size, window, rtt, loss, seed):
    proc = subprocess.run(
        [os.path.join(build, "sim", "vornex-sim"), "--json", "--size", str(size), "-w",
         str(window), "--delay", f"{rtt / 2}", "--loss", str(loss), "-s", str(seed)],
        capture_output=True, text=True, timeout=RUN_LIMIT_S, check=False)
    res = json.loads(proc.stdout)
    return {"goodput": res["goodput"], "resent": res["resent"], "gaps": res["gaps"],
            "intact": res["intact"]}


def pct(sim, real):
    if real in (None, 0) or sim is None:
        return "—" if sim == real else "n/a"
    return f"{100.0 * (sim - real) / real:+.0f}%"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--size-kib", type=int, default=2048)
    ap.add_argument("--windows", default="8,64,512")
    ap.add_argument("--rtts", default="10,50")
    ap.add_argument("--losses", default="0,0.01")
    ap.add_argument("--seed", type=int, default=10)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    env = {k: v for k, v in os.environ.items() if k not in OVERRIDES}
    size = args.size_kib * 1024
    print("| window | RTT ms | loss | goodput sim / real (MB/s) | diff | resent sim / real "
          "| gaps sim / real |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="vornex-fidelity-") as work:
        data = os.path.join(work, "data.bin")
        with open(data, "wb") as f:
            f.write(os.urandom(size))
        for w in [int(x) for x in args.windows.split(",")]:
            for rtt in [float(x) for x in args.rtts.split(",")]:
                for loss in [float(x) for x in args.losses.split(",")]:
                    run_dir = os.path.join(work, f"w{w}-r{rtt}-l{loss}")
                    os.makedirs(run_dir)
                    real = real_run(build, run_dir, data, w, rtt, loss, args.seed, env)
                    sim = sim_run(build, size, w, rtt, loss, args.seed)
                    flag = "" if real["intact"] and sim["intact"] else " (not intact)"
                    print(f"| {w} | {rtt:g} | {loss:g} | {sim['goodput'] / 1e6:.2f} / "
                          f"{real['goodput'] / 1e6:.2f}{flag} | "
                          f"{pct(sim['goodput'], real['goodput'])} | {sim['resent']} / "
                          f"{real['resent']} | {sim['gaps']} / {real['gaps']} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
