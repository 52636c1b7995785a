#!/usr/bin/env python3
"""Expected pacer behaviour for scripted media, from a model of the pacing
controller's media path written independently from its rules (below), not
from the C++ code.

Writes pacer_cases.txt next to this script. Each case starts with
    case <name>
followed by one event per line and the state after it:
    <event> => debt <media debt> ledger <refundable bytes> next <next send time> [sent <ids>]
Times are microseconds since the case's start; "sent" lists the ids the event
released, in order. Events:
    rate <bps>         pacer config: that data rate, no padding, 40 ms window
    burst <us>         send-burst interval
    catchup <0|1>      the catch-up limit
    cansend <0|1>      the owner's back-pressure answer
    enq <id> <bytes>   a video packet of that payload
    own <id>           the owner will hold that packet unwritten when released
    adv <us>           the clock moves on
    proc               one processing pass
    run <us>           passes at every wake-up for that long, then the clock
                       moves to the end
    refund|commit|ret <id>   the owner refunds, commits or returns the packet

    python3 gen_pacer_cases.py            write the file
    python3 gen_pacer_cases.py --check    also show that each altered rule
                                          (MUTATIONS) changes the output

Rules (media only: one video stream, no padding, probes, audio or
congestion; long-queue draining off):
  A pass first returns when the owner refuses packets. Before any packet was
  queued, a pass 500 ms after the last send only moves the last send time.
  Next send time: 500 ms after the last send before any packet; with packets
  queued, the last process time, plus the debt's drain time (bytes x 8e6 //
  bps) unless the burst interval min(burst, 63,000 bytes' time) exceeds it;
  an empty queue waits 500 ms after the last process time.
  A pass earlier than the next send time only lets time drain the debt. A
  late pass with the catch-up limit moves the target to at least now - burst.
  Time since the last process time (at most 2 s, which the 500 ms debt cap
  makes unobservable here; none when going backwards)
  drains min(rate x elapsed, debt) bytes, the non-refundable part first,
  then the refundable entries oldest first.
  The send loop pops while packets are queued; with a zero burst interval a
  packet goes early only when the debt is gone by the target. A sent packet
  raises the debt to min(debt + size, rate x 500 ms) and books the increase
  under the packet when the owner holds it. Then the next send time: later
  than now ends the pass, else time is accounted up to it and the loop goes
  on. An idle loop accounts at most 50 ms back.
  Queueing into an empty queue first accounts time up to min(now, next send
  time), so idle time gives no credit.
  Refund removes the packet's entries and takes their sum off the debt;
  commit removes them; return refunds and queues the packet again.
"""
import os
import sys

MS = 1000
DEFAULT = dict(max_debt_time=500 * MS, burst_cap=63000, keepalive=500 * MS, max_elapsed=2000 * MS,
               replay=50 * MS, non_refundable_first=True, book_capped=True, idle_no_credit=True,
               catch_up=True, burst_strict=True)

MUTATIONS = {
    "debt cap 1 s": dict(max_debt_time=1000 * MS),
    "burst cap 6,300 bytes": dict(burst_cap=6300),
    "entries drain first": dict(non_refundable_first=False),
    "book the full size at the cap": dict(book_capped=False),
    "idle time gives credit": dict(idle_no_credit=False),
    "no catch-up limit": dict(catch_up=False),
    "burst equal to drain still sends": dict(burst_strict=False),
    "replay window 100 ms": dict(replay=100 * MS),
}

INF = float("inf")


def size_time(nbytes, bps):
    # Microseconds to carry nbytes at bps, truncated; zero rate gives zero.
    return 0 if bps <= 0 else nbytes * 8000000 // bps


def rate_bytes(bps, us):
    # Bytes carried at bps in us, rounded to the nearest.
    return (bps * us + 4000000) // 8000000


class Pacer:
    def __init__(self, r):
        self.r = r
        self.now = 0
        self.rate = 0
        self.burst = 40 * MS
        self.catchup = False
        self.cansend = True
        self.debt = 0
        self.ledger = []  # [id, amount], oldest first
        self.queue = []  # [id, bytes]
        self.last_process = 0
        self.last_send = 0
        self.seen_first = False
        self.owned = set()
        self.held = {}  # released ids the owner still holds: bytes

    def drain_ledger(self, debt, drain):
        if drain <= 0 or not self.ledger:
            return
        total = sum(a for _, a in self.ledger)
        left = max(drain - max(debt - total, 0), 0) if self.r["non_refundable_first"] else drain
        for entry in self.ledger:
            take = min(entry[1], left)
            entry[1] -= take
            left -= take
        self.ledger = [e for e in self.ledger if e[1] > 0]

    def update_time(self, t):
        if t < self.last_process:
            return 0
        elapsed = t - self.last_process
        self.last_process = t
        return min(elapsed, self.r["max_elapsed"])

    def budget(self, elapsed):
        drain = min(rate_bytes(self.rate, elapsed), self.debt)
        self.drain_ledger(self.debt, drain)
        self.debt -= drain

    def increase(self, size, packet):
        before = self.debt
        cap = rate_bytes(self.rate, self.r["max_debt_time"])
        self.debt = min(before + size, cap)
        if self.debt < before:
            self.drain_ledger(before, before - self.debt)
        elif packet is not None and self.debt > before:
            self.ledger.append([packet, self.debt - before if self.r["book_capped"] else size])

    def next_send(self):
        if not self.seen_first:
            return self.last_send + self.r["keepalive"]
        if self.rate > 0 and self.queue:
            drain = size_time(self.debt, self.rate)
            burst = min(self.burst, size_time(self.r["burst_cap"], self.rate))
            go = burst > drain if self.r["burst_strict"] else burst >= drain
            return self.last_process + (0 if go else drain)
        return self.last_process + self.r["keepalive"]

    def enqueue(self, pid, nbytes):
        if not self.queue and self.r["idle_no_credit"]:
            self.budget(self.update_time(min(self.now, self.next_send())))
        self.queue.append([pid, nbytes])
        self.seen_first = True

    def pending(self, target):
        if not self.queue:
            return None
        if self.now <= target and self.burst == 0 and self.now + size_time(self.debt, self.rate) > target:
            return None
        return self.queue.pop(0)

    def process(self):
        sent = []
        if not self.cansend:
            return sent
        now = self.now
        if not self.seen_first and now - self.last_send >= self.r["keepalive"]:
            self.last_send = now
        target = self.next_send()
        if now < target:
            self.budget(self.update_time(now))
            return sent
        if self.catchup and self.r["catch_up"]:
            target = max(target, now - self.burst)
        elapsed = self.update_time(target)
        if elapsed > 0:
            self.budget(elapsed)
        while self.cansend:
            packet = self.pending(target)
            if packet is None:
                if now - target > self.r["replay"]:
                    target = now - self.r["replay"]
                    self.last_process = max(self.last_process, target)
                break
            pid, nbytes = packet
            sent.append(pid)
            owner_holds = pid in self.owned
            if owner_holds:
                self.held[pid] = nbytes
            self.increase(nbytes, pid if owner_holds else None)
            self.last_send = now
            target = self.next_send()
            if target > now:
                break
            self.budget(self.update_time(target))
        return sent

    def refund(self, pid):
        self.debt -= sum(a for p, a in self.ledger if p == pid)
        self.ledger = [e for e in self.ledger if e[0] != pid]
        self.owned.discard(pid)

    def commit(self, pid):
        self.ledger = [e for e in self.ledger if e[0] != pid]
        self.owned.discard(pid)

    def state(self, sent=None):
        text = "debt %d ledger %d next %d" % (self.debt, sum(a for _, a in self.ledger), self.next_send())
        if sent is not None:
            text += " sent " + (",".join(str(s) for s in sent) if sent else "-")
        return text

    def event(self, line):
        f = line.split()
        op = f[0]
        if op == "rate":
            self.rate = int(f[1])
            self.burst = 40 * MS
            return self.state()
        if op == "burst":
            self.burst = int(f[1])
        elif op == "catchup":
            self.catchup = f[1] == "1"
        elif op == "cansend":
            self.cansend = f[1] == "1"
        elif op == "enq":
            self.enqueue(int(f[1]), int(f[2]))
        elif op == "own":
            self.owned.add(int(f[1]))
        elif op == "adv":
            self.now += int(f[1])
        elif op == "proc":
            return self.state(self.process())
        elif op == "run":
            end = self.now + int(f[1])
            sent = []
            while True:
                nxt = max(self.next_send(), self.now)
                if nxt > end:
                    break
                self.now = nxt
                before = len(sent)
                sent += self.process()
                if len(sent) == before and self.next_send() <= self.now:
                    break  # nothing more can happen at this instant
            self.now = end
            return self.state(sent)
        elif op == "refund":
            self.refund(int(f[1]))
        elif op == "commit":
            self.commit(int(f[1]))
        elif op == "ret":
            pid = int(f[1])
            self.refund(pid)
            self.enqueue(pid, self.held.pop(pid))
        return self.state()


def scripts():
    cases = []
    for drain, name in ((16000, "refund-after-2000"), (28000, "refund-after-3500"), (40000, "refund-after-5000")):
        cases.append((name, ["rate 1000000", "enq 1 3000", "enq 2 1200", "own 2", "proc", "adv %d" % drain,
                             "proc", "refund 2", "refund 2", "run 100000"]))
    cases.append(("commit-keeps-debt", ["rate 1000000", "enq 1 1200", "own 1", "proc", "adv 4000", "proc",
                                        "commit 1", "refund 1", "run 50000"]))
    cases.append(("cap-books-nothing", ["rate 48000", "burst 1000000", "enq 1 3000", "enq 2 1200", "own 2", "proc",
                                        "refund 2", "adv 100000", "proc"]))
    cases.append(("capped-booking-partial", ["rate 48000", "burst 1000000", "enq 1 2500", "enq 2 1200", "own 2",
                                             "proc", "refund 2", "run 200000"]))
    steady = ["rate 1000000"] + ["enq %d 1200" % i for i in range(1, 41)] + ["run 300000", "run 200000"]
    cases.append(("steady-1mbps", steady))
    small = ["rate 2000000", "burst 5000"] + ["enq %d 1200" % i for i in range(1, 31)] + ["run 100000"]
    cases.append(("small-bursts", small))
    zero = ["rate 1000000", "burst 0"] + ["enq %d 1200" % i for i in range(1, 11)] + ["run 60000"]
    cases.append(("zero-burst", zero))
    catch = ["rate 1000000", "burst 5000", "catchup 1"] + ["enq %d 125" % i for i in range(1, 201)] + [
        "proc", "adv 100000", "proc", "adv 100000", "catchup 0", "proc"]
    cases.append(("catch-up-limit", catch))
    cases.append(("idle-gives-no-credit", ["rate 1000000", "enq 1 1200", "proc", "adv 1000000", "enq 2 6000",
                                           "enq 3 6000", "proc", "run 100000"]))
    cases.append(("return-requeues", ["rate 1000000", "enq 1 1200", "own 1", "enq 2 1200", "proc", "ret 1",
                                      "run 50000"]))
    cases.append(("back-pressure", ["rate 1000000", "enq 1 1200", "enq 2 1200", "cansend 0", "proc", "adv 30000",
                                    "proc", "cansend 1", "proc", "run 50000"]))
    cases.append(("long-stall", ["rate 1000000", "burst 5000"] + ["enq %d 1200" % i for i in range(1, 6)] +
                  ["proc", "adv 3000000", "proc", "run 20000"]))
    cases.append(("idle-replay-window", ["rate 1000000", "enq 1 1200", "proc", "adv 300000", "proc",
                                         "enq 2 1200", "proc", "run 20000"]))
    high = ["rate 20000000"] + ["enq %d 1200" % i for i in range(1, 101)] + ["proc", "run 30000"]
    cases.append(("high-rate-burst-cap", high))
    cases.append(("rate-change", ["rate 1000000", "burst 5000"] + ["enq %d 1200" % i for i in range(1, 21)] +
                  ["run 30000", "rate 500000", "burst 5000", "run 60000"]))
    return cases


def render(r):
    lines = []
    for name, events in scripts():
        pacer = Pacer(r)
        lines.append("case " + name)
        for e in events:
            lines.append("%s => %s" % (e, pacer.event(e)))
    return "\n".join(lines) + "\n"


def main():
    base = render(DEFAULT)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pacer_cases.txt")
    with open(path, "w") as out:
        out.write(base)
    if "--check" in sys.argv:
        failed = False
        for name, change in MUTATIONS.items():
            changed = render(dict(DEFAULT, **change)) != base
            print("%-36s %s" % (name, "changes the fixture" if changed else "NO CHANGE"))
            failed |= not changed
        sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
