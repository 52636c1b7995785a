#!/usr/bin/env python3
"""Writes func_cases.txt: the residual built-in functions' expected results
from Python's str, datetime and decimal over a seeded corpus. Texts are
written as hex of their UTF-8 bytes.

Where Python and the Unicode definitions the functions follow part ways, the
corpus keeps to the Unicode side: str.strip() also removes U+001C..U+001F,
which have no White_Space property, so trim is computed with the property's
own list; str.upper/lower are the full default mappings (with the final sigma
rule for lower), as the functions are."""
import datetime
import decimal
import os
import random

rng = random.Random(20261219)
WHITE = [0x9, 0xA, 0xB, 0xC, 0xD, 0x20, 0x85, 0xA0, 0x1680] + list(range(0x2000, 0x200B)) + \
        [0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
WS = "".join(chr(c) for c in WHITE)
ALPHABET = list("aAbBzZ09 _-%") + ["é", "É", "ß", "ǆ", "ǅ", "Σ", "σ", "ς", "İ", "ı", "ŉ", "ﬁ", "ΐ", "Ω", "ä",
                                      "\u3000", "\u2029", "\t", "\x1c", "\u200b", "😀", "Ａ", "ｚ", "ῼ"]


def text(n):
    return "".join(rng.choice(ALPHABET) for _ in range(n))


def hx(s):
    return s.encode("utf-8").hex() or "-"


out = []
for _ in range(400):
    s = text(rng.randint(0, 8))
    out.append("str length %s %d" % (hx(s), len(s)))
    out.append("str toupper %s %s" % (hx(s), hx(s.upper())))
    out.append("str tolower %s %s" % (hx(s), hx(s.lower())))
    out.append("str trim %s %s" % (hx(s), hx(s.strip(WS))))
    start = rng.randint(0, 9)
    if rng.random() < 0.3:
        out.append("sub %s %d -1 %s" % (hx(s), start, hx(s[start:])))
    else:
        length = rng.randint(0, 9)
        out.append("sub %s %d %d %s" % (hx(s), start, length, hx(s[start:start + length])))
    t = s[rng.randint(0, len(s)):][:rng.randint(0, 3)] if rng.random() < 0.6 else text(rng.randint(0, 2))
    out.append("search indexof %s %s %d" % (hx(s), hx(t), s.find(t)))
    out.append("search contains %s %s %d" % (hx(s), hx(t), int(t in s)))
    out.append("search startswith %s %s %d" % (hx(s), hx(t), int(s.startswith(t))))
    out.append("search endswith %s %s %d" % (hx(s), hx(t), int(s.endswith(t))))

epoch = datetime.datetime(1970, 1, 1)
lo = int((datetime.datetime(1, 1, 2) - epoch).total_seconds())
hi = int((datetime.datetime(9999, 12, 30) - epoch).total_seconds())
for _ in range(400):
    utc = rng.randint(lo, hi)
    offset = rng.randint(-14 * 60, 14 * 60) * 60 + rng.choice([0, 0, 0, rng.randint(-59, 59)])
    local = epoch + datetime.timedelta(seconds=utc + offset)
    days = (local.date() - epoch.date()).days
    secs = local.hour * 3600 + local.minute * 60 + local.second
    minutes = int(offset / 60)  # toward zero
    out.append("dt %d %d %d %d %d %d %d %d %d %d %d" % (utc, offset, local.year, local.month, local.day, local.hour,
                                                      local.minute, local.second, days, secs, minutes))

decimal.getcontext().prec = 60
for _ in range(300):
    scale = rng.randint(0, 6)
    mant = rng.randint(-10 ** rng.randint(1, 12), 10 ** rng.randint(1, 12))
    if rng.random() < 0.2:
        mant = (mant // 10 ** max(scale - 1, 0)) * 10 ** max(scale - 1, 0) + rng.choice([0, 5, -5])
    d = decimal.Decimal(mant).scaleb(-scale)
    c = d.to_integral_value(decimal.ROUND_CEILING)
    f = d.to_integral_value(decimal.ROUND_FLOOR)
    r = d.to_integral_value(decimal.ROUND_HALF_UP)  # halves away from zero
    out.append("dec %s %s %s %s" % (d, c, f, r))
for _ in range(300):
    x = rng.choice([rng.uniform(-1e6, 1e6), rng.randint(-100, 100) + 0.5, rng.uniform(-3, 3),
                    0.49999999999999994, -0.49999999999999994, 2.5, -2.5, 4503599627370497.0])
    e = decimal.Decimal(x)
    vals = [float(e.to_integral_value(m)) for m in (decimal.ROUND_CEILING, decimal.ROUND_FLOOR, decimal.ROUND_HALF_UP)]
    out.append("dbl %s %s %s %s" % (x.hex(), vals[0].hex(), vals[1].hex(), vals[2].hex()))

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "func_cases.txt"), "w") as fh:
    fh.write("\n".join(out) + "\n")
