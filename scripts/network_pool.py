#!/usr/bin/env python3
"""Runs the network tests of a small machine side by side as their CPU use allows, while they run.

    python3 scripts/network_pool.py <network tree> --cores N [--timeout S] [--jobs J] [--only REGEX]
                                    [--scripts FILE --scripts-after PATH]
    python3 scripts/network_pool.py --self-test

ctest's resource groups give a test one share for its whole run, so a test whose start-up takes both cores (a host
and a browser starting) ran alone for all of its two minutes, though after its first seconds it uses half a core.
Here a test asks for its start-up share (its busiest 5 s, from scripts/network_shares.txt or its declared "cpu"
resource group) for its first WARM_UP seconds and for its running share (the table's mean, with room) after
them. A test starts when the shares of the tests running leave room for its start-up share, and when the cores
it runs on (its affinity) have had that much time to spare over the last seconds: time the niced CPU lane takes
counts as spare, since the real-time lane comes first. Two tests never start within STAGGER seconds of each other,
so their start-ups do not meet. A test with no share in either place, or marked "alone" in the table, or
RUN_SERIAL, runs with nothing beside it; tests that hold one RESOURCE_LOCK run one at a time. Tests start in the
order ctest would: highest COST first, then in the order they are declared.

--scripts names further commands to run in the pool, one JSON object a line ({"name", "command"}), each with the
share the table gives "script:<name>" (none: it runs alone); none starts before the path --scripts-after names exists
(the CPU lane's end, on a small machine), and each records its own outcome, so the pool only runs it. The browser
scripts of scripts/test.sh come in this way.

Each test runs in a ctest of its own (retried once, as the network pass does), in a folder of its own under the
network tree, and its output is printed whole once it is done. The attempts' records are joined into the network
tree's Testing/Temporary/LastTest.log in the order the tests ended, so scripts/failed_tests.py and
scripts/slowest_tests.py read the pass as they read a ctest pass. Exits 1 when a test failed.
"""

import argparse
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import network_shares  # noqa: E402

SLOTS_PER_CORE = network_shares.SLOTS_PER_CORE
# A test's start-up share holds for this long after it starts; then its running share.
WARM_UP = 12.0
# No two tests start closer together than this.
STAGGER = 5.0
# The room on a measured mean, and the least running share.
MEAN_ROOM = 1.5
LEAST = network_shares.LEAST
# The spare time the cores must have had, over the last SPARE_WINDOW seconds, before a test starts: this part of
# its start-up share.
SPARE_PART = 0.7
SPARE_WINDOW = 3.0
TICK = 0.25


def read_comment_figure(text, pattern):
    """name -> the figure `pattern` (one group) finds in the table line's comment ("# 13 s, mean 95")."""
    out = {}
    for line in text.splitlines():
        body, _, comment = line.partition("#")
        parts = body.split()
        m = re.search(pattern, comment)
        if len(parts) == 2 and m:
            out[parts[0]] = int(m.group(1))
    return out


def read_means(text):
    """name -> the mean the table's comment gives, for the lines that have one."""
    return read_comment_figure(text, r"\bmean (\d+)")


def prop(test, name, default=None):
    for p in test.get("properties", []):
        if p["name"] == name:
            return p["value"]
    return default


class Plan:
    """What one test asks of the machine: its start-up and running shares (None: the whole run alone)."""

    def __init__(self, name, index, cost, start_share, run_share, locks, alone, command=None):
        self.name, self.index, self.cost = name, index, cost
        self.start_share, self.run_share, self.locks, self.alone = start_share, run_share, locks, alone
        # A script's shell command (None for a ctest test); a script waits for the pool's gate.
        self.command = command

    def share_at(self, age):
        return self.start_share if age < WARM_UP else self.run_share


def plans(tests, capacity, measured, means):
    """The plan of each network test of a ctest listing, in the order they start in."""
    out = []
    for index, test in enumerate(tests):
        if not network_shares.is_network(test):
            continue
        name = test["name"]
        declared = network_shares.declared_share(test)
        peak = measured.get(name)
        alone = bool(prop(test, "RUN_SERIAL", False)) or (name in measured and peak is None)
        if declared is not None:
            start = declared
            run = declared
        elif peak is not None:
            start = network_shares.measured_share(peak)
            mean = means.get(name)
            run = start if mean is None else min(start, max(LEAST, int(mean * MEAN_ROOM)))
        else:
            alone = True
            start = run = capacity
        if alone:
            start = run = capacity
        out.append(Plan(name, index, float(prop(test, "COST", 0) or 0), min(start, capacity), min(run, capacity),
                        set(prop(test, "RESOURCE_LOCK", []) or []), alone))
    out.sort(key=lambda p: (-p.cost, p.index))
    return out


def read_seconds(text):
    """name -> the seconds the table's comment gives, for the lines that have them."""
    return read_comment_figure(text, r"^\s*(\d+) s\b")


def script_plans(scripts, capacity, measured, means, seconds, first_index):
    """The plans of the further commands ({"name", "command"}), by their "script:<name>" lines of the table."""
    out = []
    for i, script in enumerate(scripts):
        key = "script:" + script["name"]
        peak = measured.get(key)
        if peak is None:
            start = run = capacity
        else:
            start = min(network_shares.measured_share(peak), capacity)
            mean = means.get(key)
            run = start if mean is None else min(start, max(LEAST, int(mean * MEAN_ROOM)))
        out.append(Plan(script["name"], first_index + i, float(seconds.get(key, 0)), start, run, set(), peak is None,
                        command=script["command"]))
    return out


def may_start(plan, running, now, last_start, capacity, spare, jobs, gate_open=True):
    """Whether a test may start now beside the running ones: (plan, started at) pairs."""
    if plan.command is not None and not gate_open:
        return False
    if not running:
        return True
    if plan.alone or any(r.alone for r, _ in running) or len(running) >= jobs:
        return False
    if any(plan.locks & r.locks for r, _ in running):
        return False
    if now - last_start < STAGGER:
        return False
    if sum(r.share_at(now - t) for r, t in running) + plan.start_share > capacity:
        return False
    return spare is None or spare >= SPARE_PART * plan.start_share


def spare_of(stat_text, cpus):
    """(spare, total) jiffies of the named cpus in a /proc/stat text: spare is idle, iowait and niced time."""
    spare = total = 0
    for line in stat_text.splitlines():
        name, *fields = line.split()
        if name in cpus:
            v = list(map(int, fields))
            total += sum(v[:8])
            spare += v[1] + v[3] + v[4]  # nice, idle, iowait
    return spare, total


class SpareMeter:
    """The spare time of this process's cores over the last SPARE_WINDOW seconds, in percent of one core summed."""

    def __init__(self):
        self.cpus = {f"cpu{c}" for c in os.sched_getaffinity(0)}
        self.samples = []

    def sample(self, now):
        with open("/proc/stat") as f:
            self.samples.append((now, *spare_of(f.read(), self.cpus)))
        while len(self.samples) > 2 and now - self.samples[1][0] >= SPARE_WINDOW:
            self.samples.pop(0)

    def spare(self):
        if len(self.samples) < 2:
            return None
        (_, s0, t0), (_, s1, t1) = self.samples[0], self.samples[-1]
        return 100.0 * len(self.cpus) * (s1 - s0) / max(t1 - t0, 1)


def listing(tree):
    r = subprocess.run(["ctest", "--test-dir", str(tree), "--show-only=json-v1"], check=True, capture_output=True,
                       text=True)
    return json.loads(r.stdout)["tests"]


def run_pool(tree, cores, timeout, jobs, measure=True, table=None, out=sys.stdout, only=None, scripts=(),
             scripts_after=None):
    tree = pathlib.Path(tree).resolve()
    capacity = SLOTS_PER_CORE * max(cores, 1)
    table = network_shares.MEASURED.read_text() if table is None and network_shares.MEASURED.exists() else table or ""
    measured, means = network_shares.read_measured(table), read_means(table)
    pending = plans(listing(tree), capacity, measured, means)
    if only:
        pending = [p for p in pending if re.search(only, p.name)]
    if scripts:
        pending += script_plans(scripts, capacity, measured, means, read_seconds(table), len(pending) + 10000)
        pending.sort(key=lambda p: (-p.cost, p.index))
    pool = tree / "pool"
    shutil.rmtree(pool, ignore_errors=True)
    pool.mkdir(parents=True)
    testfile = (tree / "CTestTestfile.cmake").read_text()
    meter = SpareMeter() if measure else None
    running, procs = [], {}
    last_start, failed, records = -STAGGER, [], []
    began = time.monotonic()
    busy_time = 0.0
    print(f"network_pool: {len(pending)} tests on {cores} cores ({capacity} cpu slots), "
          f"{sum(not p.alone for p in pending)} may run beside others", file=out, flush=True)
    while pending or running:
        now = time.monotonic()
        if meter:
            meter.sample(now)
        for entry in list(running):
            plan, started = entry
            proc, folder, log = procs[plan.name]
            if proc.poll() is None:
                continue
            running.remove(entry)
            took = now - started
            busy_time += took
            log.seek(0)
            print(log.read(), end="", file=out, flush=True)
            log.close()
            last = folder / "Testing" / "Temporary" / "LastTest.log"
            records.append(last.read_text(errors="replace") if last.exists() else "")
            # A script records its own outcome; the pool only ran it.
            if proc.returncode != 0 and plan.command is None:
                failed.append(plan.name)
            print(f"network_pool: {plan.name} ended after {took:.0f} s"
                  f"{' (failed)' if proc.returncode else ''}, {len(running)} running", file=out, flush=True)
        spare = meter.spare() if meter else None
        gate_open = scripts_after is None or pathlib.Path(scripts_after).exists()
        for plan in pending:
            if may_start(plan, running, now, last_start, capacity, spare, jobs, gate_open):
                folder = pool / str(plan.index)
                folder.mkdir()
                (folder / "CTestTestfile.cmake").write_text(testfile)
                log = tempfile.TemporaryFile("w+", dir=folder)
                cmd = ["ctest", "--test-dir", str(folder), "-R", f"^{re.escape(plan.name)}$", "--output-on-failure",
                       "--timeout", str(timeout), "--repeat", "until-pass:2"]
                if plan.command is not None:
                    cmd = ["bash", "-c", plan.command]
                procs[plan.name] = (subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT), folder, log)
                beside = ", ".join(r.name for r, _ in running)
                print(f"network_pool: start {plan.name} (share {plan.start_share} then {plan.run_share})"
                      f"{' beside ' + beside if beside else ''}", file=out, flush=True)
                running.append((plan, now))
                pending.remove(plan)
                last_start = now
                break
        time.sleep(TICK)
    (tree / "Testing" / "Temporary").mkdir(parents=True, exist_ok=True)
    (tree / "Testing" / "Temporary" / "LastTest.log").write_text("".join(records))
    wall = time.monotonic() - began
    print(f"network_pool: {busy_time:.0f} s of test time in {wall:.0f} s, {busy_time / max(wall, 1):.2f} at a time",
          file=out, flush=True)
    if failed:
        print("network_pool: failed: " + " ".join(failed), file=out, flush=True)
    return 1 if failed else 0


def self_test():
    cap = 200

    def t(name, *props):
        return {"name": name, "properties": [{"name": "LABELS", "value": ["network"]}, *props]}

    def p(name, value):
        return {"name": name, "value": value}

    tests = [
        t("light"),
        t("heavy_start", p("COST", 90)),
        t("declared", p("RESOURCE_GROUPS", [{"requirements": [{".type": "cpu", "slots": 40}]}])),
        t("unknown"),
        t("marked"),
        t("serial", p("RUN_SERIAL", True)),
        t("lock_a", p("RESOURCE_LOCK", ["relay"])),
        t("lock_b", p("RESOURCE_LOCK", ["relay"])),
        {"name": "unit", "properties": [{"name": "LABELS", "value": ["x"]}]},
    ]
    table = ("light 30  # 10 s, mean 10\nheavy_start 170  # 150 s, mean 48\nmarked alone  # why\n"
             "lock_a 30  # 5 s, mean 20\nlock_b 30\n")
    got = {x.name: x for x in plans(tests, cap, network_shares.read_measured(table), read_means(table))}
    assert list(got) == ["heavy_start", "light", "declared", "unknown", "marked", "serial", "lock_a", "lock_b"], \
        list(got)
    # (start share, running share, alone) of each: a peak with room, a mean with room, the machine for the unknown.
    want = {"light": (40, 20, False), "heavy_start": (200, 72, False), "declared": (40, 40, False),
            "unknown": (200, 200, True), "marked": (200, 200, True), "serial": (200, 200, True),
            "lock_a": (40, 30, False), "lock_b": (40, 40, False)}
    for name, w in want.items():
        assert (got[name].start_share, got[name].run_share, got[name].alone) == w, (name, w, vars(got[name]))
    h, light, lock_a, lock_b, unknown = (got[n] for n in ("heavy_start", "light", "lock_a", "lock_b", "unknown"))
    cases = [
        # (test, running as (plan, started at), now, last start, spare, expected, why)
        (unknown, [], 0, -99, 0.0, True, "anything starts on an empty machine"),
        (light, [(h, 0)], 6, 0, None, False, "beside a start-up that takes the machine"),
        (light, [(h, 0)], 13, 0, None, True, "beside the same test once it is warm"),
        (light, [(h, 0)], 13, 10, None, False, "within the stagger of the last start"),
        (light, [(h, 0)], 13, 0, 20.0, False, "the cores had too little to spare"),
        (light, [(h, 0)], 13, 0, 30.0, True, "enough to spare"),
        (unknown, [(light, 0)], 30, 0, None, False, "a test that runs alone waits for the machine"),
        (light, [(unknown, 0)], 30, 0, None, False, "nothing starts beside one that runs alone"),
        (lock_b, [(lock_a, 0)], 30, 0, None, False, "one holder of a lock at a time"),
        (lock_b, [(light, 0)], 30, 0, None, True, "another lock's holder is no bar"),
        (light, [(lock_a, 0), (lock_b, 0)], 30, 0, None, False, "at most the jobs given"),
    ]
    for plan, running, now, last, spare, expected, why in cases:
        assert may_start(plan, running, now, last, cap, spare, 2) == expected, why
    stat = "cpu  9 9 9 9 9 9 9 9 0 0\ncpu0 10 5 3 100 2 0 0 0 0 0\ncpu1 50 0 10 40 0 0 0 0 0 0\ncpu2 1 1 1 1 1 1 1 1 0 0\n"
    assert spare_of(stat, {"cpu0", "cpu1"}) == (147, 220), spare_of(stat, {"cpu0", "cpu1"})
    assert read_means(network_shares.MEASURED.read_text()), "the committed table gives no means"

    # A pass over a tree of small scripted tests: the lock's holders never overlap, the alone test has the machine,
    # the light ones run side by side, a test that fails once passes on its second run, a failing test fails the
    # pass, and the joined records name every attempt.
    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        marks = d / "marks"
        script = d / "t.py"
        script.write_text(
            "import sys, time, pathlib\n"
            "name, secs, mode = sys.argv[1], float(sys.argv[2]), sys.argv[3]\n"
            f"marks = pathlib.Path({str(marks)!r})\n"
            "with marks.open('a') as f: f.write(f'{name} start {time.monotonic()}\\n')\n"
            "time.sleep(secs)\n"
            "with marks.open('a') as f: f.write(f'{name} end {time.monotonic()}\\n')\n"
            f"once = pathlib.Path({str(d)!r}) / (name + '.once')\n"
            "if mode == 'flaky' and not once.exists(): once.touch(); sys.exit(1)\n"
            f"if mode == 'gate': (pathlib.Path({str(d)!r}) / 'gate').touch()\n"
            "sys.exit(1 if mode == 'fail' else 0)\n")
        rows = [("a_light", 1.5, "ok", ""), ("b_light", 1.5, "ok", ""), ("c_lock", 0.5, "ok", "relay"),
                ("d_lock", 0.5, "ok", "relay"), ("e_alone", 0.5, "ok", ""), ("f_flaky", 0.2, "flaky", ""),
                ("g_fail", 0.2, "fail", ""), ("h_gate", 0.5, "gate", "")]
        lines = []
        for name, secs, mode, lock in rows:
            lines.append(f"add_test([=[{name}]=] {sys.executable} {script} {name} {secs} {mode})\n")
            props = "LABELS network" + (f" RESOURCE_LOCK {lock}" if lock else "")
            lines.append(f"set_tests_properties([=[{name}]=] PROPERTIES {props})\n")
        (d / "CTestTestfile.cmake").write_text("".join(lines))
        table = ("a_light 30\nb_light 30\nc_lock 30\nd_lock 30\nf_flaky 30\ng_fail 30\nh_gate 30\n"
                 "script:s_after 30  # 99 s, mean 10\nscript:s_fail 30\n")
        # Two scripts that wait for the gate h_gate opens at its end, the first of highest cost, the other failing.
        scripts = [{"name": "s_after", "command": f"{sys.executable} {script} s_after 0.2 ok"},
                   {"name": "s_fail", "command": f"{sys.executable} {script} s_fail 0.2 fail"}]
        global STAGGER, WARM_UP
        saved = STAGGER, WARM_UP
        STAGGER, WARM_UP = 0.1, 0.1
        log = io.StringIO()
        try:
            rc = run_pool(d, 2, 60, 3, measure=False, table=table, out=log, scripts=scripts,
                          scripts_after=d / "gate")
        finally:
            STAGGER, WARM_UP = saved
        assert rc == 1, "a failing test did not fail the pass"
        failed_line = [line for line in log.getvalue().splitlines() if line.startswith("network_pool: failed:")]
        assert failed_line and "g_fail" in failed_line[0] and "s_fail" not in failed_line[0], failed_line
        spans = {}
        for line in marks.read_text().splitlines():
            name, what, at = line.split()
            spans.setdefault(name, []).append((what, float(at)))

        def span(name):
            starts = [a for w, a in spans[name] if w == "start"]
            ends = [a for w, a in spans[name] if w == "end"]
            return starts[0], ends[-1]

        def overlap(x, y):
            (s1, e1), (s2, e2) = span(x), span(y)
            return s1 < e2 and s2 < e1

        assert overlap("a_light", "b_light"), "the light tests did not run side by side"
        assert not overlap("c_lock", "d_lock"), "two holders of one lock ran at once"
        for other in spans:
            assert other == "e_alone" or not overlap("e_alone", other), f"e_alone ran beside {other}"
        assert len([w for w, _ in spans["f_flaky"] if w == "start"]) == 2, "the flaky test was not run again"
        joined = (d / "Testing" / "Temporary" / "LastTest.log").read_text()
        for name, *_ in rows:
            assert re.search(rf"^\d+/\d+ Testing: {name}$", joined, re.M), f"no record of {name}"
        assert span("s_after")[0] >= span("h_gate")[1], "a script started before its gate opened"
        assert "s_fail" in spans, "the failing script did not run"
    got = {x.name: x for x in script_plans([{"name": "m", "command": "c"}, {"name": "u", "command": "c"}], cap,
                                            network_shares.read_measured("script:m 100  # 40 s, mean 30\n"),
                                            read_means("script:m 100  # 40 s, mean 30\n"),
                                            read_seconds("script:m 100  # 40 s, mean 30\n"), 500)}
    assert (got["m"].start_share, got["m"].run_share, got["m"].cost, got["m"].alone) == (120, 45, 40.0, False), \
        vars(got["m"])
    assert got["u"].alone and got["u"].command == "c", "a script without a share runs alone"
    print("network_pool: self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("tree")
    ap.add_argument("--cores", type=int, required=True)
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--jobs", type=int, default=0, help="most tests at once (default: the cores and one more)")
    ap.add_argument("--only", help="only the tests whose names this regular expression finds")
    ap.add_argument("--scripts", help="further commands to run in the pool: one JSON object a line, name and command")
    ap.add_argument("--scripts-after", help="no script starts before this path exists")
    a = ap.parse_args(argv[1:])
    scripts = []
    if a.scripts:
        scripts = [json.loads(line) for line in pathlib.Path(a.scripts).read_text().splitlines() if line.strip()]
    return run_pool(a.tree, a.cores, a.timeout, a.jobs or a.cores + 1, only=a.only, scripts=scripts,
                    scripts_after=a.scripts_after)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
