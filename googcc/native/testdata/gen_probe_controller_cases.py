#!/usr/bin/env python3
"""Expected probe clusters of the probe controller for scripted events, from
a model written independently from its rules (below), not from the C++ code.
Network-state probing and the loss-recovery probe are not modelled (no
network estimate is given and the recovery trial is off).

Writes probe_controller_cases.txt next to this script. Each case starts with
    case <name>
followed by one event per line, each ending in
    => <state> <min_bitrate_to_probe_further_bps|inf> <cluster>...
with clusters as rate_bps:duration_us:min_delta_us:id. Events:
    avail <t> <0|1>                 bitrates <t> <min> <start> <max|inf>
    estimate <t> <bps> <cause>      alloc <t> <bps>
    alr_start <t|none>              alr_end <t>
    periodic <0|1>                  repeated <0|1>
    request <t>                     process <t>          reset <t>

    python3 gen_probe_controller_cases.py            write the file
    python3 gen_probe_controller_cases.py --check    also show that each
                                                     altered rule (MUTATIONS)
                                                     changes the output

Rules (defaults): exponential probes 3x and 6x the start rate, further probe
2x a result above 0.7 x the last cluster, clusters cut at the max (or 2x a
known allocation, or 1.5x the estimate in loss-limited-increasing) which
ends further probing; causes 1, 3, 4 send nothing. Clusters: 5 probes,
15 ms / 2 ms, 100 ms / 20 ms inside the repeated-initial window (5 s).
Waiting for a result times out after 1 s. Periodic ALR probes 2x the
estimate every 5 s after max(ALR start, last probe). Allocation probes 1x and
2x the allocation, at most 2x the estimate. A probe request in or within 3 s
after ALR probes 0.85 x the rate before a drop to below 0.66 x when
0.95 x that exceeds the estimate, the drop is under 5 s old and the last drop
probe over 5 s old. Repeated initial probes 3x the estimate each second in
the window.
"""
import math
import sys

import cases_file

INF = float("inf")
NINF = float("-inf")

DEFAULT = dict(p1=3.0, p2=6.0, step=2.0, further=0.7, timeout=1000000, alr_interval=5000000, alr_scale=2.0,
               alloc_p1=1.0, alloc_p2=2.0, alloc_limit=2.0, drop_threshold=0.66, drop_fraction=0.85,
               loss_limited_scale=1.5, initial_window=5000000, alloc_cap=2)

MUTATIONS = {
    "second exponential probe 5x": dict(p2=5.0),
    "further threshold 0.5": dict(further=0.5),
    "further step 3x": dict(step=3.0),
    "result timeout 2 s": dict(timeout=2000000),
    "ALR interval 4 s": dict(alr_interval=4000000),
    "allocation limit 3x": dict(alloc_limit=3.0),
    "drop threshold 0.5": dict(drop_threshold=0.5),
    "probe after drop 0.9": dict(drop_fraction=0.9),
    "loss-limited cap 2x": dict(loss_limited_scale=2.0),
    "cut at 3x the allocation": dict(alloc_cap=3),
}


def rnd(x):
    if x in (INF, NINF):
        return x
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


class Model:
    def __init__(self, r):
        self.r = r
        self.available = False
        self.repeated = False
        self.last_allowed_initial = NINF
        self.cause = 2
        self.state = 0
        self.min_further = INF
        self.last_probe = 0
        self.estimate = 0
        self.start = 0
        self.max = 5000000
        self.last_drop_probe = 0
        self.alr_start = None
        self.alr_end = None
        self.periodic = False
        self.last_drop = 0
        self.before_drop = 0
        self.alloc = 0
        self.next_id = 1

    def cluster(self, t, rate):
        if t < self.last_allowed_initial:
            d, delta = 100000, 20000
        else:
            d, delta = 15000, 2000
        c = (rate, d, delta, self.next_id)
        self.next_id += 1
        return c

    def probe(self, t, rates, further):
        cap = self.max
        if self.alloc:
            cap = min(cap, self.r["alloc_cap"] * self.alloc)
        if self.cause in (1, 3, 4):
            return []
        if self.cause == 0:
            cap = min(cap, rnd(self.r["loss_limited_scale"] * self.estimate))
        out = []
        for rate in rates:
            if rate >= cap:
                rate, further = cap, False
            out.append(self.cluster(t, rate))
        self.last_probe = t
        if further:
            self.state, self.min_further = 1, rnd(self.r["further"] * out[-1][0])
        else:
            self.state, self.min_further = 2, INF
        return out

    def exponential(self, t):
        rates = [rnd(self.r["p1"] * self.start), rnd(self.r["p2"] * self.start)]
        if self.repeated and self.alloc == 0:
            self.last_allowed_initial = t + self.r["initial_window"]
        return self.probe(t, rates, True)

    def bitrates(self, t, lo, start, hi):
        if start > 0:
            self.start = self.estimate = start
        elif self.start == 0:
            self.start = lo
        old = self.max
        self.max = hi if hi != INF else 5000000
        if self.state == 0 and self.available:
            return self.exponential(t)
        if self.state == 2 and self.estimate and old < self.max and self.estimate < self.max:
            return self.probe(t, [self.max], False)
        return []

    def avail(self, t, on):
        if not on and self.state == 1:
            self.state, self.min_further = 2, INF
        self.available = on
        if on and self.state == 0 and self.start:
            return self.exponential(t)
        return []

    def set_estimate(self, t, bps, cause):
        self.cause = cause
        if bps < rnd(self.r["drop_threshold"] * self.estimate):
            self.last_drop, self.before_drop = t, self.estimate
        self.estimate = bps
        if self.state == 1 and self.min_further < bps:
            return self.probe(t, [rnd(self.r["step"] * bps)], True)
        return []

    def allocation(self, t, bps):
        if self.state == 2 and bps > self.alloc and self.estimate < self.max and self.estimate < bps:
            self.alloc = bps
            first = rnd(self.r["alloc_p1"] * bps)
            limit = rnd(self.r["alloc_limit"] * self.estimate)
            if limit < first:
                return self.probe(t, [limit], True)
            second = rnd(self.r["alloc_p2"] * bps)
            cut = limit < second
            second = min(second, limit)
            rates = [first] + ([second] if second > first else [])
            return self.probe(t, rates, cut)
        if bps:
            self.last_allowed_initial = t
        self.alloc = bps
        return []

    def request(self, t):
        in_alr = self.alr_start is not None
        recent = self.alr_end is not None and t - self.alr_end < 3000000
        if (in_alr or recent) and self.state == 2:
            suggested = rnd(self.r["drop_fraction"] * self.before_drop)
            if (rnd(0.95 * suggested) > self.estimate and t - self.last_drop < 5000000 and
                    t - self.last_drop_probe > 5000000):
                self.last_drop_probe = t
                return self.probe(t, [suggested], False)
        return []

    def process(self, t):
        if self.state == 1 and t - self.last_probe > self.r["timeout"]:
            self.state, self.min_further = 2, INF
        if self.estimate == 0 or self.state != 2:
            return []
        if t < self.last_allowed_initial and t - self.last_probe >= 1000000:
            return self.probe(t, [rnd(self.r["p1"] * self.estimate)], True)
        if self.periodic and self.alr_start is not None:
            if max(self.alr_start, self.last_probe) + self.r["alr_interval"] <= t:
                return self.probe(t, [rnd(self.r["alr_scale"] * self.estimate)], True)
        return []

    def reset(self, t):
        self.cause, self.state, self.min_further, self.last_probe = 2, 0, INF, 0
        self.estimate = self.start = 0
        self.max = 5000000
        self.last_drop_probe = self.last_drop = t
        self.alr_end = None
        self.before_drop = 0


def parse_rate(text):
    return INF if text == "inf" else int(text)


def run(events, r):
    m = Model(r)
    out = []
    for ev in events:
        op, *a = ev.split()
        clusters = []
        if op == "avail":
            clusters = m.avail(int(a[0]), a[1] == "1")
        elif op == "bitrates":
            clusters = m.bitrates(int(a[0]), int(a[1]), int(a[2]), parse_rate(a[3]))
        elif op == "estimate":
            clusters = m.set_estimate(int(a[0]), int(a[1]), int(a[2]))
        elif op == "alloc":
            clusters = m.allocation(int(a[0]), int(a[1]))
        elif op == "alr_start":
            m.alr_start = None if a[0] == "none" else int(a[0])
        elif op == "alr_end":
            m.alr_end = int(a[0])
        elif op == "periodic":
            m.periodic = a[0] == "1"
        elif op == "repeated":
            m.repeated = a[0] == "1"
        elif op == "request":
            clusters = m.request(int(a[0]))
        elif op == "process":
            clusters = m.process(int(a[0]))
        elif op == "reset":
            m.reset(int(a[0]))
        further = "inf" if m.min_further == INF else str(m.min_further)
        text = " ".join(f"{c[0]}:{c[1]}:{c[2]}:{c[3]}" for c in clusters)
        out.append(f"{ev} => {m.state} {further}{' ' + text if text else ''}")
    return out


def scenarios():
    return {
        "exponential-and-further": ["bitrates 0 30000 300000 2000000", "avail 1000 1",
                                    "estimate 50000 1500000 2", "estimate 80000 3100000 2",
                                    "process 2000000"],
        "max-cuts-second-probe": ["avail 0 1", "bitrates 1000 30000 300000 1000000", "estimate 50000 950000 2",
                                  "bitrates 3000000 30000 0 3000000"],
        "result-below-threshold": ["avail 0 1", "bitrates 1000 30000 300000 5000000", "estimate 50000 900000 2",
                                   "process 1001000", "process 1002000"],
        "limited-causes": ["avail 0 1", "estimate 500 300000 3", "bitrates 1000 30000 300000 5000000",
                           "estimate 2000 300000 1", "estimate 3000 400000 0", "reset 4000",
                           "bitrates 5000 30000 500000 5000000", "estimate 6000 2200000 0"],
        "periodic-alr": ["avail 0 1", "bitrates 1000 30000 300000 5000000", "estimate 50000 500000 2",
                         "process 1100000", "periodic 1", "alr_start 2000000", "process 6000000",
                         "process 7000000", "estimate 7100000 700000 2", "process 8200000",
                         "process 12100000", "alr_start none", "process 18000000"],
        "allocation-probes": ["avail 0 1", "bitrates 1000 30000 300000 5000000", "estimate 50000 600000 2",
                              "process 1100000", "alloc 1200000 1000000", "estimate 1250000 900000 2",
                              "process 2300000", "alloc 2400000 2500000", "alloc 2500000 2000000",
                              "estimate 2600000 3000000 2", "process 3700000", "alloc 3800000 4000000"],
        "drop-probe": ["avail 0 1", "bitrates 1000 30000 300000 5000000", "estimate 50000 2000000 2",
                       "process 1100000", "alr_start 1200000", "estimate 6000000 1000000 2", "request 6100000",
                       "request 6200000", "estimate 12000000 1500000 2", "estimate 12500000 800000 2",
                       "alr_start none", "alr_end 13000000", "request 15900000", "request 16100000"],
        "repeated-initial": ["repeated 1", "avail 0 1", "bitrates 1000 30000 300000 5000000",
                             "estimate 50000 800000 2", "process 1100000", "process 1900000", "process 2100000",
                             "estimate 2200000 1000000 2", "process 3300000", "alloc 3400000 3000000",
                             "process 4500000"],
    }


if __name__ == "__main__":
    sys.exit(cases_file.main("probe_controller_cases.txt", scenarios, run, DEFAULT, MUTATIONS))
