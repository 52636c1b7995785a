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
Prints nothing when the build folder holds no run.
"""

import argparse
import pathlib
import re
import sys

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
    """Each test's labels as CMake wrote them (the run's log names them only for some ctest versions)."""
    out = {}
    # A tree whose tests are another tree's (scripts/test.sh's build/ci-network names build/ci in a subdirs line).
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


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("count", nargs="?", type=int, default=10)
    p.add_argument("--limit", type=float, default=60.0)
    a = p.parse_args()
    build = pathlib.Path(a.build)
    log = build / "Testing" / "Temporary" / "LastTest.log"
    if not log.is_file():
        return 0
    tests = sorted(timed_tests(log.read_text(errors="replace")), reverse=True)
    if not tests:
        return 0
    known = label_list(build)
    total = sum(s for s, _, _ in tests)
    print(f"slowest of {len(tests)} tests in {build} ({total:.0f} s of test time in all):")
    for seconds, name, labels in tests[:a.count]:
        labels = labels or known.get(name, [])
        print(f"  {seconds:8.1f} s  {name}  [{';'.join(labels)}]")
    unexplained = [(s, n) for s, n, lab in tests
                   if s > a.limit and not any(x.startswith("slow:") for x in (lab or known.get(n, [])))]
    for seconds, name in unexplained:
        print(f"  over {a.limit:.0f} s without a \"slow:<why>\" label: {name} ({seconds:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
