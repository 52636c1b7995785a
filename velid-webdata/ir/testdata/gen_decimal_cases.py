#!/usr/bin/env python3
"""Expected results for the decimal tests, computed with Python's decimal and
fractions modules (independent arbitrary-precision arithmetic).

Writes decimal_cases.txt next to this script, one case a line:
    op|a|b|expected
where expected is the canonical text of the result, "none" when the operation
has no representable result, or "error" for a rejected parse. Re-run after
changing the rules below; the tests read the committed file.

The rules the oracle encodes (96-bit magnitude, scale 0..28):
  add, sub   exact at the larger scale, else none
  mul        exact at scale sa+sb when that is <= 28 and fits; else the largest
             scale <= min(28, sa+sb) whose half-even rounding fits
  div        the smallest exact scale >= max(0, sa-sb) whose truncated quotient
             fits; else the largest scale <= 28 whose half-even rounding fits
  rem        truncated remainder (sign of the dividend) at the larger scale
  round      half away from zero to the scale, then zero padding while it fits
"""
import decimal
import fractions
import os
import random
import re
import struct

decimal.getcontext().prec = 400
decimal.getcontext().Emax = 999999
decimal.getcontext().Emin = -999999
D = decimal.Decimal
F = fractions.Fraction
MAX = 2**96 - 1
MAXS = 28

def parts(d):
    sign, digits, exp = d.as_tuple()
    mant = int("".join(map(str, digits))) if digits else 0
    return mant, -exp, bool(sign)

def text(mant, scale, neg):
    s = str(mant).rjust(scale + 1, "0")
    if scale:
        s = s[:-scale] + "." + s[-scale:]
    return ("-" if neg and mant else "") + s

def dtext(d):
    m, s, n = parts(d)
    return text(m, s, n)

def frac_of(d):
    return F(d)

def round_half_even(fr):
    """Nearest integer to a non-negative fraction, ties to even."""
    q, r = divmod(fr.numerator, fr.denominator)
    if 2 * r > fr.denominator or (2 * r == fr.denominator and q % 2 == 1):
        q += 1
    return q

def op_add(a, b, sub=False):
    ma, sa, na = parts(a)
    mb, sb, nb = parts(b)
    s = max(sa, sb)
    va = (-1 if na else 1) * ma * 10 ** (s - sa)
    vb = (-1 if nb else 1) * mb * 10 ** (s - sb)
    v = va - vb if sub else va + vb
    if abs(v) > MAX:
        return "none"
    return text(abs(v), s, v < 0)

def op_mul(a, b):
    ma, sa, na = parts(a)
    mb, sb, nb = parts(b)
    neg = na != nb
    p = ma * mb
    s = sa + sb
    if s <= MAXS and p <= MAX:
        return text(p, s, neg)
    for t in range(min(MAXS, s), -1, -1):
        q = round_half_even(F(p, 10 ** (s - t)))
        if q <= MAX:
            return text(q, t, neg)
    return "none"

def op_div(a, b):
    ma, sa, na = parts(a)
    mb, sb, nb = parts(b)
    if mb == 0:
        return "none"
    neg = na != nb
    q = F(ma, 10 ** sa) / F(mb, 10 ** sb)
    for t in range(max(0, sa - sb), MAXS + 1):
        x = q * 10 ** t
        if x.numerator // x.denominator > MAX:
            break
        if x.denominator == 1:
            return text(x.numerator, t, neg)
    for t in range(MAXS, -1, -1):
        v = round_half_even(q * 10 ** t)
        if v <= MAX:
            return text(v, t, neg)
    return "none"

def op_rem(a, b):
    if b == 0:
        return "none"
    r = a % b  # truncated remainder, exponent = min of the two
    m, s, n = parts(r)
    s2 = max(parts(a)[1], parts(b)[1])
    m = m * 10 ** (s2 - s) if s2 >= s else m
    return text(m, s2, n)

def op_round(a, scale):
    if scale > MAXS:
        return "none"
    m, s, n = parts(a)
    if s > scale:
        q = a.quantize(D(1).scaleb(-scale), rounding=decimal.ROUND_HALF_UP)
        m, s, n = parts(q)
    while s < scale and m * 10 <= MAX:
        m *= 10
        s += 1
    return text(m, s, n)

def op_to_i64(a):
    q = int(a.quantize(D(1), rounding=decimal.ROUND_HALF_UP))
    return str(q) if -2**63 <= q < 2**63 else "none"

def op_int_digits(a):
    ip = abs(int(a))  # truncates toward zero
    return "0" if ip == 0 else str(len(str(ip)))

def op_cmp(a, b):
    return str((a > b) - (a < b))

CANON = re.compile(r"-?[0-9]+(\.[0-9]+)?\Z")

def op_parse(t):
    if not CANON.match(t):
        return "error"
    d = D(t)
    m, s, n = parts(d)
    if s > MAXS or m > MAX:
        return "error"
    return text(m, s, n)

def op_from_f64(x):
    r = repr(x)
    d = D(r)
    m, s, n = parts(d)
    if s < 0:
        m, s = m * 10 ** (-s), 0
    if s > MAXS or m > MAX:
        return "none"
    return text(m, s, n)

def format_double(x):
    r = repr(x)
    if r == "nan":
        return "NaN"
    if r in ("inf", "-inf"):
        return r.replace("inf", "INF")
    if "e" in r:
        mant, exp = r.split("e")
        return mant + "e" + str(int(exp))
    return r

def rand_dec(rng):
    kind = rng.random()
    if kind < 0.25:
        m = rng.randrange(0, 1000)
    elif kind < 0.5:
        m = rng.randrange(0, 10 ** rng.randrange(1, 20))
    elif kind < 0.8:
        m = rng.randrange(0, 2 ** rng.randrange(60, 97))
    else:
        m = MAX - rng.randrange(0, 1000)
    s = rng.choice([0, 0, 1, 2, 3, 5, 10, 18, 27, 28, rng.randrange(0, 29)])
    return D(text(m, s, rng.random() < 0.4))

def main():
    rng = random.Random(20261216)
    lines = []
    fixed = ["0", "1", "-1", "0.5", "-0.5", "1.50", "2.5", "-2.5", "0.0000000000000001", "3",
             "79228162514264337593543950335", "-79228162514264337593543950335",
             "7.9228162514264337593543950335", "0.0000000000000000000000000001",
             "9223372036854775807.5", "-9223372036854775808.4", "-9223372036854775808.5",
             "1.255", "123.456", "0.001", "-123.9", "100", "0.1", "0.2", "0.3", "10", "1000000"]
    decs = [D(x) for x in fixed] + [rand_dec(rng) for _ in range(160)]
    pairs = [(a, b) for a in decs[:len(fixed)] for b in decs[:len(fixed)]]
    pairs += [(rand_dec(rng), rand_dec(rng)) for _ in range(600)]
    for a, b in pairs:
        lines.append("add|%s|%s|%s" % (dtext(a), dtext(b), op_add(a, b)))
        lines.append("sub|%s|%s|%s" % (dtext(a), dtext(b), op_add(a, b, sub=True)))
        lines.append("mul|%s|%s|%s" % (dtext(a), dtext(b), op_mul(a, b)))
        lines.append("div|%s|%s|%s" % (dtext(a), dtext(b), op_div(a, b)))
        lines.append("rem|%s|%s|%s" % (dtext(a), dtext(b), op_rem(a, b)))
        lines.append("cmp|%s|%s|%s" % (dtext(a), dtext(b), op_cmp(a, b)))
    for a in decs:
        for s in (0, 1, 2, 3, 10, 28, 29):
            lines.append("round|%s|%d|%s" % (dtext(a), s, op_round(a, s)))
        lines.append("to_i64|%s||%s" % (dtext(a), op_to_i64(a)))
        lines.append("int_digits|%s||%s" % (dtext(a), op_int_digits(a)))
    texts = ["0", "-0.5", "007.10", "+1", "1.", ".5", "1.2.3", "1e3", " 1", "", "-", "-0",
             "0." + "0" * 28, "0." + "0" * 29, "1." + "1" * 29, "79228162514264337593543950335",
             "79228162514264337593543950336", "-79228162514264337593543950336", "0000000000000000000000000000000000000001",
             "1_000", "1,5", "٣", "12a", "--1", "-.5", "0.1234567890123456789012345678"]
    for t in texts:
        lines.append("parse|%s||%s" % (t, op_parse(t)))
    doubles = [0.0, -0.0, 0.1, 100.0, 1.0, 1e16, 1e15, 1e-4, 1e-5, 1e-30, 1e30, 1.5e16, -3.5e-5,
               123456789.125, 2.0 ** 96, 2.0 ** 95, 1e28, 7.9e28, 8e28, 5e-324, 1.7976931348623157e308,
               0.30000000000000004, 9007199254740993.0, 1e-7, 1.5e-7, 1e22, 1e21, 12345678901234567890.0]
    for _ in range(400):
        bits = rng.getrandbits(64)
        x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if x == x and abs(x) != float("inf"):
            doubles.append(x)
        doubles.append(rng.uniform(-1e6, 1e6))
        doubles.append(rng.uniform(-1, 1) * 10 ** rng.randrange(-12, 30))
    for x in doubles:
        bits = struct.unpack("<Q", struct.pack("<d", x))[0]
        lines.append("from_f64|%016x||%s" % (bits, op_from_f64(x)))
        lines.append("format_double|%016x||%s" % (bits, format_double(x)))
    for x in (float("nan"), float("inf"), float("-inf")):
        bits = struct.unpack("<Q", struct.pack("<d", x))[0]
        lines.append("format_double|%016x||%s" % (bits, format_double(x)))
        lines.append("from_f64|%016x||none" % bits)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "decimal_cases.txt")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(len(lines), "cases")

main()
