#!/usr/bin/env python3
"""A seeded lossy UDP relay between two endpoints, for loss runs on real sockets.

The relay holds two sockets, A and B. Each end is told the other socket's
address as its correspondent (the host advertises A as its own candidate;
the peer's candidates are replaced by B), so everything between them passes
here and neither learns the other's real address. Each socket remembers the
last address that wrote to it; a datagram arriving on one socket leaves by
the other, towards that socket's last writer (dropped while it has none: ICE
checks are retransmitted).

On the way each datagram may be lost, duplicated, delayed (with jitter, so
reordered), queued behind a token-bucket bottleneck with a tail-drop queue,
or swallowed by a periodic outage. Every decision comes from a random
generator seeded per direction: the same seed and the same traffic give the
same decisions. By default only DTLS application data (first byte 23) is
touched; STUN and the DTLS handshake pass untouched, so the loss lands on
the association and setup stays quick (--affect all touches everything).
SRTP leaves the RTP header in the clear: --affect rtp touches only RTP
(first byte 128-191), sparing RTCP (second byte 192-223) and the rest, and
--drop-tail N:K drops the last K packets of every Nth unit (a run of one
SSRC's packets with one timestamp, ended by the marker bit) of more than K
packets: while a unit is open the relay holds back its newest K - 1
packets (at most 20 ms, so a stream without markers is only delayed), and what it
drops is exactly a unit's tail (counted "tail_dropped"). Each dropped tail is
listed ("tails_dropped"): its SSRC, timestamp and sequence numbers, when it was
dropped, the first packet of its SSRC forwarded after it (its sequence number,
whether it was a padding-only packet of the same timestamp - a key's tail pad -
when, and whether its own unit then ended with such a pad - the next unit was
a key), and when each packet of any other SSRC with its timestamp was
forwarded within 3 s after it (its RTX resends, "resent_at"). Times
are the wall clock's, in milliseconds, so they compare with other processes' logs.
--drop-unit MS
loses one whole unit every MS milliseconds: the first RTP unit (an SSRC's
new timestamp) to begin once each period has passed, every packet of it,
and for 3 s after also every packet of any SSRC that carries the same
timestamp (RTX resends of it), so the receiver cannot repair it and must
ask for a new picture. With SRTP only the timestamp tells the units apart,
so the pick is by timestamp; the units lost are listed in the stats
("units_dropped": [{"ssrc", "timestamp"}], their packets counted
"unit_dropped"). With --drop-after-key the unit lost is instead the first
to begin, once the period has passed, right after a key: a unit of at least
4 times the bytes of the unit before it on its SSRC, each with a later
timestamp than the one before (so the loss lands as far as it can from the
sender's next periodic key).

  lossy_udp_relay.py --seed 7 --loss 0.05 --delay 5 --jitter 5 --outage 8000:1500
  lossy_udp_relay.py --seed 7 --affect rtp --loss 0.02 --drop-tail 5:2
  lossy_udp_relay.py --seed 7 --affect rtp --drop-unit 10000
  lossy_udp_relay.py --seed 7 --affect rtp --drop-unit 10000 --drop-after-key
  stdout, first line:  {"a": "127.0.0.1:40001", "b": "127.0.0.1:40002"}
  stdin "stats" line:  one stats line on stdout; stdin EOF (or SIGTERM): the
                       final stats line, then exit 0
  stdin "cut" / "heal": everything both ways is lost (counted as outage,
                       whatever --affect says) from "cut" until "heal";
                       each answered {"cut": true|false}
  stats:  {"a_to_b": {"received", "forwarded", "lost", "duplicated",
           "outage", "overflow", "unroutable", "bytes", "tail_dropped", "unit_dropped",
           "units_dropped", "tails_dropped"}, "b_to_a": {...},
           "writers": {"a": "host:port" or null, "b": ...}}  (each socket's last writer)

"a_to_b" counts what arrived on A (from A's writer) and left by B.
"""

import argparse
import asyncio
import json
import random
import signal
import socket
import sys
import time

COUNTERS = ("received", "forwarded", "lost", "duplicated", "outage", "overflow", "unroutable", "bytes",
            "tail_dropped", "unit_dropped")
# How long the resends of a dropped unit (same timestamp, any SSRC) are lost too,
# and how long those of a dropped tail are counted.
UNIT_RESEND_WINDOW_S = 3.0


def address(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not HOST:PORT")
    return host, int(port)


def probability(text):
    p = float(text)
    if not 0.0 <= p <= 1.0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a probability in [0, 1]")
    return p


def outage(text):
    every, _, duration = text.partition(":")
    try:
        e, d = float(every), float(duration)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not EVERY_MS:FOR_MS") from None
    if not 0 < d < e:
        raise argparse.ArgumentTypeError(f"{text!r}: the outage must be shorter than its period")
    return e, d


def drop_tail(text):
    every, _, last = text.partition(":")
    if not every.isdigit() or not last.isdigit() or int(every) < 1 or int(last) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not N:K (every Nth unit, its last K packets; both at least 1)")
    return int(every), int(last)


def is_rtp(data):
    """RTP, as RFC 5761 tells it from RTCP: version 2, and a second byte that
    is no RTCP packet type."""
    return len(data) >= 12 and 128 <= data[0] <= 191 and not 192 <= data[1] <= 223


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--a", type=address, default=("127.0.0.1", 0), help="socket A's address (default 127.0.0.1:0)")
    p.add_argument("--b", type=address, default=("127.0.0.1", 0), help="socket B's address (default 127.0.0.1:0)")
    p.add_argument("--seed", type=int, required=True, help="seeds every decision")
    p.add_argument("--loss", type=probability, default=0.0, help="chance a datagram is lost")
    p.add_argument("--duplicate", type=probability, default=0.0, help="chance a datagram is sent twice")
    p.add_argument("--delay", type=float, default=0.0, help="one-way delay, ms")
    p.add_argument("--jitter", type=float, default=0.0, help="extra delay up to this many ms (reorders)")
    p.add_argument("--rate", type=float, default=0.0, help="bottleneck, bytes per ms each way (0: none)")
    p.add_argument("--queue", type=int, default=65536, help="the bottleneck's tail-drop queue, bytes")
    p.add_argument("--outage", type=outage, help="EVERY_MS:FOR_MS: everything lost for the last FOR_MS of each period")
    p.add_argument("--affect", choices=("app-data", "rtp", "all"), default="app-data",
                   help="what the impairments touch (default: DTLS application data only; rtp: RTP, not RTCP)")
    p.add_argument("--drop-unit", type=float, default=0.0, metavar="MS",
                   help="lose every packet of one RTP unit (and its resends) every MS milliseconds")
    p.add_argument("--drop-after-key", action="store_true",
                   help="with --drop-unit: lose the unit that begins right after a key (a unit 4 times the one before)")
    p.add_argument("--drop-tail", type=drop_tail,
                   help="N:K: the last K packets of every Nth marker-ended RTP unit of more than K packets are lost")
    args = p.parse_args(argv)
    if args.delay < 0 or args.jitter < 0 or args.rate < 0 or args.queue <= 0 or args.drop_unit < 0:
        p.error("delays, the rate, the unit period and the queue must not be negative")
    if args.drop_after_key and not args.drop_unit:
        p.error("--drop-after-key picks the unit --drop-unit loses: give --drop-unit MS")
    return args


class Direction:
    """One way through the relay: its own generator, bottleneck and counters."""

    def __init__(self, args, seed, out_socket, relay):
        self.args = args
        self.random = random.Random(seed)
        self.out = out_socket
        self.relay = relay
        self.stats = dict.fromkeys(COUNTERS, 0)
        self.busy_until = 0.0  # when the bottleneck has sent what is queued, monotonic seconds
        self.units = {}  # SSRC: [timestamp, packets seen, held-back packets, marker-ended units so far, hold id]
        self.units_dropped = []  # [{"ssrc", "timestamp"}], in the order they were picked
        self.last_timestamp = {}  # SSRC: the timestamp of its current unit
        self.unit_sizes = {}  # SSRC: [bytes of its current unit, of the one before, whether its timestamp rose]
        self.dropping = {}  # timestamp being dropped: until when (monotonic seconds)
        self.next_unit_drop = None  # when the next unit may be picked; the first RTP packet starts the clock
        self.tails_dropped = []  # one record a dropped tail, in the order they were dropped (see the module's text)
        self.unrevealed = {}  # SSRC: its newest dropped tail, until a later packet of it is forwarded
        self.revealing = {}  # SSRC: the tail its current unit showed, until that unit's end tells whether it was a key
        self.resendable = []  # (until when, monotonic seconds; tail record): tails whose resends are counted

    def affected(self, data):
        if self.args.affect == "all":
            return True
        if self.args.affect == "rtp":
            return is_rtp(data)
        return len(data) > 0 and data[0] == 23

    def tail(self, data, to):
        """The --drop-tail step: the datagrams to pass on now (a unit's held
        tail is dropped or released when the unit ends, or after 20 ms)."""
        every, last = self.args.drop_tail
        ssrc = int.from_bytes(data[8:12], "big")
        timestamp = int.from_bytes(data[4:8], "big")
        marker = bool(data[1] & 0x80)
        unit = self.units.setdefault(ssrc, [timestamp, 0, [], 0, 0])
        out = []
        if unit[0] != timestamp:  # a unit ended without its marker: nothing to drop
            out += unit[2]
            unit[0], unit[1], unit[2] = timestamp, 0, []
        unit[1] += 1
        unit[2].append(data)
        if marker:
            held, count = unit[2], unit[1]
            unit[1], unit[2] = 0, []
            if count > last:
                unit[3] += 1
                if unit[3] % every == 0:
                    self.stats["tail_dropped"] += len(held)
                    self.note_tail(ssrc, timestamp, held)
                    return out
            return out + held
        # With the marker, the K held make the unit's tail.
        if len(unit[2]) >= last:
            out.append(unit[2].pop(0))
        if not unit[2]:
            return out
        unit[4] += 1
        hold = unit[4]

        def release():
            if unit[4] == hold and unit[2]:
                held, unit[2] = unit[2], []
                for passed in held:
                    self.impair(passed, to)

        asyncio.get_running_loop().call_later(0.02, release)
        return out

    def note_tail(self, ssrc, timestamp, held):
        record = {"ssrc": ssrc, "timestamp": timestamp, "seqs": [int.from_bytes(d[2:4], "big") for d in held],
                  "at": time.time() * 1000.0, "revealed": None, "resent_at": []}
        self.tails_dropped.append(record)
        self.unrevealed[ssrc] = record
        self.resendable.append((time.monotonic() + UNIT_RESEND_WINDOW_S, record))

    def forwarded(self, data):
        """Follows each forwarded RTP packet for the dropped tails' records."""
        if not self.tails_dropped or not is_rtp(data):
            return
        ssrc = int.from_bytes(data[8:12], "big")
        timestamp = int.from_bytes(data[4:8], "big")
        at = time.time() * 1000.0
        padding = bool(data[0] & 0x20)
        shown = self.revealing.get(ssrc)
        if shown is not None and shown["revealed"]["timestamp"] != timestamp:
            del self.revealing[ssrc]
        elif shown is not None and padding:
            shown["revealed"]["key"] = True
            del self.revealing[ssrc]
        tail = self.unrevealed.pop(ssrc, None)
        if tail is not None:
            pad = padding and timestamp == tail["timestamp"]
            tail["revealed"] = {"seq": int.from_bytes(data[2:4], "big"), "pad": pad, "at": at, "timestamp": timestamp,
                                "key": False}
            if not pad:
                self.revealing[ssrc] = tail
        now = time.monotonic()
        self.resendable = [(until, t) for until, t in self.resendable if until >= now]
        for _, t in self.resendable:
            if t["ssrc"] != ssrc and t["timestamp"] == timestamp:
                t["resent_at"].append(at)

    def unit_dropped(self, data):
        """The --drop-unit step: whether this RTP packet belongs to a unit
        being dropped (picking the next one when its period has passed)."""
        now = time.monotonic()
        period = self.args.drop_unit / 1000.0
        if self.next_unit_drop is None:
            self.next_unit_drop = now + period
        ssrc = int.from_bytes(data[8:12], "big")
        timestamp = int.from_bytes(data[4:8], "big")
        for ts in [ts for ts, until in self.dropping.items() if until < now]:
            del self.dropping[ts]
        before = self.last_timestamp.get(ssrc)
        begins = before not in (None, timestamp)
        self.last_timestamp[ssrc] = timestamp
        if begins and self.args.drop_after_key:
            begins = self.after_key(ssrc, before, timestamp)
        self.unit_sizes.setdefault(ssrc, [0, 0, False])[0] += len(data)
        if begins and now >= self.next_unit_drop and timestamp not in self.dropping:
            self.dropping[timestamp] = now + UNIT_RESEND_WINDOW_S
            self.units_dropped.append({"ssrc": ssrc, "timestamp": timestamp})
            self.next_unit_drop = now + period
        if timestamp in self.dropping:
            self.stats["unit_dropped"] += 1
            return True
        return False

    def after_key(self, ssrc, before, timestamp):
        """A new unit began on `ssrc`: whether the one that just ended was a
        key (4 times the bytes of the one before it, timestamps rising)."""
        sizes = self.unit_sizes.setdefault(ssrc, [0, 0, False])
        rising = 0 < (timestamp - before) % (1 << 32) < (1 << 31)
        ended, previous, ended_rose = sizes[0], sizes[1], sizes[2]
        sizes[0], sizes[1], sizes[2] = 0, ended, rising
        return rising and ended_rose and previous > 0 and ended >= 4 * previous

    def handle(self, data, to):
        s = self.stats
        s["received"] += 1
        if to is None:
            s["unroutable"] += 1
            return
        if self.relay.cut:
            s["outage"] += 1
            return
        if not self.affected(data):
            self.send(data, to, 0.0)
            return
        if self.args.drop_unit and is_rtp(data) and self.unit_dropped(data):
            return
        if self.args.drop_tail and is_rtp(data):
            for passed in self.tail(data, to):
                self.impair(passed, to)
            return
        self.impair(data, to)

    def impair(self, data, to):
        s = self.stats
        now = time.monotonic()
        if self.relay.in_outage(now):
            s["outage"] += 1
            return
        # Drawn for every affected datagram, used or not, so one setting
        # never shifts the decisions of another.
        lost = self.random.random() < self.args.loss
        twice = self.random.random() < self.args.duplicate
        jitter = self.random.random() * self.args.jitter
        if lost:
            s["lost"] += 1
            return
        wait = (self.args.delay + jitter) / 1000.0
        if self.args.rate > 0:
            backlog = max(0.0, self.busy_until - now) * self.args.rate * 1000.0
            if backlog + len(data) > self.args.queue:
                s["overflow"] += 1
                return
            self.busy_until = max(now, self.busy_until) + len(data) / (self.args.rate * 1000.0)
            wait += self.busy_until - now
        self.send(data, to, wait)
        if twice:
            s["duplicated"] += 1
            self.send(data, to, wait)

    def send(self, data, to, wait):
        def go():
            try:
                self.out.sendto(data, to)
                self.stats["forwarded"] += 1
                self.stats["bytes"] += len(data)
            except OSError:
                self.stats["unroutable"] += 1
                return
            if self.args.drop_tail:
                self.forwarded(data)

        if wait <= 0:
            go()
        else:
            asyncio.get_running_loop().call_later(wait, go)


class Relay:
    def __init__(self, args):
        self.args = args
        self.a = socket.socket(socket.AF_INET6 if ":" in args.a[0] else socket.AF_INET, socket.SOCK_DGRAM)
        self.b = socket.socket(socket.AF_INET6 if ":" in args.b[0] else socket.AF_INET, socket.SOCK_DGRAM)
        for s, where in ((self.a, args.a), (self.b, args.b)):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
            s.bind(where)
            s.setblocking(False)
        self.writer = {self.a: None, self.b: None}  # each socket's last writer
        self.a_to_b = Direction(args, args.seed * 2, self.b, self)
        self.b_to_a = Direction(args, args.seed * 2 + 1, self.a, self)
        self.outage_origin = None  # the first affected datagram starts the outage clock
        self.cut = False  # by command: nothing passes

    def in_outage(self, now):
        if not self.args.outage:
            return False
        if self.outage_origin is None:
            self.outage_origin = now
        every, duration = self.args.outage
        return (now - self.outage_origin) * 1000.0 % every >= every - duration

    def readable(self, sock):
        other = self.b if sock is self.a else self.a
        way = self.a_to_b if sock is self.a else self.b_to_a
        for _ in range(64):
            try:
                data, source = sock.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                continue  # an ICMP error from an earlier send
            self.writer[sock] = source
            way.handle(data, self.writer[other])

    def stats(self):
        def text(where):
            return None if where is None else f"{where[0]}:{where[1]}"

        def way(direction):
            counted = dict(direction.stats)
            counted["units_dropped"] = list(direction.units_dropped)
            counted["tails_dropped"] = list(direction.tails_dropped)
            return counted

        return {
            "a_to_b": way(self.a_to_b),
            "b_to_a": way(self.b_to_a),
            "writers": {"a": text(self.writer[self.a]), "b": text(self.writer[self.b])},
        }


def emit(obj):
    try:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        pass  # nobody is reading any more: the relay still ends cleanly


async def main(argv):
    args = parse_args(argv)
    relay = Relay(args)
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def finish():
        if not done.done():
            done.set_result(None)

    loop.add_reader(relay.a.fileno(), relay.readable, relay.a)
    loop.add_reader(relay.b.fileno(), relay.readable, relay.b)

    def command():
        line = sys.stdin.readline()
        if not line:
            finish()
        elif line.strip() == "stats":
            emit(relay.stats())
        elif line.strip() in ("cut", "heal"):
            relay.cut = line.strip() == "cut"
            emit({"cut": relay.cut})

    loop.add_reader(sys.stdin.fileno(), command)
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, finish)

    def text(sock):
        host, port = sock.getsockname()[:2]
        return f"{host}:{port}"

    emit({"a": text(relay.a), "b": text(relay.b)})
    await done
    emit(relay.stats())


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
