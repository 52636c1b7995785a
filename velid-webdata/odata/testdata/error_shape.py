#!/usr/bin/env python3
"""Checks OData error bodies against the OData 4.01 JSON error shape with
Python's own json parser: one member "error" holding string code and message,
an optional string target and optional details, each an object with string
code and message, an optional string target and nothing that is not a string,
an object of params or an instance annotation.

Usage: error_shape.py <file>, the file holding "<length>\\n<body>\\n" records.
Exits 1 naming every body that does not have the shape.
"""
import json
import sys


def problem(body):
    try:
        doc = json.loads(body)
    except ValueError as e:
        return "not JSON: %s" % e
    if not isinstance(doc, dict) or list(doc) != ["error"]:
        return "not a single member error"
    e = doc["error"]
    if not isinstance(e, dict) or not isinstance(e.get("code"), str) or not isinstance(e.get("message"), str):
        return "error without string code and message"
    for k, v in e.items():
        if k in ("code", "message") or (k == "target" and isinstance(v, str)) or (k == "details" and isinstance(v, list)):
            continue
        return "member %s" % k
    for d in e.get("details", []):
        if not isinstance(d, dict) or not isinstance(d.get("code"), str) or not isinstance(d.get("message"), str):
            return "detail without string code and message"
        for k, v in d.items():
            if k in ("code", "message") or (k == "target" and isinstance(v, str)) or \
                    (k == "params" and isinstance(v, dict)) or k.startswith("@"):
                continue
            return "detail member %s" % k
    return None


def main():
    data = open(sys.argv[1], "rb").read()
    at, bad, n = 0, 0, 0
    while at < len(data):
        nl = data.index(b"\n", at)
        size = int(data[at:nl])
        body = data[nl + 1:nl + 1 + size].decode("utf-8")
        at = nl + 1 + size + 1
        n += 1
        why = problem(body)
        if why:
            bad += 1
            print("%s: %s" % (why, body[:300]))
    if n == 0:
        print("no bodies")
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
