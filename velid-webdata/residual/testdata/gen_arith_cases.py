#!/usr/bin/env python3
"""Expected results for the residual arithmetic tests, computed with Python's
int, decimal, fractions and datetime (independent arbitrary-precision and
calendar arithmetic).

Writes arith_cases.txt next to this script, one case a line:
    op|left|right|expected
Operands and results are written as
    i:<int64>   m:<decimal text>   f:<double bits, hex>   ns:<duration nanoseconds>
    date:<y>-<m>-<d>   dto:<y>-<m>-<d>T<h>:<mi>:<s>.<nanos>@<offset seconds>
(a dto in its own offset's local time) and a failure as err:<message>.
Re-run after changing the rules below; the tests read the committed file.

Decimal results follow the IR's checked operations (96-bit magnitude, scale
0..28): add/sub exact at the larger scale; mul exact at scale sa+sb when that
is <= 28 and fits, else the largest scale <= min(28, sa+sb) whose half-even
rounding fits; div the smallest exact scale >= max(0, sa-sb) whose quotient
fits, else the largest scale <= 28 whose half-even rounding fits; mod the
truncated remainder at the larger scale. Durations scaled by numbers round to
the nanosecond, halves away from zero (decimals after the checked operation).
"""
import datetime
import decimal
import fractions
import os
import random
import struct

decimal.getcontext().prec = 400
D = decimal.Decimal
F = fractions.Fraction
MAX = 2**96 - 1
MAXS = 28
I64 = 2**63
MAXNS = (2**63 - 1) * 10**6
DAYNS = 86400 * 10**9


def dtext(mant, scale):
    neg = mant < 0
    s = str(abs(mant)).rjust(scale + 1, "0")
    if scale:
        s = s[:-scale] + "." + s[-scale:]
    return ("-" if neg and mant else "") + s


def half_even(fr):
    q, r = divmod(fr.numerator, fr.denominator)  # floor
    twice = 2 * r
    if twice > fr.denominator or (twice == fr.denominator and q % 2):
        q += 1
    return q


def half_away(fr):
    a = abs(fr)
    q = (a.numerator * 2 + a.denominator) // (2 * a.denominator)
    return q if fr >= 0 else -q


def trunc(fr):
    q = abs(fr.numerator) // fr.denominator
    return q if fr >= 0 else -q


def fits(m):
    return abs(m) <= MAX


def dec_mul(a, sa, b, sb):
    exact = F(a, 10**sa) * F(b, 10**sb)
    if sa + sb <= MAXS and fits(a * b):
        return a * b, sa + sb
    for s in range(min(MAXS, sa + sb), -1, -1):
        m = half_even(exact * 10**s)
        if fits(m):
            return m, s
    return None


def dec_div(a, sa, b, sb):
    q = F(a, 10**sa) / F(b, 10**sb)
    for s in range(max(0, sa - sb), MAXS + 1):
        v = q * 10**s
        if v.denominator == 1:
            if fits(v.numerator):
                return v.numerator, s
            break
    for s in range(MAXS, -1, -1):
        m = half_even(q * 10**s)
        if fits(m):
            return m, s
    return None


def dec_op(op, a, sa, b, sb):
    if op in ("Add", "Sub"):
        s = max(sa, sb)
        x, y = a * 10**(s - sa), b * 10**(s - sb)
        m = x + y if op == "Add" else x - y
        return (m, s) if fits(m) else None
    if op == "Mul":
        return dec_mul(a, sa, b, sb)
    if op == "Div":
        return dec_div(a, sa, b, sb)
    s = max(sa, sb)  # Mod
    x, y = a * 10**(s - sa), b * 10**(s - sb)
    m = abs(x) % abs(y)
    return (m if x >= 0 else -m), s


def rand_i64(rng):
    k = rng.choice([3, 10, 40, 62, 63])
    v = rng.randrange(-(2**k), 2**k)
    return max(-I64, min(I64 - 1, v))


def rand_dec(rng):
    s = rng.choice([0, 0, 1, 2, 3, 5, 10, 18, 28])
    m = rng.randrange(0, 2 ** rng.choice([4, 20, 50, 80, 96]))
    if rng.random() < 0.4:
        m = -m
    return m, s


def rand_ns(rng):
    k = rng.choice([0, 10, 30, 40, 60, 82])
    v = rng.randrange(-(2**k), 2**k + 1)
    return max(-MAXNS, min(MAXNS, v))


def dur(ns):
    return "err:duration out of range" if abs(ns) > MAXNS else "ns:%d" % ns


def fbits(x):
    return "f:%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def numbers(out, rng):
    ops = ["Add", "Sub", "Mul", "Div", "Mod"]
    for _ in range(600):
        op = rng.choice(ops)
        a = rand_i64(rng)
        b, sb = rand_dec(rng)
        if rng.random() < 0.05:
            b = 0
        left, right = ("i:%d" % a, "m:" + dtext(b, sb))
        x, sx, y, sy = a, 0, b, sb
        if rng.random() < 0.5:
            left, right = right, left
            x, sx, y, sy = b, sb, a, 0
        if op in ("Div", "Mod") and y == 0:
            want = "err:division by zero"
        else:
            r = dec_op(op, x, sx, y, sy)
            want = "err:decimal overflow" if r is None else "m:" + dtext(*r)
        out.append("%s|%s|%s|%s" % (op, left, right, want))
    for _ in range(300):
        op = rng.choice(ops)
        a, b = rand_i64(rng), rand_i64(rng)
        if rng.random() < 0.05:
            b = rng.choice([0, -1])
        if op in ("Div", "Mod") and b == 0:
            want = "err:division by zero"
        else:
            if op == "Add":
                v = a + b
            elif op == "Sub":
                v = a - b
            elif op == "Mul":
                v = a * b
            elif op == "Div":
                v = trunc(F(a, b))
            else:
                v = a - trunc(F(a, b)) * b
            want = "i:%d" % v if -I64 <= v < I64 else "err:int64 overflow"
        out.append("%s|i:%d|i:%d|%s" % (op, a, b, want))


def durations(out, rng):
    for _ in range(900):
        n = rand_ns(rng)
        op = rng.choice(["Mul", "Div", "DivBy"])
        kind = rng.choice(["i", "m", "f"])
        if kind == "i":
            k = rand_i64(rng) if rng.random() < 0.3 else rng.randrange(-1000, 1001)
            num = "i:%d" % k
            if op == "Mul":
                want = dur(n * k)
            elif k == 0:
                want = "err:division by zero"
            else:
                want = dur(half_away(F(n, k)))
        elif kind == "m":
            k, s = rand_dec(rng) if rng.random() < 0.3 else (rng.randrange(-10**6, 10**6), rng.choice([0, 1, 2, 3, 6]))
            num = "m:" + dtext(k, s)
            if op != "Mul" and k == 0:
                want = "err:division by zero"
            else:
                r = dec_mul(n, 0, k, s) if op == "Mul" else dec_div(n, 0, k, s)
                if r is None:
                    want = "err:duration out of range"
                else:
                    m = half_away(F(r[0], 10**r[1]))
                    want = "err:duration out of range" if not fits(m) else dur(m)
        else:
            k = rng.choice([0.5, 1.5, -2.5, 3.0, 1e-3, 7.25, -0.1, 1e10, 1e-12, 0.0, 1 / 3])
            num = fbits(k)
            c = float(n)
            if op != "Mul" and k == 0.0:
                want = "err:division by zero"
            else:
                x = c * k if op == "Mul" else c / k
                if x != x or abs(x) == float("inf"):
                    want = "err:duration out of range"
                else:
                    r = half_away(F(x))
                    want = "err:duration out of range" if abs(r) >= 1.7e38 else dur(r)
        out.append("%s|ns:%d|%s|%s" % (op, n, num, want))


def rand_date(rng):
    if rng.random() < 0.5:  # around leap days
        y = rng.choice([1900, 2000, 2023, 2024, 2100, 2400, 1, 9999])
        base = datetime.date(y, 2, 28) if y not in (1, 9999) else datetime.date(y, 6, 1)
        return base + datetime.timedelta(days=rng.randrange(-3, 4))
    return datetime.date(1, 1, 1) + datetime.timedelta(days=rng.randrange(0, 3652059))


def datetxt(d):
    return "date:%d-%d-%d" % (d.year, d.month, d.day)


def dates(out, rng):
    for _ in range(400):
        d = rand_date(rng)
        if rng.random() < 0.3:
            e = rand_date(rng)
            out.append("Sub|%s|%s|ns:%d" % (datetxt(d), datetxt(e), (d - e).days * DAYNS))
            continue
        op = rng.choice(["Add", "Sub"])
        days = rng.randrange(-800, 801)
        ns = days * DAYNS
        if rng.random() < 0.15:
            ns += rng.choice([1, -1, 3600 * 10**9, 36 * 3600 * 10**9])
            out.append("%s|%s|ns:%d|err:date %s duration needs a whole number of days" % (op, datetxt(d), ns, op))
            continue
        try:
            r = d + datetime.timedelta(days=days if op == "Add" else -days)
        except OverflowError:
            continue  # outside Python's calendar; the table test covers the range limit
        out.append("%s|%s|ns:%d|%s" % (op, datetxt(d), ns, datetxt(r)))


def rand_dto(rng):
    d = rand_date(rng)
    if d.year in (1, 9999):
        d = d.replace(year=rng.choice([2, 9998]))
    t = datetime.datetime(d.year, d.month, d.day, rng.randrange(24), rng.randrange(60), rng.randrange(60))
    off = rng.choice([0, 3600, -18000, 19800, 50400, -43200, 2700, -1])
    return t, rng.randrange(10**9), off


def dtotxt(t, nanos, off):
    return "dto:%d-%d-%dT%d:%d:%d.%d@%d" % (t.year, t.month, t.day, t.hour, t.minute, t.second, nanos, off)


def utc(t, off):
    return t - datetime.timedelta(seconds=off)


def date_times(out, rng):
    for _ in range(400):
        t, n, off = rand_dto(rng)
        if rng.random() < 0.4:
            u, m, uoff = rand_dto(rng)
            secs = (utc(t, off) - utc(u, uoff)) // datetime.timedelta(seconds=1)
            out.append("Sub|%s|%s|ns:%d" % (dtotxt(t, n, off), dtotxt(u, m, uoff), secs * 10**9 + n - m))
            continue
        op = rng.choice(["Add", "Sub"])
        shift = rng.choice([rng.randrange(-10**15, 10**15), rng.randrange(-400 * DAYNS, 400 * DAYNS),
                            rng.randrange(-10**9, 10**9)])
        total = n + (shift if op == "Add" else -shift)
        secs, nanos = divmod(total, 10**9)
        try:
            r = t + datetime.timedelta(seconds=secs)
        except OverflowError:
            continue
        out.append("%s|%s|ns:%d|%s" % (op, dtotxt(t, n, off), shift, dtotxt(r, nanos, off)))


def main():
    rng = random.Random(20261219)
    out = []
    numbers(out, rng)
    durations(out, rng)
    dates(out, rng)
    date_times(out, rng)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "arith_cases.txt")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


main()
