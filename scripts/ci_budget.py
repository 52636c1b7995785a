#!/usr/bin/env python3
"""Holds each phase of a CI run to its budget for the machine's core count.

    python3 scripts/ci_budget.py <times file> [--cores N] [--misses F]
    python3 scripts/ci_budget.py --self-test

scripts/test.sh writes one line per phase to the times file ("<phase> <seconds>"), and the compiler cache's
counts before and after the run ("ccache <hits> <misses>", once each). This prints every phase's time beside its
budget and, for each phase over its budget, a warning line that names the phase and how far it grew, so a growing
cost shows long before the 90-minute landing limit is reached. It fails nothing: the budgets are goals, and a run
over one still lands if it passes.

A budget depends on the cores (the row of the largest core count in BUDGETS not above the machine's, 2 below that)
and on how cold the compiler cache was: the fraction of this run's compiles that missed the cache moves each budget
from its warm figure to its cold one. --misses F overrides that fraction (0 warm, 1 cold).
"""

import argparse
import os
import pathlib
import sys
import tempfile

# Phases in the order they run, with the words the report uses for them.
PHASES = [
    ("setup", "setup"),
    ("build", "the ci build"),
    ("network", "the real-time lane (network tests)"),
    ("cpu", "the CPU lane (other builds, checks, unit, TSan and fuzz runs)"),
    ("browsers", "the browser scripts"),
    ("tests", "the test phase"),
    ("total", "the whole run"),
]

# cores -> phase -> (warm seconds, cold seconds). The 2-core figures are the small machine's goals (a cold run in 60
# minutes, a warm one in 25); the larger rows scale them down to what those machines reached, with room. On 8 cores
# or more the browser scripts run inside the CPU lane, so their budget is part of that lane's.
BUDGETS = {
    2: {"setup": (60, 120), "build": (180, 1500), "network": (1050, 1500), "cpu": (900, 1900),
        "browsers": (240, 300), "tests": (1260, 1980), "total": (1500, 3600)},
    4: {"setup": (60, 120), "build": (120, 800), "network": (700, 1100), "cpu": (500, 1100),
        "browsers": (200, 240), "tests": (900, 1400), "total": (1080, 2400)},
    8: {"setup": (60, 120), "build": (60, 450), "network": (600, 800), "cpu": (400, 700),
        "browsers": (180, 200), "tests": (650, 900), "total": (840, 1500)},
    15: {"setup": (60, 120), "build": (45, 400), "network": (600, 700), "cpu": (300, 550),
         "browsers": (160, 180), "tests": (660, 800), "total": (720, 1200)},
}


def budget_row(cores: int) -> tuple[int, dict]:
    fitting = [c for c in BUDGETS if c <= cores]
    row = max(fitting) if fitting else min(BUDGETS)
    return row, BUDGETS[row]


def budget(cores: int, phase: str, misses: float) -> int | None:
    _, row = budget_row(cores)
    if phase not in row:
        return None
    warm, cold = row[phase]
    misses = min(max(misses, 0.0), 1.0)
    return round(warm + misses * (cold - warm))


def read_times(text: str) -> tuple[dict, float | None]:
    """The phases' seconds, and the fraction of the run's compiles that missed the cache (None when unknown)."""
    times, cache = {}, []
    for n, line in enumerate(text.splitlines(), 1):
        parts = line.split()
        if not parts:
            continue
        try:
            if parts[0] == "ccache" and len(parts) == 3:
                cache.append((int(parts[1]), int(parts[2])))
            elif len(parts) == 2:
                times[parts[0]] = int(parts[1])
            else:
                raise ValueError
        except ValueError:
            raise ValueError(f"line {n}: expected '<phase> <seconds>' or 'ccache <hits> <misses>': {line!r}")
    misses = None
    if len(cache) >= 2:
        hits = cache[-1][0] - cache[0][0]
        missed = cache[-1][1] - cache[0][1]
        if hits + missed > 0:
            misses = missed / (hits + missed)
    return times, misses


def report(times: dict, cores: int, misses: float | None) -> list[str]:
    row, _ = budget_row(cores)
    known = misses is not None
    misses = misses if known else 1.0
    state = f"{misses:.0%} of compiles missed the cache" if known else "cache state unknown, taken as cold"
    lines = [f"ci budget: {cores} cores (budgets of the {row}-core row), {state}"]
    warnings = []
    for phase, words in PHASES:
        if phase not in times:
            continue
        took, limit = times[phase], budget(cores, phase, misses)
        if limit is None:
            continue
        mark = "over" if took > limit else "ok"
        lines.append(f"  {took:6d}s  budget {limit:6d}s  {mark:4s}  {words}")
        if took > limit:
            grown = took - limit
            warnings.append(f"ci: warning: {words} ({phase}) took {took} s, {grown} s ({grown / limit:.0%}) over "
                            f"its budget of {limit} s on {cores} cores")
    return lines + warnings


def self_test() -> int:
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    # Rows: below the smallest, exact, between, above the largest.
    check("row for 1 core", budget_row(1)[0], 2)
    check("row for 2 cores", budget_row(2)[0], 2)
    check("row for 6 cores", budget_row(6)[0], 4)
    check("row for 64 cores", budget_row(64)[0], 15)
    # The cache's state moves the budget from warm to cold, clamped.
    warm, cold = BUDGETS[2]["total"]
    check("warm total", budget(2, "total", 0.0), warm)
    check("cold total", budget(2, "total", 1.0), cold)
    check("half-cold total", budget(2, "total", 0.5), round((warm + cold) / 2))
    check("clamped", budget(2, "total", 7.0), cold)
    check("unknown phase", budget(2, "nap", 0.0), None)
    # The times file: phases and the cache's counts before and after.
    times, misses = read_times("setup 3\nbuild 2179\n\nccache 100 900\nccache 150 2850\n")
    check("times", times, {"setup": 3, "build": 2179})
    check("misses", misses, 1950 / 2000)
    check("no cache lines", read_times("total 5\n")[1], None)
    try:
        read_times("build twelve\n")
        failures.append("a malformed line was accepted")
    except ValueError as e:
        check("malformed line named", "line 1" in str(e), True)
    # Within budget: no warning. Over: one line naming the phase and its growth.
    lines = report({"build": 100, "total": 1000}, 2, 0.0)
    check("no warning within budget", [x for x in lines if "warning" in x], [])
    lines = report({"build": 360, "network": 1000, "total": 4500}, 2, 1.0)
    warned = [x for x in lines if x.startswith("ci: warning:")]
    check("warnings over budget", len(warned), 1)
    check("warning names the phase", "(total)" in warned[0] and "900 s (25%) over" in warned[0], True)
    lines = report({"total": 1600}, 2, None)
    check("unknown cache taken as cold", any("warning" in x for x in lines), False)
    # Every row budgets every phase, and no cold budget is below its warm one.
    for cores, row in BUDGETS.items():
        for phase, _ in PHASES:
            if phase not in row:
                failures.append(f"the {cores}-core row has no budget for {phase}")
            elif row[phase][0] > row[phase][1]:
                failures.append(f"the {cores}-core row's {phase}: warm above cold")
    # The file round trip, as scripts/test.sh writes it.
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "times"
        path.write_text("ccache 0 0\nsetup 1\nccache 10 0\n")
        check("file", read_times(path.read_text()), ({"setup": 1}, 0.0))
    for f in failures:
        print(f"ci_budget self-test: {f}")
    print(f"ci_budget self-test: {'FAILED' if failures else 'ok'}")
    return 1 if failures else 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("times", nargs="?")
    ap.add_argument("--cores", type=int, default=None)
    ap.add_argument("--misses", type=float, default=None)
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    if args.self_test:
        return self_test()
    if not args.times:
        ap.error("a times file is needed")
    try:
        times, misses = read_times(pathlib.Path(args.times).read_text())
    except (OSError, ValueError) as e:
        print(f"ci budget: cannot read {args.times}: {e}")
        return 0
    if args.misses is not None:
        misses = args.misses
    for line in report(times, args.cores or len(os.sched_getaffinity(0)), misses):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
