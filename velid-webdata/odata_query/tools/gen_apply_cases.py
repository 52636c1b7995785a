#!/usr/bin/env python3
"""Writes testdata/abnf_apply_cases.tsv from the OASIS OData Aggregation ABNF test cases.

Usage: gen_apply_cases.py <odata-aggregation-testcases.yaml> <out.tsv>

Every case becomes one row. A case whose query string holds $apply, $filter
or $orderby is split into those options: columns mode (apply, filter or
orderby), FailAt inside that option's value (or "-"; a negative case keeps
FailAt only on the option it falls in, "x" on the others, which are not
checked), the case name and the option's value. A case with none of these
options (a context URL, $compute, a bare expression) is one row of mode
"none" with the case name and the reason in the last column. Tabs, line feeds
and backslashes are written as \\t, \\n and \\\\.
"""
import sys

import yaml

OPTIONS = {"$apply": "apply", "$filter": "filter", "$orderby": "orderby"}


def esc(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = yaml.load(f.read(), Loader=yaml.BaseLoader)  # every scalar stays text
    rows = []
    for case in doc["TestCases"]:
        text = case["Input"]
        name = case["Name"]
        fail_at = int(case["FailAt"]) if "FailAt" in case else None
        start = text.find("?") + 1 if case["Rule"] == "odataRelativeUri" else 0
        if case["Rule"] == "odataRelativeUri" and start == 0:
            rows.append(["none", "-", name, "a resource path or context URL: not an option the expression parser reads"])
            continue
        if case["Rule"] not in ("queryOptions", "odataRelativeUri"):
            rows.append(["none", "-", name, "a bare expression of the rule " + case["Rule"] + ", not a query option"])
            continue
        found = []
        at = start
        for part in text[start:].split("&"):
            eq = part.find("=")
            option = part[:eq] if eq >= 0 else part
            if option in OPTIONS:
                value_at = at + eq + 1
                mark = "-"
                if fail_at is not None:
                    inside = value_at <= fail_at <= at + len(part)
                    mark = str(fail_at - value_at) if inside else "x"
                found.append([OPTIONS[option], mark, name, part[eq + 1:]])
            at += len(part) + 1
        if not found:
            rows.append(["none", "-", name, "holds no $apply, $filter or $orderby (" + text.split("=")[0] + ")"])
            continue
        rows.extend(found)
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write("# mode\tfail_at\tname\tvalue (or the reason a case is not read)\n")
        for r in rows:
            out.write("\t".join(esc(c) for c in r) + "\n")


main()
