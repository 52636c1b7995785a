#!/usr/bin/env python3
"""Expected date and date-time-with-offset texts from Python's datetime module,
for the forms both share. Writes time_cases.txt next to this script:
    date|<days since 1970-01-01>|<text>
    dto|<UTC seconds since 1970>|<microseconds>|<offset seconds>|<text>
"""
import datetime as dt
import os
import random

rng = random.Random(7)
lines = []
epoch = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
for _ in range(300):
    days = rng.randrange(dt.date(1, 1, 1).toordinal(), dt.date(9999, 12, 31).toordinal() + 1)
    d = dt.date.fromordinal(days)
    lines.append("date|%d|%s" % (days - dt.date(1970, 1, 1).toordinal(), d.isoformat()))
for special in ("2000-02-29", "1900-03-01", "0001-01-01", "9999-12-31", "1970-01-01"):
    d = dt.date.fromisoformat(special)
    lines.append("date|%d|%s" % (d.toordinal() - dt.date(1970, 1, 1).toordinal(), special))
for _ in range(400):
    secs = rng.randrange(-62135596800 + 86400, 253402300799 - 86400)
    micro = rng.choice([0, 0, rng.randrange(1, 1000) * 1000, rng.randrange(1, 1000000)])
    off = rng.choice([0, 3600, -3600, 19800, -10800, 30, -86399, 86399, rng.randrange(-86399, 86400)])
    tz = dt.timezone(dt.timedelta(seconds=off))
    local = (epoch + dt.timedelta(seconds=secs, microseconds=micro)).astimezone(tz)
    spec = "seconds" if micro == 0 else ("milliseconds" if micro % 1000 == 0 else "microseconds")
    text = local.isoformat(timespec=spec)
    if text.endswith("+00:00"):
        text = text[:-6] + "Z"
    # Python writes the offset's seconds only when present, as the canonical text does.
    assert dt.datetime.fromisoformat(text.replace("Z", "+00:00")) == local
    lines.append("dto|%d|%d|%d|%s" % (secs, micro, off, text))
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "time_cases.txt")
with open(out, "w") as f:
    f.write("\n".join(lines) + "\n")
print(len(lines), "cases")
