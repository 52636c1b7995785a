#!/usr/bin/env python3
"""Expected detector outputs for scripted packet arrivals, computed by a model of
send-time grouping and the delay-trend detector written independently from
their rules (below), not from the C++ code.

Writes trendline_cases.txt next to this script. Each case starts with a line
    case <name>
followed by one line per packet, fed in order:
    send_us arrival_us size | deltas state threshold trend modified_trend
deltas is 1 when the packet completed a group (the detector then ran), state is
N, O or U (normal, overusing, underusing) after the packet, threshold the
adaptive threshold after it, trend the last fitted trend and modified_trend the
last scaled trend ("nan" before the detector first compared one). The system
clock equals the arrival clock. Re-run after changing the rules or the
scenarios; the tests read the committed file.

    python3 gen_trendline_cases.py            write the file
    python3 gen_trendline_cases.py --check    also show that each altered rule
                                              (MUTATIONS) changes the output

The rules the model encodes (defaults: window 20, no sort, no cap):
  grouping (5 ms send-time groups)
    first packet starts the current group; a packet sent before the current
    group's first send time is ignored; a packet joins the current group when
    its send time equals the group's send time, or it is part of a burst
    (arrival at most 5 ms after the group's latest arrival, arrival delta below
    its send delta from the group's send time, arrival less than 100 ms after
    the group's first arrival), or it was sent at most 5 ms after the group's
    first send time. Otherwise the current group is complete: with a previous
    group, send delta = send time difference of the groups' latest send times,
    arrival delta = difference of their latest arrivals (a clock jump of 3 s
    or a third consecutive negative arrival delta resets everything); a
    non-negative arrival delta gives deltas.
  detector, for each deltas
    delta = arrival delta - send delta (ms); deltas counted up to 1000;
    accumulated += delta; smoothed = 0.9 smoothed + 0.1 accumulated;
    window of (arrival ms since first, smoothed); when full (20), trend is the
    least-squares slope (kept when all arrival times are equal), else the
    previous trend.
    fewer than 2 deltas: normal, nothing else. modified = min(n, 60) x trend x 4;
    above threshold: over-use time = send delta / 2 when unset else += send
    delta, counter += 1; overusing when time > 10 ms, counter > 1 and trend >=
    previous trend (time 0, counter 0). Below -threshold: underusing, else
    normal (time unset, counter 0). previous trend = trend.
    threshold: unchanged when |modified| > threshold + 15, else
    threshold += k (|modified| - threshold) min(now - last, 100 ms), k = 0.039
    below the threshold else 0.0087, no change on the first call; clamped to
    6..600; last = now always.
"""
import math
import os
import sys

DEFAULT = dict(k_up=0.0087, k_down=0.039, gain_cap=60, time_cap_ms=100, smoothing=0.9,
               trend_must_rise=True, burst_us=5000)

# Each altered rule must change at least one expected output (--check).
MUTATIONS = {
    "up-gain 0.0095": dict(k_up=0.0095),
    "gain cap 50 deltas": dict(gain_cap=50),
    "time cap 200 ms": dict(time_cap_ms=200),
    "smoothing 0.8": dict(smoothing=0.8),
    "no rising-trend condition": dict(trend_must_rise=False),
    "burst threshold 6 ms": dict(burst_us=6000),
}

GROUP_US = 5000
WINDOW = 20


def ms_rounded(us):
    # Whole milliseconds, halves away from zero.
    return (us + 500) // 1000 if us >= 0 else -((-us + 500) // 1000)


class Group:
    def __init__(self):
        self.size = 0
        self.first_send = None
        self.send = None
        self.first_arrival = None
        self.complete = None  # None: minus infinity
        self.system = None


class Grouping:
    def __init__(self, r):
        self.r = r
        self.reset()

    def reset(self):
        self.cur = Group()
        self.prev = Group()
        self.reordered = 0

    def add(self, send, arrival, system, size):
        """Returns (send_delta_us, arrival_delta_us) or None."""
        cur = self.cur
        out = None
        if cur.complete is None:
            cur.first_send = cur.send = send
            cur.first_arrival = arrival
        elif send < cur.first_send:
            return None
        elif self.same_group(send, arrival):
            cur.send = max(cur.send, send)
        else:
            if self.prev.complete is not None:
                send_delta = cur.send - self.prev.send
                arrival_delta = cur.complete - self.prev.complete
                system_delta = cur.system - self.prev.system
                if arrival_delta - system_delta >= 3_000_000:
                    self.reset()
                    return None
                if arrival_delta < 0:
                    self.reordered += 1
                    if self.reordered >= 3:
                        self.reset()
                        return None
                else:
                    self.reordered = 0
                    out = (send_delta, arrival_delta)
            self.prev = cur
            cur = self.cur = Group()
            cur.first_send = cur.send = send
            cur.first_arrival = arrival
        cur.size += size
        cur.complete = arrival
        cur.system = system
        return out

    def same_group(self, send, arrival):
        cur = self.cur
        if send == cur.send:
            return True
        arrival_delta = arrival - cur.complete
        send_delta = send - cur.send
        if (arrival_delta <= self.r["burst_us"] and arrival_delta < send_delta and
                arrival - cur.first_arrival <= 99_999):
            return True
        return send - cur.first_send <= GROUP_US


class Detector:
    def __init__(self, r):
        self.r = r
        self.n = 0
        self.first_arrival_ms = None
        self.accumulated = 0.0
        self.smoothed = 0.0
        self.hist = []
        self.threshold = 12.5
        self.modified = math.nan
        self.last_update_ms = None
        self.prev_trend = 0.0
        self.over_time = -1.0
        self.over_count = 0
        self.state = "N"

    def update(self, recv_delta_ms, send_delta_ms, arrival_ms):
        r = self.r
        delta = recv_delta_ms - send_delta_ms
        self.n = min(self.n + 1, 1000)
        if self.first_arrival_ms is None:
            self.first_arrival_ms = arrival_ms
        self.accumulated += delta
        self.smoothed = r["smoothing"] * self.smoothed + (1 - r["smoothing"]) * self.accumulated
        self.hist.append((float(arrival_ms - self.first_arrival_ms), self.smoothed))
        if len(self.hist) > WINDOW:
            self.hist.pop(0)
        trend = self.prev_trend
        if len(self.hist) == WINDOW:
            slope = fit_slope(self.hist)
            if slope is not None:
                trend = slope
        self.detect(trend, send_delta_ms, arrival_ms)

    def detect(self, trend, ts_delta, now_ms):
        r = self.r
        if self.n < 2:
            self.state = "N"
            return
        modified = min(self.n, r["gain_cap"]) * trend * 4.0
        self.modified = modified
        if modified > self.threshold:
            if self.over_time == -1:
                self.over_time = ts_delta / 2
            else:
                self.over_time += ts_delta
            self.over_count += 1
            if (self.over_time > 10 and self.over_count > 1 and
                    (trend >= self.prev_trend or not r["trend_must_rise"])):
                self.over_time = 0
                self.over_count = 0
                self.state = "O"
        elif modified < -self.threshold:
            self.over_time = -1
            self.over_count = 0
            self.state = "U"
        else:
            self.over_time = -1
            self.over_count = 0
            self.state = "N"
        self.prev_trend = trend
        self.adapt(modified, now_ms)

    def adapt(self, modified, now_ms):
        r = self.r
        if self.last_update_ms is None:
            self.last_update_ms = now_ms
        if abs(modified) > self.threshold + 15:
            self.last_update_ms = now_ms
            return
        k = r["k_down"] if abs(modified) < self.threshold else r["k_up"]
        dt = min(now_ms - self.last_update_ms, r["time_cap_ms"])
        self.threshold += k * (abs(modified) - self.threshold) * dt
        self.threshold = min(max(self.threshold, 6.0), 600.0)
        self.last_update_ms = now_ms


def fit_slope(points):
    n = len(points)
    x_avg = sum(p[0] for p in points) / n
    y_avg = sum(p[1] for p in points) / n
    num = 0.0
    den = 0.0
    for x, y in points:
        num += (x - x_avg) * (y - y_avg)
        den += (x - x_avg) * (x - x_avg)
    if den == 0:
        return None
    return num / den


def run(packets, r):
    grouping = Grouping(r)
    detector = Detector(r)
    rows = []
    for send, arrival, size in packets:
        deltas = grouping.add(send, arrival, arrival, size)
        if deltas is not None:
            send_delta_us, arrival_delta_us = deltas
            detector.update(arrival_delta_us / 1000, send_delta_us / 1000, ms_rounded(arrival))
        rows.append((send, arrival, size, 1 if deltas is not None else 0, detector.state,
                     detector.threshold, detector.prev_trend, detector.modified))
    return rows


# Scenarios ---------------------------------------------------------------

def paced(groups, per_group=2, gap_us=20_000, spread_us=1_000, size=1200):
    """Groups of packets sent gap_us apart; queue(i) gives the i-th group's extra delay (µs)."""
    def build(queue, start_us=0, base_us=40_000, pauses=()):
        out = []
        t = start_us
        for i in range(groups):
            if i in pauses:
                t += pauses[i]
            for j in range(per_group):
                send = t + j * spread_us
                out.append((send, send + base_us + queue(i), size))
            t += gap_us
        return out
    return build


def queue_builds_and_drains():
    # Flat, then 3 ms more queueing per group, flat, 2 ms less per group, and
    # after a 250 ms sending pause flat again.
    def queue(i):
        if i < 30:
            return 0
        if i < 70:
            return (i - 29) * 3_000
        if i < 90:
            return 40 * 3_000
        if i < 120:
            return 40 * 3_000 - (i - 89) * 2_000
        return 40 * 3_000 - 30 * 2_000
    return paced(150)(queue, pauses={120: 250_000})


def bursts_within_a_group():
    # Packets sent 10 ms apart, each its own send-time group, arriving in
    # clumps: gaps of 4 and 5 ms join the group as a burst, 6 ms does not,
    # and no burst lasts 100 ms. The link slowly falls behind, then catches up.
    gaps = [4_000, 6_000, 5_000, 12_000, 6_000, 15_000, 4_000, 6_000, 22_000]
    out = []
    send = 0
    arrival = 30_000
    for i in range(160):
        out.append((send, arrival, 1000 + (i % 3) * 100))
        send += 10_000
        g = gaps[i % len(gaps)]
        if 60 <= i < 100:
            g += 1_000
        elif i >= 120:
            g = max(g - 1_000, 1_000)
        arrival += g
    return out


def delay_jump():
    # A steady queue that jumps by 90 ms in one group and stays there.
    def queue(i):
        return 0 if i < 40 else 90_000
    return paced(80, per_group=1)(queue)


def falling_trend_above_threshold():
    # The queue grows by 3.5 ms a group for four groups and then holds: the
    # fitted trend crosses the threshold as the growth stops and falls for the
    # next groups while still above it, so the over-use never counts.
    def queue(i):
        return min(max(i - 29, 0), 4) * 3_500
    return paced(64, per_group=1)(queue)


def late_and_early_arrivals():
    # A packet sent before the current group's start is ignored, and packets
    # that arrive before the current group's latest arrival join it as a burst.
    out = []
    for i in range(40):
        send = i * 15_000
        arrival = 20_000 + send + (i % 4) * 1_500
        out.append((send, arrival, 800))
        if i == 12:
            out.append((send - 40_000, arrival + 500, 800))
    # Two packets arriving before the group sent at 585 ms completed.
    out.append((40 * 15_000, 20_000 + 39 * 15_000 - 3_000, 800))
    out.append((41 * 15_000, 20_000 + 39 * 15_000 - 2_000, 800))
    for i in range(42, 70):
        send = i * 15_000
        out.append((send, 20_000 + send + 2_000, 800))
    return out


SCENARIOS = [
    ("queue_builds_and_drains", queue_builds_and_drains),
    ("bursts_within_a_group", bursts_within_a_group),
    ("delay_jump", delay_jump),
    ("falling_trend_above_threshold", falling_trend_above_threshold),
    ("late_and_early_arrivals", late_and_early_arrivals),
]


def fmt(x):
    return "nan" if math.isnan(x) else repr(float(x))


def render(r):
    lines = []
    for name, make in SCENARIOS:
        lines.append("case %s" % name)
        for row in run(make(), r):
            lines.append("%d %d %d | %d %s %s %s %s" % (row[:5] + tuple(fmt(v) for v in row[5:])))
    return lines


def differs(a, b):
    for x, y in zip(a, b):
        if x.split("|")[1].split()[:2] != y.split("|")[1].split()[:2]:
            return True
        for u, v in zip(x.split("|")[1].split()[2:], y.split("|")[1].split()[2:]):
            fu, fv = float(u), float(v)
            if math.isnan(fu) != math.isnan(fv):
                return True
            if not math.isnan(fu) and abs(fu - fv) > 1e-9 * max(1.0, abs(fu)):
                return True
    return False


def main():
    lines = render(DEFAULT)
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "trendline_cases.txt"), "w") as f:
        f.write("# Generated by gen_trendline_cases.py; do not edit.\n")
        for line in lines:
            f.write(line + "\n")
    if "--check" in sys.argv:
        ok = True
        for name, change in MUTATIONS.items():
            r = dict(DEFAULT, **change)
            caught = [case for case, make in SCENARIOS
                      if differs(render_case(make, DEFAULT), render_case(make, r))]
            print("%-28s %s" % (name, ", ".join(caught) if caught else "NOT CAUGHT"))
            ok = ok and bool(caught)
        states = {}
        for case, make in SCENARIOS:
            states[case] = "".join(sorted({row[4] for row in run(make(), DEFAULT)}))
        print("states per case:", states)
        return 0 if ok else 1
    return 0


def render_case(make, r):
    return ["%d %d %d | %d %s %s %s %s" % (row[:5] + tuple(fmt(v) for v in row[5:])) for row in run(make(), r)]


if __name__ == "__main__":
    sys.exit(main())
