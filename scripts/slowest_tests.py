#!/usr/bin/env python3
"""Prints the slowest tests of a ctest run, each with its time and labels,
read from the run's own log, and the tests over a limit that carry no label
saying why they are slow.

    python3 scripts/slowest_tests.py build/ci [count] [--limit SECONDS]

scripts/test.sh calls it after each ctest pass, so the test phase's budget is
visible in every log: which tests cost most, and whether each long one says why
(a label "slow:<reason>" in its CMake properties, for example "slow:browser" or
"slow:soak"). A test that takes longer than the limit (60 s unless told) on the
full machine without such a label is listed; the list informs, it fails nothing.
Prints nothing when the build folder holds no run. --self-test checks the
label lookup on a small tree of its own.
"""

import argparse
import contextlib
import io
import json
import pathlib
import re
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"^\d+/\d+ Testing: (?P<name>.+)$", re.M)
TIME = re.compile(r"Test time = +(?P<seconds>[\d.]+) sec")
LABELS = re.compile(r'^Labels: (?P<labels>.*)$', re.M)


def timed_tests(log: str):
    starts = list(BLOCK.finditer(log))
    for i, m in enumerate(starts):
        end = starts[i + 1].start() if i + 1 < len(starts) else len(log)
        block = log[m.start():end]
        t = TIME.search(block)
        if not t:
            continue
        labels = LABELS.search(block)
        yield (float(t.group("seconds")), m.group("name"),
               labels.group("labels").split() if labels else [])


def label_list(build: pathlib.Path):
    """Each test's labels, as ctest itself reads the tree (the run's log names them only for some ctest versions).

    Asking ctest covers every way a test is declared: the test programs' suites are written by
    cmake/TavricGtestSuites.cmake into include files of their own, in a quoting of their own, and a tree may
    name another's tests (scripts/test.sh's build/ci-network names build/ci in a subdirs line)."""
    try:
        # ctest writes a LastTest.log of its own into the tree it is pointed at, even only listing; pointed at a
        # folder that names the build's tests, it leaves the run's log (read here and by failed_tests.py) alone.
        with tempfile.TemporaryDirectory() as tmp:
            (pathlib.Path(tmp) / "CTestTestfile.cmake").write_text(f'subdirs("{build.resolve()}")\n')
            listed = subprocess.run(["ctest", "--test-dir", tmp, "--show-only=json-v1"],
                                    capture_output=True, text=True, timeout=300, check=True).stdout
        out = {}
        for t in json.loads(listed).get("tests", []):
            for prop in t.get("properties", []):
                if prop.get("name") == "LABELS":
                    out[t["name"]] = list(prop.get("value") or [])
        return out
    except (OSError, subprocess.SubprocessError, ValueError):
        return label_list_from_files(build)


def label_list_from_files(build: pathlib.Path):
    """The labels of tests declared by add_test in CTestTestfile.cmake files, where ctest cannot be asked."""
    out = {}
    trees = [build]
    top = build / "CTestTestfile.cmake"
    if top.is_file():
        trees += [pathlib.Path(m.group(1)) for m in re.finditer(r'^subdirs\("(/[^"]+)"\)', top.read_text(), re.M)]
    for f in (f for tree in trees for f in tree.rglob("CTestTestfile.cmake")):
        for m in re.finditer(r'set_tests_properties\((\S+) PROPERTIES (.*)\)\s*$', f.read_text(errors="replace"), re.M):
            lab = re.search(r'LABELS "([^"]*)"', m.group(2))
            if lab:
                # CMake writes a name as [=[name]=].
                name = re.sub(r'^\[(=*)\[(.*)\]\1\]$', r'\2', m.group(1))
                out[name] = lab.group(1).split(";")
    return out


def self_test() -> int:
    """A tree whose one slow test is a test program's suite, declared as cmake/TavricGtestSuites.cmake writes it,
    and another a plain add_test: both slow ones carry a "slow:" label, so neither may be listed as unexplained;
    and the run's log, which scripts/failed_tests.py reads after, is left as it was."""
    with tempfile.TemporaryDirectory() as tmp:
        build = pathlib.Path(tmp)
        (build / "suites.cmake").write_text(
            "add_test([==[prog.SlowSuite]==] [==[/bin/true]==] [==[--gtest_filter=SlowSuite.*]==])\n"
            "set_tests_properties([==[prog.SlowSuite]==] PROPERTIES WORKING_DIRECTORY [==[/]==]"
            " [==[LABELS]==] [==[prog;slow:a-suite]==] [==[TIMEOUT]==] [==[600]==])\n")
        (build / "CTestTestfile.cmake").write_text(
            f'include("{build}/suites.cmake")\n'
            'add_test([=[plain_slow]=] "/bin/true")\n'
            'set_tests_properties([=[plain_slow]=] PROPERTIES LABELS "network;slow:a-soak" TIMEOUT "600")\n'
            'add_test([=[plain_fast]=] "/bin/true")\n')
        log = build / "Testing" / "Temporary"
        log.mkdir(parents=True)
        (log / "LastTest.log").write_text("".join(
            f"{i}/3 Testing: {name}\n{i}/3 Test: {name}\nOutput:\n----\n<end of output>\n"
            f"Test time = {secs:8.2f} sec\n" for i, (name, secs) in
            enumerate([("prog.SlowSuite", 75.0), ("plain_slow", 90.5), ("plain_fast", 0.3)], 1)))
        before = (log / "LastTest.log").read_text()
        found = io.StringIO()
        with contextlib.redirect_stdout(found):
            report(build, 10, 60.0)
        text = found.getvalue()
        if (log / "LastTest.log").read_text() != before:
            print("slowest_tests self-test failed: the report rewrote the run's LastTest.log", file=sys.stderr)
            return 1
    want = ["slowest of 3 tests", "90.5 s  plain_slow  [network;slow:a-soak]",
            "75.0 s  prog.SlowSuite  [prog;slow:a-suite]"]
    missing = [w for w in want if w not in text]
    if missing or "without a" in text:
        print(f"slowest_tests self-test failed: missing {missing} in:\n{text}", file=sys.stderr)
        return 1
    print("slowest_tests self-test: ok")
    return 0


def report(build: pathlib.Path, count: int, limit: float) -> None:
    log = build / "Testing" / "Temporary" / "LastTest.log"
    if not log.is_file():
        return
    tests = sorted(timed_tests(log.read_text(errors="replace")), reverse=True)
    if not tests:
        return
    known = label_list(build)
    total = sum(s for s, _, _ in tests)
    print(f"slowest of {len(tests)} tests in {build} ({total:.0f} s of test time in all):")
    for seconds, name, labels in tests[:count]:
        labels = labels or known.get(name, [])
        print(f"  {seconds:8.1f} s  {name}  [{';'.join(labels)}]")
    unexplained = [(s, n) for s, n, lab in tests
                   if s > limit and not any(x.startswith("slow:") for x in (lab or known.get(n, [])))]
    for seconds, name in unexplained:
        print(f"  over {limit:.0f} s without a \"slow:<why>\" label: {name} ({seconds:.1f} s)")


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("count", nargs="?", type=int, default=10)
    p.add_argument("--limit", type=float, default=60.0)
    a = p.parse_args()
    report(pathlib.Path(a.build), a.count, a.limit)
    return 0


if __name__ == "__main__":
    sys.exit(main())
