#!/usr/bin/env python3
"""Writes testdata/abnf_front_cases.tsv from the OASIS OData ABNF test cases.

Usage: gen_abnf_front_cases.py <odata-abnf-testcases.yaml> <out.tsv>

Keeps the cases whose rule is a resource path or a query string
(resourcePath, queryOptions, expand, select). Columns: rule, FailAt (or "-"),
the case name and the input. Tabs, line feeds and backslashes in the last two
are written as \\t, \\n and \\\\.
"""
import json
import re
import sys

import yaml

RULES = ("resourcePath", "queryOptions", "expand", "select")


def esc(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")
    # A plain YAML scalar may not hold a tab, yet one input does: quote such
    # lines so the tab survives.
    for i, line in enumerate(lines):
        m = re.match(r"^(\s*Input: )(.*\t.*)$", line)
        if m:
            lines[i] = m.group(1) + json.dumps(m.group(2))
    doc = yaml.load("\n".join(lines), Loader=yaml.BaseLoader)  # every scalar stays text
    rows = []
    for case in doc["TestCases"]:
        if case.get("Rule") not in RULES:
            continue
        fail = case.get("FailAt")
        rows.append("\t".join([case["Rule"], "-" if fail is None else str(fail),
                               esc(" ".join(str(case.get("Name", "")).split())), esc(str(case["Input"]))]))
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write("# rule\tfail_at\tname\tinput\n")
        for r in rows:
            out.write(r + "\n")


if __name__ == "__main__":
    main()
