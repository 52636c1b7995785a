#!/usr/bin/env python3
"""Prints the tests of a ctest run that failed, each with its time and the
last lines of its output, read from the run's own log.

    python3 scripts/failed_tests.py build/ci [lines]

scripts/test.sh calls it at the end of a failing run, so the names and the
reason stand at the foot of a long log, where a reader of its tail sees them.
Prints nothing when the build folder has no failed tests.
"""

import pathlib
import re
import sys

BLOCK = re.compile(r"^\d+/\d+ Testing: (?P<name>.+)$", re.M)


def failed_blocks(log: str):
    starts = list(BLOCK.finditer(log))
    for i, m in enumerate(starts):
        end = starts[i + 1].start() if i + 1 < len(starts) else len(log)
        block = log[m.start():end]
        if "\nTest Failed." not in block:
            continue
        out = block.split("\nOutput:\n", 1)[-1]
        out = out.split("\n", 1)[-1] if out.startswith("-") else out
        out = out.split("<end of output>", 1)[0]
        t = re.search(r"Test time = +([\d.]+) sec", block)
        yield m.group("name"), (t.group(1) if t else "?"), out.rstrip("\n").splitlines()


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = pathlib.Path(sys.argv[1])
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    # LastTestsFailed.log outlives a run that passes; the run's own log does not.
    log = build / "Testing" / "Temporary" / "LastTest.log"
    if not log.is_file():
        return 0
    failed = list(failed_blocks(log.read_text(errors="replace")))
    if failed:
        print(f"failed in {build}: {', '.join(name for name, _, _ in failed)}")
    for name, seconds, out in failed:
        print(f"--- {name} ({seconds} s), the last {min(lines, len(out))} of {len(out)} lines:")
        for ln in out[-lines:]:
            print(f"    {ln[:300]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
