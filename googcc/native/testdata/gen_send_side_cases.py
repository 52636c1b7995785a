#!/usr/bin/env python3
"""Expected targets of the send-side bandwidth estimation for scripted inputs,
from a model written independently from its rules (below), not from the C++.
The loss-based estimator gets no feedback here, so it is never ready and the
classic fraction-lost controller, the start phase and the RTT back-off decide.

Writes send_side_cases.txt next to this script. Each case starts with
    case <name>
followed by one command per line, each ending in "=> <target_rate_bps>
<current_target_bps> <fraction_loss>":
    minmax <min_bps> <max_bps>      send <bps> <t_us>        recv <t_us> <bps>
    delay <t_us> <bps>              lost <t_us> <lost> <n>   rtt <t_us> <rtt_us>
    prop <t_us> <rtt_us>            sent <t_us>              tick <t_us>

    python3 gen_send_side_cases.py            write the file
    python3 gen_send_side_cases.py --check    also show that each altered rule
                                              (MUTATIONS) changes the output

Rules:
  limits: r = min(r, delay limit, max configured); below min configured ->
    min configured. target_rate = max(min configured, min(target, receiver)).
  min/max: min = max(min, 5 kbps); max = max(max, min) if positive else 1e9.
  send: delay limit = inf, set target with limits, clear the history.
  recv/delay: limit = rate (0 = inf), re-apply limits.
  lost: first report time set once; with n > 0, expected = n + pending; under
    20 only counters change; else fraction = min(255, max(0, lost + pending
    lost) x 256 // expected), counters reset, report time = t, update.
  update: RTT back-off when prop rtt + max(0, last sent - prop update) > 3 s:
    at most once per 1 s and only above 5 kbps, target = max(5 kbps,
    round(0.8 x target)). Start phase (fraction 0, no report or first report
    under 2 s old): raise to the receiver and delay limits; on a change the
    history becomes [(t, old target)]. Otherwise history: drop entries at
    least 999,001 us old from the front, drop entries >= target from the back,
    append (t, target). With a report under 6 s old: increase when fraction /
    256 <= 0.02 to trunc(1.08 x front + 0.5) + 1000; decrease when > 0.1, not
    yet decreased since the report and rtt + 300 ms since the last decrease,
    to target x (512 - fraction) // 512.
"""
import math
import sys

import cases_file

INF = float("inf")
NINF = float("-inf")

DEFAULT = dict(inc_factor=1.08, inc_add=1000, dec_den=512, dec_gap=300000, window=999001, backoff=0.8,
               min_packets=20, start_phase=2000000, rtt_limit=3000000, backoff_interval=1000000)

MUTATIONS = {
    "increase factor 1.05": dict(inc_factor=1.05),
    "no 1000 bps increase term": dict(inc_add=0),
    "decrease over 256": dict(dec_den=256),
    "decrease gap rtt only": dict(dec_gap=0),
    "history window 1,000,000 us": dict(window=1000000),
    "back-off to 85 %": dict(backoff=0.85),
    "10 expected packets suffice": dict(min_packets=10),
    "start phase 3 s": dict(start_phase=3000000),
    "back-off twice per second": dict(backoff_interval=500000),
}


def rnd(x):
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


class Model:
    def __init__(self, r):
        self.r = r
        self.target = 0
        self.min_c, self.max_c = 5000, 1000000000
        self.recv_limit = self.delay_limit = INF
        self.hist = []
        self.lost_pending = self.expected_pending = 0
        self.fraction = 0
        self.first_report = NINF
        self.last_report = NINF
        self.last_decrease = NINF
        self.decreased = False
        self.rtt = 0
        self.prop_update = INF
        self.prop_rtt = 0
        self.last_sent = NINF

    def set_target(self, r):
        r = min(r, self.delay_limit, self.max_c)
        if r < self.min_c:
            r = self.min_c
        self.target = r

    def target_rate(self):
        return max(self.min_c, min(self.target, self.recv_limit))

    def corrected_rtt(self):
        if self.last_sent == INF or self.prop_update == NINF or self.prop_rtt == INF:
            return INF
        elapsed = 0
        if self.prop_update != INF and self.last_sent != NINF:
            elapsed = max(0, self.last_sent - self.prop_update)
        return self.prop_rtt + elapsed

    def update(self, t):
        if self.corrected_rtt() > self.r["rtt_limit"]:
            new = self.target
            recent = self.last_decrease != NINF and t - self.last_decrease < self.r["backoff_interval"]
            if not recent and self.target > 5000:
                self.last_decrease = t
                new = max(5000, rnd(self.r["backoff"] * self.target))
            self.set_target(new)
            return
        first_inf = self.first_report in (INF, NINF)
        if self.fraction == 0 and (first_inf or t - self.first_report < self.r["start_phase"]):
            new = self.target
            if self.recv_limit != INF:
                new = max(new, self.recv_limit)
            if self.delay_limit != INF:
                new = max(new, self.delay_limit)
            if new != self.target:
                self.hist = [(t, self.target)]
                self.set_target(new)
                return
        while self.hist and (self.hist[0][0] == NINF or t - self.hist[0][0] >= self.r["window"]):
            self.hist.pop(0)
        while self.hist and self.hist[-1][1] >= self.target:
            self.hist.pop()
        self.hist.append((t, self.target))
        new = self.target
        if self.last_report != NINF and t - self.last_report < 6000000:
            loss = self.fraction / 256
            if loss <= 0.02:
                new = int(self.r["inc_factor"] * self.hist[0][1] + 0.5) + self.r["inc_add"]
            elif (loss > 0.1 and not self.decreased and
                  (self.last_decrease == NINF or t - self.last_decrease >= self.rtt + self.r["dec_gap"])):
                self.last_decrease = t
                new = self.target * (self.r["dec_den"] - self.fraction) // self.r["dec_den"]
                self.decreased = True
        self.set_target(new)

    def lost(self, t, lost, n):
        if self.first_report in (INF, NINF):
            self.first_report = t
        if n > 0:
            expected = n + self.expected_pending
            if expected < self.r["min_packets"]:
                self.expected_pending = expected
                self.lost_pending += lost
                return
            self.decreased = False
            self.fraction = min(255, max(0, lost + self.lost_pending) * 256 // expected)
            self.lost_pending = self.expected_pending = 0
            self.last_report = t
            self.update(t)


def run(cmds, r):
    m = Model(r)
    out = []
    for c in cmds:
        op, a = c[0], c[1:]
        if op == "minmax":
            m.min_c = max(a[0], 5000)
            m.max_c = max(a[1], m.min_c) if a[1] > 0 else 1000000000
        elif op == "send":
            m.delay_limit = INF
            m.set_target(a[0])
            m.hist = []
        elif op == "recv":
            m.recv_limit = INF if a[1] == 0 else a[1]
            m.set_target(m.target)
        elif op == "delay":
            m.delay_limit = INF if a[1] == 0 else a[1]
            m.set_target(m.target)
        elif op == "lost":
            m.lost(*a)
        elif op == "rtt":
            if a[1] > 0:
                m.rtt = a[1]
        elif op == "prop":
            m.prop_update, m.prop_rtt = a[0], a[1]
        elif op == "sent":
            m.last_sent = a[0]
        elif op == "tick":
            m.update(a[0])
        out.append(" ".join(str(x) for x in c) + f" => {m.target_rate()} {m.target} {m.fraction}")
    return out


def scenarios():
    s = {}
    s["few-expected-packets"] = [("minmax", 10000, 5000000), ("send", 300000, 1000000), ("lost", 1000000, 5, 10),
                                 ("lost", 1100000, 3, 15), ("lost", 1200000, 30, 20), ("lost", 1300000, -4, 25)]
    inc = [("minmax", 10000, 5000000), ("send", 300000, 1000000), ("lost", 1000000, 0, 30)]
    t = 3100000
    inc.append(("lost", t, 0, 30))
    for _ in range(6):
        t += 999001
        inc.append(("tick", t))
    inc.append(("tick", t + 400000))
    inc.append(("tick", t + 800000))
    s["increase-from-lowest-of-last-second"] = inc
    dec = [("minmax", 10000, 5000000), ("send", 1000000, 1000000), ("lost", 1000000, 0, 30), ("rtt", 1000000, 100000),
           ("lost", 3500000, 6, 40), ("lost", 3800000, 6, 40), ("lost", 3850000, 6, 40), ("lost", 3950000, 6, 40),
           ("rtt", 4000000, 0), ("lost", 4300000, 30, 40), ("lost", 10400000, 6, 40), ("tick", 10600000),
           ("tick", 16500000)]
    s["decrease-after-rtt-and-300ms"] = dec
    back = [("minmax", 5000, 5000000), ("send", 100000, 0), ("prop", 0, 3500000), ("sent", 100000)]
    for i in range(1, 12):
        back.append(("tick", i * 400000))
    back += [("send", 6000, 5000000), ("tick", 6000000), ("tick", 7100000), ("prop", 7200000, 2000000),
             ("sent", 8000000), ("tick", 8300000), ("sent", 8300001), ("tick", 8400000)]
    s["rtt-backoff"] = back
    start = [("minmax", 10000, 5000000), ("send", 300000, 0), ("delay", 100000, 2000000), ("tick", 200000),
             ("lost", 1000000, 0, 30), ("recv", 1200000, 3000000), ("delay", 1200000, 4000000), ("tick", 1500000),
             ("recv", 1600000, 0), ("delay", 2600000, 4500000), ("tick", 2700000), ("lost", 2800000, 0, 30),
             ("tick", 3600000), ("recv", 3700000, 1000000), ("tick", 3800000)]
    s["start-phase-follows-limits"] = start
    return s


if __name__ == "__main__":
    sys.exit(cases_file.main("send_side_cases.txt", scenarios, run, DEFAULT, MUTATIONS))
