#!/usr/bin/env python3
"""Checks lossy_udp_relay.py over real loopback sockets: routing by each
socket's last writer, seeded and repeatable loss, what --affect spares, and
refused arguments. No sleeping: a datagram the relay never touches (first
byte not 23) is sent last and, once it arrives, everything before it has
been through the relay (without delay it forwards in arrival order)."""

import json
import os
import socket
import subprocess
import sys
import unittest

RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lossy_udp_relay.py")
APP_DATA = 23  # a DTLS application-data record's first byte
MARKER = b"\x00end"  # STUN-like first byte: passes untouched


def address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


class Relay:
    def __init__(self, *args):
        self.process = subprocess.Popen([sys.executable, RELAY, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        ends = json.loads(self.process.stdout.readline())
        self.a, self.b = address(ends["a"]), address(ends["b"])

    def stats(self):
        self.process.stdin.write("stats\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def say(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        final = json.loads(self.process.stdout.readline())
        self.process.wait(timeout=30)
        self.process.stdout.close()
        return final

    def kill(self):
        """After a failed test: the relay must not outlive it."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for pipe in (self.process.stdin, self.process.stdout):
            if not pipe.closed:
                pipe.close()


def endpoint():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Room for every datagram a test sends before it reads any.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("127.0.0.1", 0))
    s.settimeout(30)  # only a broken relay gets near it
    return s


def wait_for(relay, direction, counter, at_least):
    """Asks the relay until it has counted that much (it answers at once)."""
    for _ in range(100000):
        if relay.stats()[direction][counter] >= at_least:
            return
    raise AssertionError(f"the relay never counted {at_least} {direction} {counter}")


def register(relay, x, y):
    """Makes x A's writer and y B's: x writes first (nowhere to go yet), and
    once the relay has counted it, y's datagram reaches x."""
    x.sendto(MARKER, relay.a)
    wait_for(relay, "a_to_b", "received", 1)
    y.sendto(MARKER, relay.b)
    assert x.recv(100) == MARKER


def rtp_packet(ssrc, seq, timestamp, marker):
    """A 12-byte RTP header (payload type 96) and a short payload."""
    return (bytes([0x80, (0x80 if marker else 0) | 96]) + seq.to_bytes(2, "big") + timestamp.to_bytes(4, "big") +
            ssrc.to_bytes(4, "big") + b"media")


def received_until_marker(sock):
    got = []
    while True:
        data = sock.recv(65536)
        if data == MARKER:
            return got
        got.append(data)


class LossyUdpRelayTest(unittest.TestCase):
    def relay(self, *args):
        r = Relay(*args)
        self.addCleanup(r.kill)
        return r

    def endpoint(self):
        s = endpoint()
        self.addCleanup(s.close)
        return s

    def run_lossy(self, seed, count=200):
        """`count` application-data datagrams A to B at 30 % loss; which arrived.
        Few enough to wait in the relay's receive buffer if it reads late."""
        relay = self.relay("--seed", str(seed), "--loss", "0.3")
        x, y = self.endpoint(), self.endpoint()
        register(relay, x, y)
        for i in range(count):
            x.sendto(bytes([APP_DATA]) + i.to_bytes(4, "big"), relay.a)
        x.sendto(MARKER, relay.a)
        got = [int.from_bytes(d[1:5], "big") for d in received_until_marker(y)]
        stats = relay.close()
        return got, stats

    def test_routes_by_last_writer_and_counts_what_had_nowhere_to_go(self):
        relay = self.relay("--seed", "1")
        x, y = self.endpoint(), self.endpoint()
        try:
            x.sendto(b"\x00early", relay.a)  # B has had no writer: nowhere to go
            y.sendto(b"\x00hello-x", relay.b)  # to A's last writer, x
            self.assertEqual(x.recv(100), b"\x00hello-x")
            x.sendto(b"\x00hello-y", relay.a)
            self.assertEqual(y.recv(100), b"\x00hello-y")
            z = self.endpoint()  # a new writer on A takes its replies
            z.sendto(b"\x00from-z", relay.a)
            self.assertEqual(y.recv(100), b"\x00from-z")
            y.sendto(b"\x00to-z", relay.b)
            self.assertEqual(z.recv(100), b"\x00to-z")
        finally:
            stats = relay.close()
        self.assertEqual(stats["a_to_b"]["unroutable"], 1)
        self.assertEqual(stats["a_to_b"]["forwarded"], 2)
        self.assertEqual(stats["b_to_a"]["forwarded"], 2)
        z_at = z.getsockname()
        y_at = y.getsockname()
        self.assertEqual(stats["writers"], {"a": f"{z_at[0]}:{z_at[1]}", "b": f"{y_at[0]}:{y_at[1]}"})

    def test_the_same_seed_loses_the_same_datagrams(self):
        first, stats = self.run_lossy(seed=7)
        again, _ = self.run_lossy(seed=7)
        other, _ = self.run_lossy(seed=8)
        self.assertEqual(first, again)
        self.assertNotEqual(first, other)
        self.assertEqual(first, sorted(first))  # no delay: order kept
        lost = 200 - len(first)
        self.assertEqual(stats["a_to_b"]["received"], 1 + 200 + 1)  # and the two markers
        self.assertEqual(stats["a_to_b"]["lost"], lost)
        self.assertTrue(30 < lost < 90, lost)  # 30 % of 200, within reason

    def test_a_cut_loses_everything_both_ways_until_healed(self):
        relay = self.relay("--seed", "1")
        x, y = self.endpoint(), self.endpoint()
        register(relay, x, y)
        self.assertEqual(relay.say("cut"), {"cut": True})
        x.sendto(b"\x00not-app-data", relay.a)  # lost too, whatever --affect says
        y.sendto(bytes([APP_DATA, 2]), relay.b)
        wait_for(relay, "a_to_b", "outage", 1)
        wait_for(relay, "b_to_a", "outage", 1)
        self.assertEqual(relay.say("heal"), {"cut": False})
        x.sendto(MARKER, relay.a)
        self.assertEqual(received_until_marker(y), [])
        y.sendto(b"\x00back", relay.b)
        self.assertEqual(x.recv(100), b"\x00back")
        stats = relay.close()
        self.assertEqual(stats["a_to_b"]["outage"], 1)
        self.assertEqual(stats["b_to_a"]["outage"], 1)

    def test_only_application_data_is_touched_unless_asked(self):
        for affect in ("app-data", "all"):
            relay = self.relay("--seed", "3", "--loss", "1", "--affect", affect)
            x, y = self.endpoint(), self.endpoint()
            y.sendto(MARKER, relay.b)  # B's writer is y (A has none: nowhere to go)
            wait_for(relay, "b_to_a", "received", 1)
            x.sendto(bytes([22, 0xFE, 0xFD]), relay.a)  # a DTLS handshake record
            x.sendto(bytes([APP_DATA, 1]), relay.a)  # application data
            x.sendto(MARKER, relay.a)
            if affect == "app-data":
                self.assertEqual(received_until_marker(y), [bytes([22, 0xFE, 0xFD])])
            else:
                wait_for(relay, "a_to_b", "received", 3)
            stats = relay.close()
            self.assertEqual(stats["a_to_b"]["lost"], 1 if affect == "app-data" else 3, (affect, stats))

    def test_rtp_affects_rtp_and_spares_rtcp(self):
        relay = self.relay("--seed", "3", "--loss", "1", "--affect", "rtp")
        x, y = self.endpoint(), self.endpoint()
        register(relay, x, y)
        rtcp = bytes([0x80, 205]) + bytes(10)  # transport-wide feedback (RTPFB)
        x.sendto(rtcp, relay.a)
        x.sendto(rtp_packet(ssrc=1, seq=1, timestamp=9, marker=True), relay.a)
        x.sendto(bytes([APP_DATA, 1]), relay.a)
        x.sendto(MARKER, relay.a)
        self.assertEqual(received_until_marker(y), [rtcp, bytes([APP_DATA, 1])])
        self.assertEqual(relay.close()["a_to_b"]["lost"], 1)

    def test_drop_tail_drops_the_last_packets_of_every_nth_unit(self):
        relay = self.relay("--seed", "1", "--affect", "rtp", "--drop-tail", "2:2")
        x, y = self.endpoint(), self.endpoint()
        register(relay, x, y)
        sent = []
        seq = 0
        for unit in range(4):
            for i in range(4):
                seq += 1
                packet = rtp_packet(ssrc=5, seq=seq, timestamp=unit * 3000, marker=i == 3)
                sent.append(packet)
                x.sendto(packet, relay.a)
            # A repair of one packet on another stream is no unit to cut.
            seq += 1
            repair = rtp_packet(ssrc=6, seq=seq, timestamp=unit * 3000, marker=True)
            sent.append(repair)
            x.sendto(repair, relay.a)
        x.sendto(MARKER, relay.a)
        got = received_until_marker(y)
        # Units 2 and 4 (of SSRC 5) lose their last two packets.
        dropped = [sent[7], sent[8], sent[17], sent[18]]
        self.assertEqual(got, [p for p in sent if p not in dropped])
        self.assertEqual(relay.close()["a_to_b"]["tail_dropped"], 4)

    def test_each_dropped_tail_is_listed_with_what_revealed_it_and_its_resends(self):
        relay = self.relay("--seed", "1", "--affect", "rtp", "--drop-tail", "1:2")
        x, y = self.endpoint(), self.endpoint()
        register(relay, x, y)
        key_pad = bytes([0xA0, 96]) + (4).to_bytes(2, "big") + (0).to_bytes(4, "big") + (5).to_bytes(4, "big")
        sent = [
            *(rtp_packet(ssrc=5, seq=s, timestamp=0, marker=s == 3) for s in (1, 2, 3)),  # 2 and 3 dropped
            key_pad,  # the key's pad shows the loss; the next unit lets it go
            rtp_packet(ssrc=5, seq=5, timestamp=3000, marker=False),
            rtp_packet(ssrc=6, seq=1, timestamp=0, marker=False),  # the two resends on the RTX stream
            rtp_packet(ssrc=6, seq=2, timestamp=0, marker=True),
            rtp_packet(ssrc=5, seq=6, timestamp=3000, marker=True),  # two packets: kept
            *(rtp_packet(ssrc=5, seq=s, timestamp=6000, marker=s == 9) for s in (7, 8, 9)),  # 8 and 9 dropped
            rtp_packet(ssrc=5, seq=10, timestamp=9000, marker=True),  # the next unit shows the loss
            *(rtp_packet(ssrc=5, seq=s, timestamp=12000, marker=s == 13) for s in (11, 12, 13)),  # 12 and 13 dropped
            *(rtp_packet(ssrc=5, seq=s, timestamp=15000, marker=s == 15) for s in (14, 15)),  # shows it: a key,
            bytes([0xA0, 96]) + (16).to_bytes(2, "big") + (15000).to_bytes(4, "big") + (5).to_bytes(4, "big"),
            rtp_packet(ssrc=5, seq=17, timestamp=18000, marker=True),  # (its pad let go by the next unit)
        ]
        for packet in sent:
            x.sendto(packet, relay.a)
        x.sendto(MARKER, relay.a)
        got = received_until_marker(y)
        # Held back while its unit is open, the next unit's first packet goes with its second.
        self.assertEqual(got, [sent[i] for i in (0, 3, 5, 6, 4, 7, 8, 11, 12, 15, 16, 17, 18)])
        tails = relay.close()["a_to_b"]["tails_dropped"]
        seen = [(t["ssrc"], t["timestamp"], t["seqs"], t["revealed"] and (t["revealed"]["seq"], t["revealed"]["pad"],
                                                                           t["revealed"]["key"]),
                 len(t["resent_at"])) for t in tails]
        self.assertEqual(seen, [(5, 0, [2, 3], (4, True, False), 2), (5, 6000, [8, 9], (10, False, False), 0),
                                (5, 12000, [12, 13], (14, False, True), 0)])
        first, second, _ = tails
        self.assertLessEqual(first["at"], first["revealed"]["at"])
        self.assertLessEqual(first["revealed"]["at"], first["resent_at"][0])
        self.assertLessEqual(first["resent_at"][1], second["at"])

    def test_drop_unit_loses_whole_units_and_their_resends_once_a_period_has_passed(self):
        # The period is measured on the relay's clock: one far longer than the
        # test picks nothing; one shorter than the gap between two packets
        # picks every unit that begins (the first seen only starts the clock).
        for period, dropped_units in (("60000", []), ("0.001", [3000, 6000])):
            with self.subTest(period=period):
                relay = self.relay("--seed", "1", "--affect", "rtp", "--drop-unit", period)
                x, y = self.endpoint(), self.endpoint()
                register(relay, x, y)
                sent = []
                seq = 0
                for unit in range(3):
                    for i in range(3):
                        seq += 1
                        sent.append(rtp_packet(ssrc=5, seq=seq, timestamp=unit * 3000, marker=i == 2))
                    # An RTX resend of the unit on its own stream.
                    seq += 1
                    sent.append(rtp_packet(ssrc=6, seq=seq, timestamp=unit * 3000, marker=True))
                for packet in sent:
                    x.sendto(packet, relay.a)
                x.sendto(MARKER, relay.a)
                got = received_until_marker(y)
                kept = [p for p in sent if int.from_bytes(p[4:8], "big") not in dropped_units]
                self.assertEqual(got, kept)
                stats = relay.close()["a_to_b"]
                self.assertEqual(stats["unit_dropped"], 4 * len(dropped_units))
                self.assertEqual(stats["units_dropped"], [{"ssrc": 5, "timestamp": t} for t in dropped_units])

    def test_drop_after_key_loses_the_unit_that_follows_a_key(self):
        # Units of one, then four packets (a key), then one: the unit after
        # the key is lost with its resend; a large unit whose timestamp goes
        # back (a resend run on its stream) is no key, and neither is the
        # small unit after a key's follower.
        units = [(0, 1), (3000, 4), (6000, 1), (9000, 1), (4000, 6), (12000, 1)]
        relay = self.relay("--seed", "1", "--affect", "rtp", "--drop-unit", "0.001", "--drop-after-key")
        x, y = self.endpoint(), self.endpoint()
        register(relay, x, y)
        sent = []
        seq = 0
        for timestamp, packets in units:
            for i in range(packets):
                seq += 1
                sent.append(rtp_packet(ssrc=5, seq=seq, timestamp=timestamp, marker=i == packets - 1))
            if timestamp == 6000:
                seq += 1
                sent.append(rtp_packet(ssrc=6, seq=seq, timestamp=timestamp, marker=True))
        for packet in sent:
            x.sendto(packet, relay.a)
        x.sendto(MARKER, relay.a)
        got = received_until_marker(y)
        self.assertEqual(got, [p for p in sent if int.from_bytes(p[4:8], "big") != 6000])
        stats = relay.close()["a_to_b"]
        self.assertEqual(stats["units_dropped"], [{"ssrc": 5, "timestamp": 6000}])
        self.assertEqual(stats["unit_dropped"], 2)

    def test_a_burst_past_the_bottleneck_queue_overflows_and_the_rest_goes_through(self):
        # 1,000 bytes a ms with room for 5,000 bytes queued: of 50 datagrams of
        # 1,000 bytes arriving at once, about five fit (a few more as the
        # queue drains while they arrive), the rest overflow.
        relay = self.relay("--seed", "1", "--rate", "1000", "--queue", "5000")
        x, y = self.endpoint(), self.endpoint()
        register(relay, x, y)
        for i in range(50):
            x.sendto(bytes([APP_DATA]) + i.to_bytes(4, "big") + bytes(995), relay.a)
        wait_for(relay, "a_to_b", "received", 1 + 50)
        overflow = relay.stats()["a_to_b"]["overflow"]
        self.assertTrue(25 <= overflow <= 45, overflow)  # a relay slowed by load drains more
        got = [int.from_bytes(y.recv(2000)[1:5], "big") for _ in range(50 - overflow)]
        self.assertEqual(got, sorted(got))  # a queue keeps their order
        self.assertEqual(got[0], 0)  # tail drop: the first ones are kept
        stats = relay.close()
        self.assertEqual(stats["a_to_b"]["forwarded"], 50 - overflow)  # (the registering marker had nowhere to go)

    def test_bad_arguments_are_refused_with_a_reason(self):
        for args, reason in ((["--seed", "1", "--loss", "1.5"], "probability"),
                             (["--seed", "1", "--outage", "100:200"], "shorter than its period"),
                             (["--seed", "1", "--a", "nowhere"], "HOST:PORT"),
                             (["--seed", "1", "--drop-tail", "5"], "N:K"),
                             (["--seed", "1", "--drop-tail", "0:2"], "N:K"),
                             (["--seed", "1", "--drop-unit", "-5"], "must not be negative"),
                             (["--seed", "1", "--drop-after-key"], "give --drop-unit MS"),
                             (["--loss", "0.1"], "--seed")):
            r = subprocess.run([sys.executable, RELAY, *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(reason, r.stderr, args)


if __name__ == "__main__":
    unittest.main()
