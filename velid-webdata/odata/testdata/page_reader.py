"""Reads what a client of the paged reads sees, with Python's own decoders.

  page_reader.py token TOKEN   prints the skip token's bytes (base64url, unpadded)
  page_reader.py page FILE     prints a page's Ids on one line, its next link
                               (or nothing) on the next
"""
import base64
import json
import sys

mode, arg = sys.argv[1], sys.argv[2]
if mode == "token":
    print(base64.urlsafe_b64decode(arg + "=" * (-len(arg) % 4)).decode("ascii"))
else:
    with open(arg, encoding="utf-8") as f:
        body = json.load(f)
    print(" ".join(str(row["Id"]) for row in body["value"]))
    print(body.get("@odata.nextLink", ""))
