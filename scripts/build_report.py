#!/usr/bin/env python3
"""Reads a build folder's .ninja_log and prints what the last build cost.

  scripts/build_report.py <build folder> [--since <line count>] [--slowest N]

--since skips the log lines that were there before the build (scripts/test.sh
passes the count it read before building), so only this build's steps count.
Prints one summary line (steps, wall time, summed step time) and, with
--slowest, the N slowest steps.
"""
import argparse
import os
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--since", type=int, default=0)
    ap.add_argument("--slowest", type=int, default=0)
    ap.add_argument("--label", default=None)
    args = ap.parse_args()
    path = os.path.join(args.build, ".ninja_log")
    if not os.path.exists(path):
        print(f"build: no ninja log in {args.build}")
        return 0
    with open(path) as f:
        lines = f.read().splitlines()
    steps = {}
    for line in lines[max(args.since, 1):]:
        parts = line.split("\t")
        if len(parts) < 5 or line.startswith("#"):
            continue
        start, end, output = int(parts[0]), int(parts[1]), parts[3]
        # A restarted ninja logs times from its own start: keep the last entry.
        steps[output] = (start, end)
    label = args.label or os.path.basename(os.path.normpath(args.build))
    if not steps:
        print(f"build {label}: 0 steps (up to date)")
        return 0
    busy = sum(e - s for s, e in steps.values())
    wall = max(e for _, e in steps.values()) - min(s for s, _ in steps.values())
    print(f"build {label}: {len(steps)} steps, {wall / 1000:.0f}s wall, {busy / 1000:.0f}s of compiler time")
    if args.slowest:
        for out, (s, e) in sorted(steps.items(), key=lambda kv: kv[1][0] - kv[1][1])[: args.slowest]:
            print(f"  {(e - s) / 1000:7.1f}s  {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
