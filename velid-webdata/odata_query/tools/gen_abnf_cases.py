#!/usr/bin/env python3
"""Writes testdata/abnf_expr_cases.tsv from the OASIS OData ABNF test cases.

Usage: gen_abnf_cases.py <odata-abnf-testcases.yaml> <out.tsv>

Keeps the cases whose rule is an expression or the $filter/$orderby option
(commonExpr, boolCommonExpr, filter, orderby/orderBy). Columns: rule, mode
(filter or orderby), FailAt (or "-"), the length of the option-name prefix
("$filter=") the test strips, the case name and the input. Tabs, line feeds
and backslashes in the last two are written as \\t, \\n and \\\\.
"""
import json
import re
import sys

import yaml

RULES = {"commonExpr": "filter", "boolCommonExpr": "filter", "filter": "filter", "orderby": "orderby",
         "orderBy": "orderby"}


def esc(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")
    # A plain YAML scalar may not hold a tab, yet one input does (a blank made
    # of a tab): quote such lines so the tab survives.
    for i, line in enumerate(lines):
        m = re.match(r"^(\s*Input: )(.*\t.*)$", line)
        if m:
            lines[i] = m.group(1) + json.dumps(m.group(2))
    doc = yaml.load("\n".join(lines), Loader=yaml.BaseLoader)  # every scalar stays text
    rows = []
    for case in doc["TestCases"]:
        rule = case.get("Rule")
        if rule not in RULES:
            continue
        text = str(case["Input"])
        prefix = 0
        if rule in ("filter", "orderby", "orderBy"):
            eq = text.find("=")
            prefix = eq + 1 if eq >= 0 else 0
        fail = case.get("FailAt")
        rows.append("\t".join([rule, RULES[rule], "-" if fail is None else str(fail), str(prefix),
                               esc(" ".join(str(case.get("Name", "")).split())), esc(text)]))
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write("# rule\tmode\tfail_at\tprefix\tname\tinput\n")
        for r in rows:
            out.write(r + "\n")


if __name__ == "__main__":
    main()
