#!/usr/bin/env python3
"""FNV-1a with the 128-bit offset basis and prime, on Python's integers.

Reads lines of "=" followed by the input in hex; writes each digest as 32 hex
digits, one a line.
"""
import sys

BASIS = 0x6C62272E07BB014262B821756295C58D
PRIME = 2**88 + 0x13B
MASK = 2**128 - 1

for line in sys.stdin:
    data = bytes.fromhex(line.strip()[1:])
    h = BASIS
    for byte in data:
        h ^= byte
        h = (h * PRIME) & MASK
    print(f"{h:032x}")
