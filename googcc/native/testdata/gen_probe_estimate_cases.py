#!/usr/bin/env python3
"""Expected probe-rate estimates for scripted probe feedback, from a model of
the probe bitrate estimator written independently from its rules (below),
not from the C++ code.

Writes probe_estimate_cases.txt next to this script. Each case starts with
    case <name>
followed by one acknowledged probe packet per line, fed in order:
    cluster min_probes min_bytes seq send_us receive_us size => result outcome
result is the returned estimate in bps or "-", outcome one of "wait" (not
enough probes or bytes yet), "ok", "invalid-interval", "invalid-ratio".

    python3 gen_probe_estimate_cases.py            write the file
    python3 gen_probe_estimate_cases.py --check    also show that each altered
                                                   rule (MUTATIONS) changes
                                                   the output

Rules:
  clusters whose last receive is more than 1 s before this packet's receive
  are forgotten. The cluster keeps first/last send and receive (strictly
  earlier/later only), the size of the packet with the latest send and of the
  one with the earliest receive, the total size and the packet count.
  Wait while count < trunc(0.8 x min_probes) or total < round(0.8 x min_bytes).
  Both intervals must lie in (0, 1 s]. send rate = (total - size of last
  sent) x 8e6 // send interval; receive rate = (total - size of first
  received) x 8e6 // receive interval; receive / send above 2 is refused.
  Estimate = min(send, receive), or round(0.95 x receive) when receive is
  below round(0.9 x send) (both factors as single-precision floats).
"""
import math
import sys

import cases_file

DEFAULT = dict(probes_ratio=0.8, bytes_ratio=0.8, max_interval=1000000, max_ratio=2.0,
               saturated=0.8999999761581421, utilization=0.949999988079071, history=1000000)

MUTATIONS = {
    "probe share 0.9": dict(probes_ratio=0.9),
    "byte share 0.9": dict(bytes_ratio=0.9),
    "interval cap 500 ms": dict(max_interval=500000),
    "ratio cap 3": dict(max_ratio=3.0),
    "saturation below 0.85": dict(saturated=0.85),
    "utilization 0.9": dict(utilization=0.9),
    "history 2 s": dict(history=2000000),
}

INF = float("inf")


def rnd(x):
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


def run(packets, r):
    clusters = {}
    out = []
    for cid, min_probes, min_bytes, seq, send, recv, size in packets:
        for k in list(clusters):
            if clusters[k]["last_recv"] != -INF and clusters[k]["last_recv"] + r["history"] < recv:
                del clusters[k]
        c = clusters.setdefault(cid, dict(n=0, first_send=INF, last_send=-INF, first_recv=INF, last_recv=-INF,
                                          size_last_send=0, size_first_recv=0, total=0))
        if send < c["first_send"]:
            c["first_send"] = send
        if send > c["last_send"]:
            c["last_send"], c["size_last_send"] = send, size
        if recv < c["first_recv"]:
            c["first_recv"], c["size_first_recv"] = recv, size
        if recv > c["last_recv"]:
            c["last_recv"] = recv
        c["total"] += size
        c["n"] += 1
        result, outcome = "-", "wait"
        if c["n"] >= int(min_probes * r["probes_ratio"]) and c["total"] >= rnd(min_bytes * r["bytes_ratio"]):
            si = c["last_send"] - c["first_send"]
            ri = c["last_recv"] - c["first_recv"]
            if not (0 < si <= r["max_interval"] and 0 < ri <= r["max_interval"]):
                outcome = "invalid-interval"
            else:
                send_rate = (c["total"] - c["size_last_send"]) * 8000000 // si
                recv_rate = (c["total"] - c["size_first_recv"]) * 8000000 // ri
                ratio = recv_rate / send_rate if send_rate else INF
                if ratio > r["max_ratio"]:
                    outcome = "invalid-ratio"
                else:
                    est = min(send_rate, recv_rate)
                    if recv_rate < rnd(r["saturated"] * send_rate):
                        est = rnd(r["utilization"] * recv_rate)
                    result, outcome = str(est), "ok"
        out.append(f"{cid} {min_probes} {min_bytes} {seq} {send} {recv} {size} => {result} {outcome}")
    return out


def cluster(cid, count, size, send_step, recv_step, start=1000000, seq=0, min_probes=5, min_bytes=0,
            recv_offset=30000):
    return [(cid, min_probes, min_bytes, seq + i, start + i * send_step, start + recv_offset + i * recv_step, size)
            for i in range(count)]


def scenarios():
    return {
        # 3 x 1,700 bytes over 40.8 ms sent (1 Mbps) and 48 ms received (850 kbps).
        "send-1000-receive-850": cluster(1, 5, 1700, 13600, 16000),
        # 3 x 1,900 bytes over 45.6 ms sent (1 Mbps) and 48 ms received (950 kbps).
        "send-1000-receive-950": cluster(2, 5, 1900, 15200, 16000),
        "same-arrival-instant": cluster(3, 5, 1200, 5000, 0),
        "receive-2.5x-send": cluster(4, 5, 1000, 10000, 4000),
        "byte-minimum": cluster(5, 5, 1000, 5000, 5000, min_probes=2, min_bytes=5000),
        "six-minimum-probes": cluster(9, 6, 1000, 5000, 5000, min_probes=6),
        "interval-over-a-second": cluster(6, 5, 1000, 300000, 300000),
        "old-cluster-forgotten": (cluster(7, 2, 1000, 5000, 5000, min_probes=5)
                                  + cluster(8, 1, 1000, 0, 0, start=2040000, seq=10)
                                  + cluster(7, 3, 1000, 5000, 5000, start=2045000, seq=20, recv_offset=30000)),
    }


if __name__ == "__main__":
    sys.exit(cases_file.main("probe_estimate_cases.txt", scenarios, run, DEFAULT, MUTATIONS))
