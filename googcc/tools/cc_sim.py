#!/usr/bin/env python3
"""A link model that drives the congestion controller over its text commands.

The sender side is the host: it configures the session, enqueues video
frames at the encoder target, ticks the pacer, and writes every released
packet (write-start S, completion W). The packets cross a bottleneck link
with a FIFO queue, a capacity that steps 4 -> 2 -> 4 Mbit/s, random loss and
150 ms of propagation each way. The receiver writes its RTCP from the wire
formats themselves: transport-wide feedback (draft-holmer-rmcat-transport-
wide-cc-extensions-01), generic NACK (RFC 4585 6.2.1) and receiver reports
(RFC 3550 6.4.2). The datagrams come back over the reverse path as X
commands.

Everything runs on simulated time with a seeded generator, so a run is a
fixed transcript: one sample line every 250 ms and the goal verdicts.
--golden compares it with a stored transcript (--update rewrites it);
--check also runs mutated receivers and requires each to change it.
"""

import argparse
import concurrent.futures
import difflib
import json
import random
import struct
import subprocess
import sys

SSRC = 1111
RECEIVER_SSRC = 2222
OVERHEAD = 38
MTU = 1200
MAX_PACKET_IP = 1100
ONE_WAY_US = 150_000
QUEUE_LIMIT_US = 500_000
FEEDBACK_INTERVAL_MS = 50
RR_INTERVAL_MS = 500
FRAME_INTERVAL_MS = 33
TICK_MS = 5
PROCESS_MS = 25
SAMPLE_MS = 250
GOAL_WINDOW_US = 5_000_000
RETAIN_US = 400_000


class BridgeError(Exception):
    pass


class Bridge:
    """The driver process: one command line in, one reply line out."""

    def __init__(self, driver):
        self.proc = subprocess.Popen([driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.commands = 0

    def step(self, line):
        return self.steps([line])[0]

    def steps(self, lines):
        """Writes the lines at once and reads their replies in order: the
        driver still takes them one by one, but one round trip serves all."""
        self.commands += len(lines)
        self.proc.stdin.write("".join(line + "\n" for line in lines))
        self.proc.stdin.flush()
        replies = []
        for line in lines:
            reply = self.proc.stdout.readline()
            if not reply:
                raise BridgeError("driver ended")
            code, _, rest = reply.rstrip("\n").partition(" ")
            if code != "0":
                raise BridgeError(f"code {code}: {rest} (command {line[:60]})")
            replies.append(json.loads(rest))
        return replies

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# ---- RTCP, written from the wire formats ----------------------------------


def rtcp_header(count_or_fmt, packet_type, body):
    assert len(body) % 4 == 0
    return struct.pack("!BBH", 0x80 | count_or_fmt, packet_type, len(body) // 4) + body


def build_twcc(base_seq, statuses, deltas, reference_time, fb_count):
    """statuses: one per sequence number from base_seq, 0 not received,
    1 small delta, 2 large delta; deltas: 250 us ticks of the received ones."""
    chunks = bytearray()
    i = 0
    n = len(statuses)
    while i < n:
        run = 1
        while i + run < n and statuses[i + run] == statuses[i] and run < 8191:
            run += 1
        if run >= 14:
            # Run-length chunk: T=0, 2-bit symbol, 13-bit run length.
            chunks += struct.pack("!H", (statuses[i] << 13) | run)
            i += run
            continue
        # Two-bit status vector chunk: T=1, S=1, seven symbols.
        word = 0xC000
        for k in range(7):
            symbol = statuses[i + k] if i + k < n else 0
            word |= symbol << (12 - 2 * k)
        chunks += struct.pack("!H", word)
        i += 7
    recv = bytearray()
    for status, delta in zip([s for s in statuses if s != 0], deltas):
        recv += struct.pack("!B", delta) if status == 1 else struct.pack("!h", delta)
    body = struct.pack("!IIHH", RECEIVER_SSRC, SSRC, base_seq & 0xFFFF, n)
    body += struct.pack("!I", ((reference_time & 0xFFFFFF) << 8) | (fb_count & 0xFF))
    body += bytes(chunks) + bytes(recv)
    while len(body) % 4:
        body += b"\x00"
    return rtcp_header(15, 205, body)


def build_nack(lost):
    """Generic NACK: (PID, BLP) pairs covering the lost RTP sequence numbers."""
    fci = bytearray()
    lost = sorted(lost)
    i = 0
    while i < len(lost):
        pid = lost[i]
        blp = 0
        j = i + 1
        while j < len(lost) and 1 <= lost[j] - pid <= 16:
            blp |= 1 << (lost[j] - pid - 1)
            j += 1
        fci += struct.pack("!HH", pid & 0xFFFF, blp)
        i = j
    return rtcp_header(1, 205, struct.pack("!II", RECEIVER_SSRC, SSRC) + bytes(fci))


def build_rr(fraction, cumulative_lost, extended_highest):
    block = struct.pack("!IBBHIIII", SSRC, fraction, (cumulative_lost >> 16) & 0xFF, cumulative_lost & 0xFFFF,
                        extended_highest, 0, 0, 0)
    return rtcp_header(1, 201, struct.pack("!I", RECEIVER_SSRC) + block)


# ---- the model --------------------------------------------------------------


class Scenario:
    def __init__(self, name, loss, steps, duration_ms, seed, loss_limited=()):
        self.name = name
        # Steps whose goal the controller cannot meet at this loss: at 10 %
        # random loss its loss-based estimate holds the target between about
        # 1.1 and 1.9 Mbit/s whatever the capacity.
        self.loss_limited = loss_limited
        self.loss = loss
        self.steps = steps  # (at_ms, capacity_bps)
        self.duration_ms = duration_ms
        self.seed = seed

    def capacity_at(self, t_ms):
        cap = self.steps[0][1]
        for at, bps in self.steps:
            if t_ms >= at:
                cap = bps
        return cap


class Receiver:
    def __init__(self, mutation):
        self.mutation = mutation
        self.pending = []  # (transport seq unwrapped, arrival us, rtp seq unwrapped)
        self.next_base = None
        self.fb_count = 0
        self.feedbacks = 0
        self.rtp_max = None
        self.rtp_base = None
        self.rtp_received = 0
        self.rtp_seen = set()
        self.nack_from = None
        self.rr_expected_prior = 0
        self.rr_received_prior = 0
        self.rr_count = 0

    def arrive(self, tseq, arrival_us, rtp_seq):
        self.pending.append((tseq, arrival_us, rtp_seq))
        if self.rtp_base is None:
            self.rtp_base = rtp_seq
            self.nack_from = rtp_seq
        self.rtp_max = rtp_seq if self.rtp_max is None else max(self.rtp_max, rtp_seq)
        self.rtp_received += 1
        self.rtp_seen.add(rtp_seq)

    def twcc(self):
        if not self.pending:
            return None
        self.feedbacks += 1
        shift = 0
        if self.mutation == "shifted-arrival" and 100 <= self.feedbacks < 120:
            # Arrival times reported later and later, as a growing queue would.
            shift = (self.feedbacks - 99) * 3_000
        received = {seq: at + shift for seq, at, _ in self.pending}
        self.pending = []
        highest = max(received)
        base = min(received) if self.next_base is None else self.next_base
        self.next_base = highest + 1
        first_arrival = received[min(received)]
        reference = first_arrival // 64_000
        previous = reference * 64_000
        statuses, deltas = [], []
        for seq in range(base, highest + 1):
            if seq not in received:
                statuses.append(0)
                continue
            ticks = (received[seq] - previous) // 250
            previous += ticks * 250
            statuses.append(1 if 0 <= ticks <= 255 else 2)
            deltas.append(ticks)
        wire_base = base
        if self.mutation == "wrong-sequence" and 100 <= self.feedbacks < 110:
            wire_base += 1
        packet = build_twcc(wire_base, statuses, deltas, reference, self.fb_count)
        self.fb_count += 1
        return packet

    def nack(self):
        if self.rtp_max is None:
            return None
        lost = [s & 0xFFFF for s in range(self.nack_from, self.rtp_max) if s not in self.rtp_seen]
        self.nack_from = self.rtp_max + 1
        return build_nack(lost) if lost else None

    def rr(self):
        if self.rtp_max is None:
            return None
        self.rr_count += 1
        expected = self.rtp_max - self.rtp_base + 1
        lost = expected - self.rtp_received
        expected_interval = expected - self.rr_expected_prior
        lost_interval = lost - (self.rr_expected_prior - self.rr_received_prior)
        self.rr_expected_prior = expected
        self.rr_received_prior = self.rtp_received
        fraction = 0 if expected_interval <= 0 or lost_interval <= 0 else min(255, (lost_interval << 8) //
                                                                               expected_interval)
        if self.mutation == "dropped-rr" and self.rr_count == 10:
            return None
        return build_rr(fraction, max(0, lost), self.rtp_max & 0xFFFFFFFF)


class Sender:
    """The host: runs the session and writes every released packet."""

    def __init__(self, bridge, scenario, rng):
        self.bridge = bridge
        self.scenario = scenario
        self.rng = rng
        self.wire = 0  # unwrapped transport sequence
        self.rtp_seq = 0
        self.packet_id = 0
        self.frame_id = 0
        self.link_free_us = 0
        self.in_link = []  # (arrival us, tseq, rtp seq)
        self.last = None
        self.sent = self.link_lost = self.queue_dropped = 0
        self.nacks = 0
        self.deferred = 0
        self.retained = []  # (completed at us, packet id) of originals the session keeps

    def run(self, line, t_us):
        reply = self.bridge.step(line)
        self.last = reply
        self.write_emissions(reply, t_us)
        return reply

    def run_quiet(self, lines):
        """Commands that release nothing (write starts, completions,
        retirements), sent together. Were one to release a packet, the run
        would no longer be the one the transcript was written from: it stops."""
        if not lines:
            return
        replies = self.bridge.steps(lines)
        for line, reply in zip(lines, replies):
            if reply.get("emissions"):
                raise BridgeError(f"emissions in the reply to {line[:60]}, which releases nothing")
        self.last = replies[-1]

    def write_emissions(self, reply, t_us):
        lines = []
        for emission in reply.get("emissions", []):
            eid = emission["emissionId"]
            wire = self.wire & 0xFFFF
            self.wire += 1
            lines.append(f"S {t_us} {eid} {wire}")
            rtp = self.rtp_seq
            self.rtp_seq += 1
            net = emission["sizeIpBytes"]
            stamped = emission["stampedRtpBytes"]
            ts = (t_us * 9 // 100) & 0xFFFFFFFF
            lines.append(f"W {t_us} {eid} 1 {wire} {net} {t_us} {stamped} {rtp & 0xFFFF} {ts} {SSRC}")
            if emission["type"] in (0, 4):
                self.retained.append((t_us, emission["packetId"]))
            self.link_send(t_us, net, self.wire - 1, rtp)
        self.run_quiet(lines)

    def retire_originals(self, t_us):
        # Nothing is retransmitted, so an original is let go once a round
        # trip and a feedback interval have passed.
        lines = []
        while self.retained and self.retained[0][0] + RETAIN_US <= t_us:
            _, packet_id = self.retained.pop(0)
            lines.append(f"D {t_us} {packet_id}")
        self.run_quiet(lines)

    def link_send(self, t_us, size, tseq, rtp):
        self.sent += 1
        if self.rng.random() < self.scenario.loss:
            self.link_lost += 1
            return
        cap = self.scenario.capacity_at(t_us // 1000)
        start = max(t_us, self.link_free_us)
        if start - t_us > QUEUE_LIMIT_US:
            self.queue_dropped += 1
            return
        self.link_free_us = start + (size * 8 * 1_000_000) // cap
        self.in_link.append((self.link_free_us + ONE_WAY_US, tseq, rtp))

    def enqueue_frame(self, t_us):
        target = self.last["encoderTargetBps"] if self.last else 0
        frame_bytes = target * FRAME_INTERVAL_MS // 8000
        if frame_bytes <= 0:
            return
        count = min(256, (frame_bytes + MAX_PACKET_IP - 1) // MAX_PACKET_IP)
        size = max(OVERHEAD + 20 + 1, frame_bytes // count)
        self.frame_id += 1
        fields = []
        for k in range(count):
            self.packet_id += 1
            first = 1 if k == 0 else 0
            fields.append(f"{self.packet_id} {self.frame_id} -1 {size} 0 {SSRC} 0 {first} 0 -1 -1 -1")
        self.run(f"E {t_us} {count} " + " ".join(fields), t_us)


def simulate(driver, scenario, mutation=None):
    rng = random.Random(scenario.seed)
    bridge = Bridge(driver)
    sender = Sender(bridge, scenario, rng)
    receiver = Receiver(mutation)
    reverse = []  # (arrival us at the sender, datagram)
    lines = [f"scenario {scenario.name} loss={scenario.loss} seed={scenario.seed}"]
    samples = {}
    try:
        sender.run("C 0 1000000 100000 8000000 1 38 1200 1 1111 0", 0)
        sender.run("U 0 100000 8000000 0", 0)
        for t_ms in range(1, scenario.duration_ms + 1):
            t_us = t_ms * 1000
            # The receiver takes what the link delivered by now.
            while sender.in_link and sender.in_link[0][0] <= t_us:
                at, tseq, rtp = sender.in_link.pop(0)
                receiver.arrive(tseq, at, rtp)
            if t_ms % FEEDBACK_INTERVAL_MS == 0:
                datagram = b""
                if t_ms % RR_INTERVAL_MS == 0:
                    datagram += receiver.rr() or b""
                datagram += receiver.twcc() or b""
                datagram += receiver.nack() or b""
                if datagram:
                    reverse.append((t_us + ONE_WAY_US, datagram))
            while reverse and reverse[0][0] <= t_us:
                at, datagram = reverse.pop(0)
                reply = sender.run(f"X {t_us} {at} -1 {datagram.hex()}", t_us)
                result = reply.get("rawRtcpResult") or {}
                if result.get("status") == "deferred":
                    sender.deferred += 1
                sender.nacks += sum(len(n.get("lostRtpSequenceNumbers", [])) for n in reply.get("nackRequests", []))
            sender.retire_originals(t_us)
            if t_ms % FRAME_INTERVAL_MS == 0:
                sender.enqueue_frame(t_us)
            if t_ms % PROCESS_MS == 0:
                sender.run(f"P {t_us} -1", t_us)
            if t_ms % TICK_MS == 0:
                sender.run(f"T {t_us}", t_us)
            if t_ms % SAMPLE_MS == 0:
                r = sender.last
                samples[t_ms] = r["targetBps"]
                queue_ms = max(0, sender.link_free_us - t_us) // 1000
                lines.append(
                    f"{t_ms / 1000:7.3f} cap={scenario.capacity_at(t_ms)} target={r['targetBps']} "
                    f"pacer={r['actualPacerBps']} queueMs={queue_ms} sent={sender.sent} lost={sender.link_lost} "
                    f"dropped={sender.queue_dropped} acked={r['ackedBps']} fb={r['controllerFeedbackCalls']} rrLoss={r['rrLossCalls']} "
                    f"rrOwned={r['rrOwnedBlocks']} nacked={sender.nacks} deferred={sender.deferred} "
                    f"state={r['rcState']}")
    except BridgeError as e:
        lines.append(f"bridge error: {e}")
    finally:
        bridge.close()
    verdicts = goal_verdicts(scenario, samples)
    lines.extend(v for v, _ in verdicts)
    return lines, all(ok for _, ok in verdicts)


def shortened(scenario, lines, duration_ms):
    """The transcript the scenario cut to `duration_ms` writes, taken from the
    full one: a run is deterministic, so the shorter run is its prefix."""
    short = Scenario(scenario.name, scenario.loss, scenario.steps, duration_ms, scenario.seed, scenario.loss_limited)
    kept, samples = [lines[0]], {}
    for line in lines[1:]:
        if line.startswith("bridge error") or line.startswith("goal"):
            break
        t_ms = round(float(line.split()[0]) * 1000)
        if t_ms > duration_ms:
            break
        kept.append(line)
        samples[t_ms] = int(line.split(" target=")[1].split()[0])
    kept.extend(v for v, _ in goal_verdicts(short, samples))
    return kept


def goal_verdicts(scenario, samples):
    verdicts = []
    for at_ms, cap in scenario.steps:
        check_ms = at_ms + GOAL_WINDOW_US // 1000
        target = samples.get(check_ms)
        met = target is not None and cap // 2 <= target <= cap
        expected = at_ms not in scenario.loss_limited
        verdict = "met" if met else "missed, loss-limited" if not expected else "MISSED"
        verdicts.append((f"goal {scenario.name} step@{at_ms / 1000:g}s cap={cap}: target at +5s = {target} "
                         f"({verdict}: want {cap // 2}..{cap})", met == expected))
    return verdicts


STEPS = [(0, 4_000_000), (15_000, 2_000_000), (30_000, 4_000_000)]
SCENARIOS = [
    Scenario("loss2", 0.02, STEPS, 45_000, 74),
    Scenario("loss10", 0.10, STEPS, 45_000, 75, loss_limited=(0, 30_000)),
]
# The mutated receivers differ from the first scenario within its first 10 s.
MUTATION_MS = 10_000
MUTATIONS = ["wrong-sequence", "shifted-arrival", "dropped-rr"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--golden")
    parser.add_argument("--update", action="store_true", help="rewrite the golden transcript")
    parser.add_argument("--check", action="store_true", help="also run the mutations")
    args = parser.parse_args()

    # Every run has its own driver and waits on it most of the time: they
    # run side by side.
    first = SCENARIOS[0]
    base = Scenario(first.name, first.loss, first.steps, MUTATION_MS, first.seed)
    with concurrent.futures.ThreadPoolExecutor(len(SCENARIOS) + len(MUTATIONS)) as pool:
        runs = [pool.submit(simulate, args.driver, scenario) for scenario in SCENARIOS]
        mutations = [pool.submit(simulate, args.driver, base, m) for m in MUTATIONS] if args.check else []
        results = [run.result() for run in runs]
        mutated_runs = [run.result()[0] for run in mutations]

    transcript = []
    goals_met = True
    for lines, met in results:
        transcript.extend(lines)
        goals_met = goals_met and met
    text = "\n".join(transcript) + "\n"
    failed = False

    if args.golden and args.update:
        with open(args.golden, "w", encoding="ascii") as f:
            f.write(text)
    elif args.golden:
        with open(args.golden, encoding="ascii") as f:
            golden = f.read()
        if golden != text:
            sys.stdout.writelines(difflib.unified_diff(golden.splitlines(True), text.splitlines(True), "golden",
                                                       "this run", n=1))
            print("transcript differs from the golden")
            failed = True
    else:
        sys.stdout.write(text)

    for line in transcript:
        if line.startswith("goal") or line.startswith("bridge error"):
            print(line)
    if not goals_met:
        print("a goal verdict differs from the expected one")
        failed = True

    if args.check:
        reference = shortened(first, results[0][0], MUTATION_MS)
        for mutation, mutated in zip(MUTATIONS, mutated_runs):
            changed = [m for r, m in zip(reference, mutated) if r != m]
            if mutated == reference:
                print(f"mutation {mutation}: transcript unchanged")
                failed = True
            else:
                first_change = changed[0] if changed else f"{len(mutated)} lines against {len(reference)}"
                print(f"mutation {mutation}: changed ({len(changed)} lines), first: {first_change}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
