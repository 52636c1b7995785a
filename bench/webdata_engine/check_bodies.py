#!/usr/bin/env python3
"""Reads every body webdata_engine_bench answers with Python's own JSON reader.

Runs the bench with --check --dump into a temporary folder, then compares each
body's ids (in order) and "@odata.count" with SQLite's answer written beside it.
Exits 1 on the first difference, 2 when the bench fails.

    python3 bench/webdata_engine/check_bodies.py build/release/bench/webdata_engine_bench [--rows N]
"""

import json
import pathlib
import subprocess
import sys
import tempfile


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    bench, extra = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory() as out:
        run = subprocess.run([bench, "--check", "--dump", out, *extra], check=False)
        if run.returncode != 0:
            print(f"check_bodies: the bench ended with status {run.returncode}", file=sys.stderr)
            return 2
        answers = sorted(pathlib.Path(out).glob("*.sqlite.json"))
        if not answers:
            print("check_bodies: the bench wrote no answers", file=sys.stderr)
            return 2
        for theirs in answers:
            label = theirs.name[: -len(".sqlite.json")]
            sql = json.loads(theirs.read_text(encoding="utf-8"))
            body = json.loads((theirs.parent / f"{label}.json").read_text(encoding="utf-8"))
            ids = [row["Id"] for row in body["value"]]
            count = body.get("@odata.count")
            if ids != sql["ids"] or count != sql["count"]:
                print(f"check_bodies: {label}: {len(ids)} ids, count {count}; "
                      f"SQLite {len(sql['ids'])} ids, count {sql['count']}", file=sys.stderr)
                return 1
        print(f"check_bodies: {len(answers)} bodies read by Python's json agree with SQLite")
    return 0


if __name__ == "__main__":
    sys.exit(main())
