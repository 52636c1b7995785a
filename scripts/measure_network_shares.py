#!/usr/bin/env python3
"""Measures what each network test uses of two cores, for scripts/network_shares.txt.

    python3 scripts/measure_network_shares.py <ci tree> [--cores 0,1] [--out scripts/network_shares.txt] [-R regex]
    python3 scripts/measure_network_shares.py <ci tree> --script NAME=COMMAND [--script …]

Runs every network test of the tree alone, pinned to two cores (taskset), and samples those cores' busy time each
second from /proc/stat; a test's peak is its busiest 5 s, in percent of one core (0-200). A line marked "alone"
(with why) is kept as it is. The cores should be
otherwise idle: whatever else runs on them counts as the test's. A test that fails or is skipped gets no line and
so runs alone. Tests that declare a share at their registration are measured too, which shows whether their
declaration still holds, but the table's line is only used for those that declare none. Takes about as long as
the network pass one test at a time (some 35 minutes).
"""

import argparse
import json
import pathlib
import subprocess
import sys
import threading
import time

WINDOW = 5


def busy(cpus):
    """(busy, total) jiffies of the named cpus."""
    b = t = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name in cpus:
                v = list(map(int, fields))
                t += sum(v)
                b += sum(v) - v[3] - v[4]  # all but idle and iowait
    return b, t


def measure(tree, name, cores, command=None):
    """One test (or, with a command, one shell command, from the checkout's root) run pinned to the cores."""
    cpus = {f"cpu{c}" for c in cores.split(",")}
    samples, stop = [], threading.Event()

    def sampler():
        b0, t0 = busy(cpus)
        while not stop.wait(1.0):
            b1, t1 = busy(cpus)
            samples.append(100.0 * len(cpus) * (b1 - b0) / max(t1 - t0, 1))
            b0, t0 = b1, t1

    th = threading.Thread(target=sampler)
    th.start()
    start = time.time()
    if command is None:
        cmd = ["taskset", "-c", cores, "ctest", "--test-dir", tree, "-R", f"^{name}$", "--timeout", "600"]
    else:
        cmd = ["taskset", "-c", cores, "bash", "-c", command]
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=pathlib.Path(__file__).parent.parent)
    wall = time.time() - start
    stop.set()
    th.join()
    windows = [sum(samples[i:i + WINDOW]) / len(samples[i:i + WINDOW])
               for i in range(max(len(samples) - WINDOW + 1, 1))] if samples else [0.0]
    passed = r.returncode == 0 and "Skipped" not in r.stdout and "Not Run" not in r.stdout
    return {"name": name, "wall": round(wall, 1), "mean": round(sum(samples) / max(len(samples), 1)),
            "peak": round(max(windows)), "passed": passed}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tree")
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--out", default=str(pathlib.Path(__file__).with_name("network_shares.txt")))
    ap.add_argument("-R", dest="regex", default=None)
    ap.add_argument("--script", action="append", default=[], metavar="NAME=COMMAND",
                    help="measure a shell command as the table's \"script:NAME\" instead of the tests (the browser "
                         "scripts scripts/test.sh hands the network pool on a small machine)")
    args = ap.parse_args()
    rows = []
    if args.script:
        for item in args.script:
            name, _, command = item.partition("=")
            rec = measure(args.tree, "script:" + name, args.cores, command)
            print(json.dumps(rec), flush=True)
            rows.append(rec)
    else:
        cmd = ["ctest", "--test-dir", args.tree, "--show-only=json-v1", "-L", "^network$"]
        if args.regex:
            cmd += ["-R", args.regex]
        listing = json.loads(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)["tests"]
        for name in [t["name"] for t in listing]:
            rec = measure(args.tree, name, args.cores)
            print(json.dumps(rec), flush=True)
            rows.append(rec)
    out = pathlib.Path(args.out)
    kept = {}
    if out.exists():
        # A partial run keeps the other tests' lines; every run keeps the scripts' lines it did not measure.
        for line in out.read_text().splitlines():
            if line and not line.startswith("#") and (args.regex or args.script or line.startswith("script:")):
                kept[line.split()[0]] = line
    if out.exists():
        # A test marked to run alone stays so (its line says why).
        for line in out.read_text().splitlines():
            if len(line.split()) >= 2 and line.split()[1] == "alone":
                kept[line.split()[0]] = line
    for rec in rows:
        if kept.get(rec["name"], "").split()[1:2] == ["alone"]:
            continue
        kept.pop(rec["name"], None)
        if rec["passed"]:
            kept[rec["name"]] = f"{rec['name']} {rec['peak']}  # {rec['wall']:.0f} s, mean {rec['mean']}"
    head = ("# What each network test used of two cores, run alone (scripts/measure_network_shares.py): its busiest "
            "5 s in percent of one core.\n# scripts/network_shares.py gives a test that declares no share of its own "
            "this peak with a fifth more; a test not listed runs alone.\n# A \"script:\" line is a browser script of scripts/test.sh "
            "(--script), which the network pool of a small machine runs beside its tests.\n")
    out.write_text(head + "".join(kept[k] + "\n" for k in sorted(kept)))
    print(f"measure_network_shares: {sum(r['passed'] for r in rows)} of {len(rows)} measured into {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
