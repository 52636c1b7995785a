#!/usr/bin/env python3
"""Prints the tests of a ctest run that failed, each with its time and the
last lines of its output, read from the run's own log.

    python3 scripts/failed_tests.py build/ci [lines]
    python3 scripts/failed_tests.py --retried build/ci-network [lines]

scripts/test.sh calls it at the end of a failing run, so the names and the
reason stand at the foot of a long log, where a reader of its tail sees them.
A test run again (ctest --repeat until-pass) counts by its last attempt;
--retried prints those that failed first and then passed, with the failed
attempt's output, so a test that only sometimes passes stays in sight in a
run that passed. Prints nothing when there are none.
"""

import pathlib
import re
import sys

BLOCK = re.compile(r"^\d+/\d+ Testing: (?P<name>.+)$", re.M)
NOT_OK = re.compile(r"^\s*not ok \d+ ")
DIAGNOSIS_LINES = 16


def attempts(log: str):
    """Each attempt in the log's order: name, failed, seconds, output lines."""
    starts = list(BLOCK.finditer(log))
    for i, m in enumerate(starts):
        end = starts[i + 1].start() if i + 1 < len(starts) else len(log)
        block = log[m.start():end]
        out = block.split("\nOutput:\n", 1)[-1]
        out = out.split("\n", 1)[-1] if out.startswith("-") else out
        out = out.split("<end of output>", 1)[0]
        t = re.search(r"Test time = +([\d.]+) sec", block)
        yield m.group("name"), "\nTest Failed." in block, (t.group(1) if t else "?"), out.rstrip("\n").splitlines()


def not_ok_blocks(out):
    """Each TAP "not ok" line with the lines of its YAML diagnosis (up to its
    closing "...", at most DIAGNOSIS_LINES), so the failing case and its
    error show even when the output's tail holds only later cases."""
    for i, ln in enumerate(out):
        if not NOT_OK.match(ln):
            continue
        block = [ln]
        for more in out[i + 1:i + 1 + DIAGNOSIS_LINES]:
            block.append(more)
            if more.strip() == "...":
                break
        yield block


def failed_blocks(log: str, retried: bool = False):
    """The failed attempts of the tests whose last attempt failed or, with
    `retried`, of those whose last attempt passed after a failed one."""
    runs = list(attempts(log))
    last = {name: failed for name, failed, _, _ in runs}
    for name, failed, seconds, out in runs:
        if failed and last[name] != retried:
            yield name, seconds, out


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    args = sys.argv[1:]
    retried = args[:1] == ["--retried"]
    args = args[1:] if retried else args
    if not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = pathlib.Path(args[0])
    lines = int(args[1]) if len(args) > 1 else 20
    # LastTestsFailed.log outlives a run that passes; the run's own log does not.
    log = build / "Testing" / "Temporary" / "LastTest.log"
    if not log.is_file():
        return 0
    failed = list(failed_blocks(log.read_text(errors="replace"), retried))
    if failed:
        what = "passed only when run again" if retried else "failed"
        print(f"{what} in {build}: {', '.join(dict.fromkeys(name for name, _, _ in failed))}")
    for name, seconds, out in failed:
        for block in not_ok_blocks(out):
            print(f"--- {name}: {block[0].strip()}")
            for ln in block[1:]:
                print(f"    {ln[:300]}")
        print(f"--- {name} ({seconds} s), the last {min(lines, len(out))} of {len(out)} lines:")
        for ln in out[-lines:]:
            print(f"    {ln[:300]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
