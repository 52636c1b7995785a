#!/usr/bin/env python3
"""Expected loss-based estimator outputs for scripted feedback reports, from a
model of the estimator written independently from its rules (below), not from
the C++ code.

Writes loss_based_cases.txt next to this script. Each case starts with
    case <name> <trial value of WebRTC-Bwe-LossBasedBweV2, "-" for none>
followed by commands, applied in order:
    acked <bps>                      SetAcknowledgedBitrate
    minmax <min_bps> <max_bps>       SetMinMaxBitrate
    update <delay_bps|inf> <in_alr> <packet>... => <expected>
                                     UpdateBandwidthEstimate, then read back
    adopt <bps> => <0|1>             CanAdoptProbe
A packet is seq:send_us:size_bytes:receive_us, receive "L" when lost. The
expected fields of an update are
    observations ready result_bps state best_bps best_inherent_loss
    winner_bps avg_loss upper_bps|- hold_until_us|-inf next_hold_us
result/state are what GetLossBasedResult answers (state 0 increasing,
1 increasing with padding, 2 decreasing, 3 delay based).

    python3 gen_loss_based_cases.py            write the file
    python3 gen_loss_based_cases.py --check    also show that each altered rule
                                               (MUTATIONS) changes the output

Rules (defaults; the screen trial sets HoldDurationFactor 1 and
BwRampupUpperBoundInHoldFactor 1.5):
  observation: a report adds its packets to a partial window (lost packets by
    sequence number; a later receipt of the same number removes it); the
    first report anchors the window at its earliest send time; a window
    becomes an observation once its latest send time is at least 250 ms past
    the anchor; rate = bytes x 8e6 / span_us (integer); ring of 15.
  average loss: byte ratio weighted 0.9^age (weighted sizes rounded to bytes),
    leaving out the lossiest and the least lossy slot after 3 observations
    when the lossiest slot's rate is below 2 x the median rate.
  instant upper bound: 100 kbps / (avg - 0.05) when avg > 0.05, else max.
  candidates: best x {1.02, 1.0, 0.95}, the acknowledged rate (not in ALR),
    the delay-based estimate when above best; each capped to
    max(upper bound of candidates, best); inherent loss kept feasible in
    [0.001, min(1, 0.05 + 100 kbps / bw)], one Newton step of 0.75.
  objective: weighted 0.9^age log-likelihood in kilobytes of
    p = il + round((1 - il)(rate - bw)) / rate when rate > bw, clamped to
    [1e-6, 1 - 1e-6], plus a high-bandwidth bias; ties pick the higher bw.
  bounding: loss guard, recovery window (1.3 x best, 300 ms), ramp-up cap
    1.5 x acked (1.2 in hold below 1.3 x hold rate), +1 bps when decreasing
    and capped back, bound by [acked x 1, min(upper, delay)].
  states: hold while decreasing before hold-until; increase; reset to delay
    based at the delay estimate or max; otherwise decrease with a new hold
    of the next duration (300 ms, then x factor, at most 60 s).
"""
import math
import os
import sys

INF = float("inf")
NINF = float("-inf")

DEFAULT = dict(hold_factor=2.0, candidate_factors=(1.02, 1.0, 0.95), loss_offset=0.05, temporal_weight=0.9,
               tie_higher=True, decreasing_bump=1, rampup_in_hold=1.2, loss_guard=True, bias=0.0002,
               log_bias=0.02, obs_lower_us=250000, min_obs=3)

MUTATIONS = {
    "hold factor 3": dict(hold_factor=3.0),
    "candidate factor 1.05 instead of 1.02": dict(candidate_factors=(1.05, 1.0, 0.95)),
    "instant upper bound loss offset 0.04": dict(loss_offset=0.04),
    "temporal weight 0.8": dict(temporal_weight=0.8),
    "ties keep the first candidate": dict(tie_higher=False),
    "no 1 bps rise while decreasing": dict(decreasing_bump=0),
    "observation span 200 ms": dict(obs_lower_us=200000),
}


def rnd(x):
    """Rounds half away from zero."""
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


def rscale(value, factor):
    """Scales a unit value, keeping infinities."""
    if value in (INF, NINF):
        return value if factor >= 0 else -value
    return rnd(value * factor)


def parse_trial(text):
    cfg = {}
    for token in text.split(","):
        if ":" in token:
            k, v = token.split(":", 1)
            cfg[k] = v
    return cfg


class Model:
    def __init__(self, trial, rules):
        t = parse_trial(trial)
        self.r = rules
        self.hold_factor = float(t.get("HoldDurationFactor", rules["hold_factor"]))
        self.rampup_in_hold = float(t.get("BwRampupUpperBoundInHoldFactor", rules["rampup_in_hold"]))
        self.bias = float(t.get("HigherBwBiasFactor", rules["bias"]))
        self.log_bias = float(t.get("HigherLogBwBiasFactor", rules["log_bias"]))
        self.loss_guard = t.get("NotIncreaseIfInherentLossLessThanAverageLoss", "true") == "true" and rules["loss_guard"]
        self.factors = rules["candidate_factors"]
        self.window = 15
        self.ring = [None] * self.window  # dicts
        self.made = 0
        self.partial_n = 0
        self.partial_lost = {}
        self.partial_size = 0
        self.last_obs = INF  # send time of most recent observation (us)
        self.last_reduced = NINF
        self.acked = None
        self.best_il = 0.01
        self.best_bw = NINF
        self.winner_bw = NINF
        self.prev_best = NINF
        self.upper = None
        self.lower = None
        self.recovery_start = NINF
        self.recovery_limit = INF
        self.min_bps = 1000
        self.max_bps = INF
        self.delay = INF
        self.result = (0, 3)
        self.hold_until = NINF
        self.next_hold = 300000
        self.hold_rate = INF
        self.padding_since = NINF
        self.padding_rate = NINF
        self.avg = 0.0
        self.iw = [0.9 ** i for i in range(self.window)]
        self.lw = [rules["temporal_weight"] ** i for i in range(self.window)]

    # -- inputs
    def set_acked(self, bps):
        self.acked = bps
        self.lower = max(self.min_bps, rnd(1.0 * bps))

    def set_minmax(self, lo, hi):
        self.min_bps = lo
        self.lower = max(lo, rnd(1.0 * self.acked) if self.acked is not None else 0)
        self.max_bps = hi

    def ready(self):
        return self.best_bw not in (INF, NINF) and self.made >= self.r["min_obs"]

    def loss_result(self):
        if not self.ready():
            return (self.delay if self.delay != INF else INF, 3)
        return self.result

    def can_adopt(self, bps):
        up = self.upper if self.upper is not None else self.max_bps
        return self.ready() and 0 < bps and self.avg <= self.r["loss_offset"] and up >= bps

    # -- observations
    def filled(self):
        return [o for o in self.ring if o is not None]

    def age(self, o):
        return self.made - 1 - o["id"]

    def median_rate(self):
        rates = sorted(o["rate"] for o in self.filled() if o["rate"] not in (INF, NINF) and o["rate"] != 0)
        if not rates:
            return 0
        n = len(rates)
        return rates[n // 2] if n % 2 else (rates[n // 2 - 1] + rates[n // 2]) // 2

    def byte_loss(self):
        if self.made == 0:
            return 0.0
        total = lost_total = 0
        hi = None
        lo = None
        max_ratio, min_ratio = 0.0, 1.0
        for o in self.ring:
            if o is None:
                continue
            w = self.iw[self.age(o)]
            ws, wl = rnd(w * o["size"]), rnd(w * o["lost_size"])
            total += ws
            lost_total += wl
            ratio = o["lost_size"] / o["size"] if o["size"] else 0.0
            if self.made > 3:
                if ratio > max_ratio:
                    max_ratio, hi = ratio, (ws, wl, o["rate"])
                if ratio < min_ratio:
                    min_ratio, lo = ratio, (ws, wl)
        lo = lo or (0, 0)
        if hi is not None and hi[2] < rnd(2.0 * self.median_rate()) and total != hi[0] + lo[0]:
            return (lost_total - hi[1] - lo[1]) / (total - hi[0] - lo[0])
        return lost_total / total if total else 0.0

    def push(self, packets):
        self.partial_n += len(packets)
        for seq, send, size, recv in packets:
            if recv is None:
                self.partial_lost.setdefault(seq, size)
            else:
                self.partial_lost.pop(seq, None)
            self.partial_size += size
        first = min(p[1] for p in packets)
        last = max(p[1] for p in packets)
        if self.last_obs in (INF, NINF):
            self.last_obs = first
        span = last - self.last_obs
        if span <= 0 or span < self.r["obs_lower_us"]:
            return False
        self.last_obs = last
        rate = self.partial_size * 8000000 // span
        lost_size = sum(self.partial_lost.values())
        self.ring[self.made % self.window] = dict(n=self.partial_n, lost=len(self.partial_lost),
                                                  rate=rate, size=self.partial_size, lost_size=lost_size,
                                                  id=self.made)
        self.made += 1
        self.partial_n, self.partial_lost, self.partial_size = 0, {}, 0
        self.avg = self.byte_loss()
        off = self.r["loss_offset"]
        self.upper = rnd(100000 / (self.avg - off)) if self.avg > off else self.max_bps
        return True

    # -- likelihood
    def feasible(self, il, bw):
        ceiling = 1.0 if bw == 0 else min(1.0, 0.05 + 100000 / bw)
        return min(max(il, 0.001), ceiling)

    def prob(self, il, bw, rate):
        il = min(max(il, 0.0), 1.0)
        p = il
        if rate > bw:
            p = il + rnd((1 - il) * (rate - bw)) / rate
        return min(max(p, 1e-6), 1 - 1e-6)

    def amounts(self, o):
        return o["lost_size"] / 1000, (o["size"] - o["lost_size"]) / 1000, o["size"] / 1000

    def derivatives(self, il, bw):
        first = second = 0.0
        for o in self.ring:
            if o is None:
                continue
            p = self.prob(il, bw, o["rate"])
            w = self.lw[self.age(o)]
            lost, recv, _ = self.amounts(o)
            first += w * (lost / p - recv / (1 - p))
            second -= w * (lost / p ** 2 + recv / (1 - p) ** 2)
        if second >= 0:
            second = -1e-6
        return first, second

    def objective(self, il, bw):
        bias = 0.0
        if bw not in (INF, NINF):
            kbps = (bw + 500) // 1000
            d = 0.2 - self.avg
            s = 0.002 + abs(d)
            bias = self.bias * d / s * kbps + self.log_bias * d / s * math.log(1 + kbps)
        total = 0.0
        for o in self.ring:
            if o is None:
                continue
            p = self.prob(il, bw, o["rate"])
            w = self.lw[self.age(o)]
            lost, recv, amount = self.amounts(o)
            total += w * (lost * math.log(p) + recv * math.log(1 - p)) + bias * w * amount
        return total

    def candidates(self, in_alr):
        best = self.best_bw
        bws = [rscale(best, f) for f in self.factors]
        if self.acked is not None and not in_alr:
            bws.append(rnd(1.0 * self.acked))
        if self.delay != INF and best < self.delay:
            bws.append(self.delay)
        cap = self.max_bps
        if self.result[1] != 3 and self.recovery_limit != INF:
            cap = self.recovery_limit
        out = []
        for bw in bws:
            bw = min(bw, max(cap, best))
            out.append([self.feasible(self.best_il, bw), bw])
        return out

    def update(self, packets, delay, in_alr):
        self.delay = delay
        if not packets or not self.push(packets):
            return
        if self.best_bw in (INF, NINF):
            if delay == INF:
                return
            self.best_bw = delay
            self.result = (delay, 3)
        win = [self.best_il, self.best_bw]
        top = -1.7976931348623157e308
        for il, bw in self.candidates(in_alr):
            d1, d2 = self.derivatives(il, bw)
            il = self.feasible(il - 0.75 * d1 / d2, bw)
            obj = self.objective(il, bw)
            if obj > top or (self.r["tie_higher"] and obj == top and bw > win[1]):
                top, win = obj, [il, bw]
        self.winner_bw = win[1]
        prev = self.best_bw
        self.prev_best = prev
        now = self.last_obs
        if win[1] < prev:
            self.last_reduced = now
        bw = win[1]
        if self.loss_guard and win[0] < self.avg and bw > prev:
            bw = prev
        state = self.result[1]
        if state != 3:
            if self.recovery_start != NINF and now < self.recovery_start + 300000 and self.recovery_limit < bw:
                bw = self.recovery_limit
            if (bw > prev or (bw == prev and state in (0, 1))) and self.acked is not None:
                factor = 1.5
                if self.hold_rate != INF and self.acked < rnd(1.3 * self.hold_rate):
                    factor = self.rampup_in_hold
                bw = max(min(bw, rnd(factor * self.acked)), prev)
                if state == 2 and bw == prev and bw not in (INF, NINF):
                    bw += self.r["decreasing_bump"]
        upper = self.upper if self.upper is not None else self.max_bps
        bounded = min(bw, upper)
        if delay != INF:
            bounded = min(bounded, delay)
        bounded = max(self.lower if self.lower is not None else 0, bounded)
        if bounded < bw:
            self.best_il, self.best_bw = 0.0, bounded
        else:
            self.best_il, self.best_bw = win[0], bw
            if self.lower is not None:
                self.best_bw = max(self.best_bw, self.lower)
        if state == 2 and now < self.hold_until and bounded < delay:
            if self.lower is not None:
                self.hold_rate = max(self.hold_rate, self.lower)
            self.result = (min(bounded, self.hold_rate), state)
            return
        keep = state != 1 or self.padding_since + 2000000 >= now or self.padding_rate < bounded
        grows = (bounded > self.result[0] and state != 3) or (bounded == self.result[0] and state in (0, 1))
        if grows and keep and bounded < delay and bounded < self.max_bps:
            if self.padding_rate < bounded:
                self.padding_rate, self.padding_since = bounded, now
            state = 1
        elif bounded >= delay or bounded >= self.max_bps:
            self.hold_until, self.next_hold, self.hold_rate = NINF, 300000, INF
            self.padding_since = self.padding_rate = NINF
            self.result = (bounded, 3)
            return
        else:
            if state != 2 and self.hold_factor > 0:
                self.hold_until = now + self.next_hold
                self.next_hold = min(rnd(self.hold_factor * self.next_hold), 60000000)
                self.hold_rate = bounded
            self.padding_since = self.padding_rate = NINF
            state = 2
        self.result = (bounded, state)
        if self.recovery_start in (INF, NINF) or self.recovery_start + 300000 < now:
            self.recovery_limit = max(5000, rnd(1.3 * self.best_bw))
            self.recovery_start = now


# ---- scenarios ---------------------------------------------------------------

class Script:
    """Builds feedback reports of evenly spaced packets."""

    def __init__(self):
        self.seq = 0
        self.t = 1000000

    def report(self, span_ms, count, size, lost=(), received_late=()):
        """count packets over span_ms; indexes in lost are reported lost."""
        packets = []
        for i in range(count):
            send = self.t + i * span_ms * 1000 // count
            recv = None if i in lost else send + 40000
            packets.append((self.seq, send, size, recv))
            self.seq += 1
        for seq in received_late:
            packets.append((seq, self.t, size, self.t + 40000))
        self.t += span_ms * 1000
        return packets


def fmt_rate(v):
    return "inf" if v == INF else str(v)


def fmt_time(v):
    return "-inf" if v == NINF else ("inf" if v == INF else str(v))


def fmt_packet(p):
    seq, send, size, recv = p
    return f"{seq}:{send}:{size}:{'L' if recv is None else recv}"


def run_case(name, trial, commands, rules):
    m = Model("" if trial == "-" else trial, rules)
    lines = [f"case {name} {trial}"]
    for cmd in commands:
        if cmd[0] == "acked":
            m.set_acked(cmd[1])
            lines.append(f"acked {cmd[1]}")
        elif cmd[0] == "minmax":
            m.set_minmax(cmd[1], cmd[2])
            lines.append(f"minmax {cmd[1]} {cmd[2]}")
        elif cmd[0] == "adopt":
            lines.append(f"adopt {cmd[1]} => {1 if m.can_adopt(cmd[1]) else 0}")
        else:
            _, delay, alr, packets = cmd
            m.update(packets, delay, alr)
            res = m.loss_result()
            upper = "-" if m.upper is None else fmt_rate(m.upper)
            lines.append(
                f"update {fmt_rate(delay)} {int(alr)} {' '.join(fmt_packet(p) for p in packets)} => "
                f"{m.made} {int(m.ready())} {fmt_rate(res[0])} {res[1]} {fmt_time(m.best_bw)} {m.best_il:.9g} "
                f"{fmt_time(m.winner_bw)} {m.avg:.9g} {upper} {fmt_time(m.hold_until)} {m.next_hold}")
    return lines


def scenarios():
    out = []
    # Short reports accumulate; a lost packet received later stops counting.
    s = Script()
    cmds = [("minmax", 10000, 5000000), ("acked", 900000)]
    cmds.append(("update", 1000000, False, s.report(130, 10, 1000, lost={2, 3})))
    cmds.append(("update", 1000000, False, s.report(130, 10, 1000, received_late=(2,))))
    cmds.append(("update", 1000000, False, s.report(130, 10, 1000)))
    for _ in range(3):
        cmds.append(("update", 1000000, False, s.report(300, 30, 1000)))
    out.append(("window-and-late-receipt", "-", cmds))

    # Ready at the third observation; steady loss-free traffic, then heavy
    # loss episodes: successive holds grow by the factor.
    for name, trial in (("holds-default", "-"),
                        ("holds-screen", "HoldDurationFactor:1,BwRampupUpperBoundInHoldFactor:1.5")):
        s = Script()
        cmds = [("minmax", 10000, 5000000), ("acked", 800000)]
        for _ in range(5):
            cmds.append(("update", 4000000, False, s.report(300, 30, 1000)))
        for _ in range(4):
            cmds.append(("acked", 500000))
            for _ in range(2):
                cmds.append(("update", 4000000, False, s.report(300, 30, 1000, lost=set(range(0, 30, 3)))))
            cmds.append(("acked", 700000))
            for _ in range(16):
                cmds.append(("update", 4000000, False, s.report(300, 30, 1000)))
        cmds.append(("adopt", 600000))
        out.append((name, trial, cmds))

    # Average loss exactly at the offset: no instant upper bound, adoption ok.
    s = Script()
    cmds = [("minmax", 10000, 3000000), ("acked", 900000)]
    for _ in range(3):
        cmds.append(("update", 1000000, False, s.report(300, 20, 1000, lost={0})))
    cmds.append(("adopt", 2000000))
    cmds.append(("adopt", 4000000))
    out.append(("loss-at-offset", "-", cmds))

    # Without bias every candidate above the sending rate scores the same:
    # the higher bandwidth wins.
    s = Script()
    cmds = [("minmax", 10000, 5000000)]
    cmds.append(("update", 300000, False, s.report(300, 10, 1000)))
    for _ in range(3):
        cmds.append(("update", 2000000, False, s.report(300, 10, 1000)))
    out.append(("tie-higher-bandwidth", "HigherBwBiasFactor:0,HigherLogBwBiasFactor:0", cmds))

    # Decreasing with a low acknowledged rate: the capped winner still rises.
    s = Script()
    cmds = [("minmax", 10000, 5000000), ("acked", 600000)]
    for _ in range(4):
        cmds.append(("update", 4000000, False, s.report(300, 30, 1000)))
    cmds.append(("acked", 500000))
    for _ in range(2):
        cmds.append(("update", 4000000, False, s.report(300, 30, 1000, lost=set(range(0, 30, 3)))))
    cmds.append(("acked", 100000))
    for _ in range(4):
        cmds.append(("update", 4000000, False, s.report(300, 30, 1000)))
    out.append(("decreasing-capped-rise", "NotIncreaseIfInherentLossLessThanAverageLoss:false", cmds))
    return out


def generate(rules):
    lines = []
    for name, trial, cmds in scenarios():
        lines += run_case(name, trial, cmds, rules)
    return lines


def main():
    base = generate(DEFAULT)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "loss_based_cases.txt")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(base) + "\n")
    if "--check" in sys.argv:
        failed = False
        for name, change in MUTATIONS.items():
            rules = dict(DEFAULT, **change)
            changed = sum(1 for a, b in zip(base, generate(rules)) if a != b)
            print(f"{name}: {changed} lines differ")
            failed |= changed == 0
        if failed:
            print("a mutation left the output unchanged")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
