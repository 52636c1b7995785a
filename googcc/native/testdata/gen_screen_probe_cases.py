#!/usr/bin/env python3
"""Expected screen-probe adoption answers for scripted sends and feedback,
from a model written independently from its rules (below), not from the C++.

Writes screen_probe_cases.txt next to this script. Each case starts with
    case <name>
followed by one event per line, each ending in
    => <ready rate or -> <candidate pending 0|1> <clean reports>
Events:
    reset <t>                       sent <t> <cluster> <first_seq> <count>
    close <cluster> <completed>     candidate <cluster> <bps> <feedback_t>
    consumed                        ready <t>
    feedback <t> <seq:cluster:send_t:receive_t|L>...
"ready" asks Ready(t); the other events report Ready only as "-" (not asked).

    python3 gen_screen_probe_cases.py            write the file
    python3 gen_screen_probe_cases.py --check    also show that each altered
                                                 rule (MUTATIONS) changes the
                                                 output

Rules: clusters hold at most 256 packets (more, a duplicate or a send after
closing invalidates), at most 8 clusters; a report with new acknowledgements
continues the clean run when it comes at most 300 ms after the last clean
report, else starts a new one; a loss clears the run; clean reports count to
2; ready in the report that made the run clean, with every packet of the
candidate's closed, valid cluster acknowledged, 2 clean reports and at least
300 ms of receive time over the run; candidates lapse 1 s after their report.
"""
import sys

import cases_file

INF = float("inf")
NINF = float("-inf")

DEFAULT = dict(run_gap=300000, min_span=300000, reports=2, lifetime=1000000, max_packets=256)
MUTATIONS = {
    "run gap 500 ms": dict(run_gap=500000),
    "span 200 ms": dict(min_span=200000),
    "one clean report suffices": dict(reports=1),
    "candidate lives 2 s": dict(lifetime=2000000),
    "300 packets per cluster": dict(max_packets=300),
}


class Model:
    def __init__(self, r):
        self.r = r
        self.reset(NINF)

    def reset(self, t):
        self.clusters = {}
        self.acked = set()
        self.evicted_cluster = -1
        self.reset_at = t
        self.pending = False
        self.cand = None
        self.run_first, self.run_last = INF, NINF
        self.clean = 0
        self.last_clean_report = False
        self.last_report = NINF
        self.last_clean = NINF

    def sent(self, t, cid, seq):
        if t < self.reset_at or cid == -1 or cid <= self.evicted_cluster:
            return
        c = self.clusters.setdefault(cid, dict(closed=False, invalid=False, consumed=False, packets={}))
        if c["closed"] or len(c["packets"]) >= self.r["max_packets"] or seq in c["packets"]:
            c["invalid"] = True
        else:
            c["packets"][seq] = 0
        while len(self.clusters) > 8:
            low = min(self.clusters)
            self.evicted_cluster = max(self.evicted_cluster, low)
            del self.clusters[low]

    def feedback(self, t, results):
        any_new = any_lost = False
        first, last = INF, NINF
        for seq, cid, send, recv in results:
            if send < self.reset_at:
                continue
            lost = recv is None
            any_lost |= lost
            new = not lost and seq not in self.acked
            if new:
                self.acked.add(seq)
                any_new = True
                first, last = min(first, recv), max(last, recv)
            c = self.clusters.get(cid)
            if c is None:
                continue
            if seq not in c["packets"]:
                c["invalid"] = True
            elif lost:
                c["packets"][seq] = 2
            elif c["packets"][seq] == 0:
                c["packets"][seq] = 1
        if any_new and t - self.last_clean <= self.r["run_gap"]:
            self.last_clean_report = not any_lost
            self.last_report = t
            if any_lost:
                self.run_first, self.run_last, self.clean = INF, NINF, 0
                absorb = False
            else:
                absorb = True
        else:
            self.run_first, self.run_last, self.clean = INF, NINF, 0
            self.last_clean_report = any_new and not any_lost
            self.last_report = t
            absorb = any_new and not any_lost
        if absorb:
            self.run_first, self.run_last = min(self.run_first, first), max(self.run_last, last)
            self.clean = min(self.clean + 1, 2)
            self.last_clean = t
        if self.pending and t > self.cand[2]:
            self.pending = False

    def candidate(self, cid, rate, t):
        self.pending = False
        c = self.clusters.get(cid)
        if c is not None and not c["consumed"]:
            self.cand = (cid, rate, t + self.r["lifetime"])
            self.pending = True

    def ready(self, now):
        if not self.pending or not self.last_clean_report or now != self.last_report:
            return None
        c = self.clusters.get(self.cand[0])
        if c is None or c["invalid"] or self.cand[2] < now:
            self.pending = False
            return None
        for seq in sorted(c["packets"]):
            if c["packets"][seq] == 0:
                return None
            if c["packets"][seq] == 2:
                self.pending = False
                return None
        if not c["closed"] or not c["packets"] or self.clean < self.r["reports"]:
            return None
        if self.run_last - self.run_first < self.r["min_span"]:
            return None
        return self.cand[1]

    def consumed(self):
        if self.pending:
            self.clusters.setdefault(self.cand[0], dict(closed=False, invalid=False, consumed=False,
                                                        packets={}))["consumed"] = True
            self.pending = False


def run(events, r):
    m = Model(r)
    out = []
    for ev in events:
        op, *a = ev.split()
        ready = "-"
        if op == "reset":
            m.reset(int(a[0]))
        elif op == "sent":
            t, cid, seq, n = map(int, a)
            for i in range(n):
                m.sent(t + i * 1000, cid, seq + i)
        elif op == "close":
            c = m.clusters.get(int(a[0]))
            if c is not None:
                c["closed"] = True
                if a[1] != "1":
                    c["invalid"] = True
        elif op == "candidate":
            m.candidate(int(a[0]), int(a[1]), int(a[2]))
        elif op == "consumed":
            m.consumed()
        elif op == "ready":
            got = m.ready(int(a[0]))
            ready = "-" if got is None else str(got)
        elif op == "feedback":
            results = []
            for tok in a[1:]:
                seq, cid, send, recv = tok.split(":")
                results.append((int(seq), int(cid), int(send), None if recv == "L" else int(recv)))
            m.feedback(int(a[0]), results)
        out.append(f"{ev} => {ready} {int(m.pending)} {m.clean}")
    return out


def acks(first_seq, count, cluster, send, recv, step):
    return " ".join(f"{first_seq + i}:{cluster}:{send + i * 1000}:{recv + i * step}" for i in range(count))


def scenarios():
    clean_first = "feedback 1100000 " + acks(1, 3, -1, 900000, 1030000, 20000)
    probe_acks = "feedback 1350000 " + acks(10, 5, 1, 1000000, 1300000, 10000)
    return {
        "two-clean-reports": ["sent 1000000 1 10 5", "close 1 1", clean_first, probe_acks,
                              "candidate 1 2000000 1350000", "ready 1350000", "consumed",
                              "candidate 1 2000000 1350000"],
        "short-span": ["sent 1000000 1 10 5", "close 1 1", "feedback 1150000 " + acks(1, 3, -1, 900000, 1100000, 20000),
                       probe_acks, "candidate 1 2000000 1350000", "ready 1350000"],
        "one-wide-report": ["sent 1000000 1 10 5", "close 1 1",
                            "feedback 1700000 " + acks(10, 5, 1, 1000000, 1300000, 80000),
                            "candidate 1 2000000 1700000", "ready 1700000"],
        "one-report-only": ["sent 1000000 1 10 5", "close 1 1", probe_acks, "candidate 1 2000000 1350000",
                            "ready 1350000"],
        "lost-later": ["sent 1000000 1 10 5", "close 1 1", clean_first,
                       "feedback 1350000 " + acks(10, 4, 1, 1000000, 1300000, 10000),
                       "candidate 1 2000000 1350000", "ready 1350000",
                       "feedback 1500000 14:1:1004000:L 20:-1:1200000:1450000", "ready 1500000"],
        "closed-incomplete": ["sent 1000000 1 10 5", "close 1 0", clean_first, probe_acks,
                              "candidate 1 2000000 1350000", "ready 1350000"],
        "reports-400ms-apart": ["sent 1000000 1 10 5", "close 1 1", "feedback 950000 " +
                                acks(1, 3, -1, 800000, 900000, 20000), probe_acks,
                                "candidate 1 2000000 1350000", "ready 1350000"],
        "re-reported-sequence": ["sent 1000000 1 10 5", "close 1 1", clean_first,
                                 "feedback 1350000 " + acks(1, 3, -1, 900000, 1030000, 20000),
                                 "candidate 1 2000000 1350000", "ready 1350000", probe_acks,
                                 "candidate 1 2000000 1350000", "ready 1350000"],
        "257-packets": ["sent 1000000 2 100 257", "close 2 1", clean_first,
                        "feedback 1350000 " + acks(100, 257, 2, 1000000, 1300000, 100),
                        "candidate 2 2000000 1350000", "ready 1350000"],
        "candidate-lapses": ["sent 1000000 1 10 5", "close 1 1", "candidate 1 2000000 100000", clean_first,
                             "candidate 1 2000000 100000", "feedback 1250000 " + acks(10, 5, 1, 1000000, 1200000, 10000),
                             "ready 1250000"],
        "reset-ignores-old-packets": ["sent 1000000 1 10 5", "reset 1200000", "close 1 1", clean_first, probe_acks,
                                      "candidate 1 2000000 1350000", "ready 1350000"],
    }


if __name__ == "__main__":
    sys.exit(cases_file.main("screen_probe_cases.txt", scenarios, run, DEFAULT, MUTATIONS))
