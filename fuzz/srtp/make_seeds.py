#!/usr/bin/env python3
"""Writes the sealed seeds of srtp_unprotect_fuzz into corpus/: the RTP
packets and RTCP compounds of the rtp_rtcp corpus, for each profile, as
records the target protects under its sender's key, once as they are and
once with a byte changed where the receiver reads past the tag (header
bits, sequence number, SSRC, payload, SRTCP's E bit and index).
Run it again when the record layout or those seeds change:
  python3 fuzz/srtp/make_seeds.py
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
PLAIN = HERE.parent / "rtp_rtcp" / "corpus"
PROFILES = {"cm80": 0, "cm32": 1, "gcm": 2}
RTP_TAG = {"cm80": 10, "cm32": 4, "gcm": 16}
RTCP_TRAILER = {"cm80": 4 + 10, "cm32": 4 + 10, "gcm": 4 + 16}


def plain(name):
    return (PLAIN / name).read_bytes()[1:]  # past the rtp_rtcp road byte


def rtp(seq, ssrc=0x01020304, payload=b"\x01\x02\x03\x04\x05\x06\x07\x08", marker=False):
    return struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | 96, seq, 90000, ssrc) + payload


def record(packet, rtcp=False, change=None):
    """change: (offset into the protected packet, byte to XOR there)."""
    control = (1 if rtcp else 0) | (2 if change else 0)
    at, flip = change or (0, 0)
    return struct.pack("!BBBH", control, at & 0xFF, flip, len(packet)) + packet


def seeds():
    rtps = [plain("rtp_one_byte_extensions"), plain("rtp_two_byte_padding"), rtp(1000), rtp(1001, marker=True)]
    rtcps = [plain(n) for n in ("rtcp_sr_rr", "rtcp_nack_pli", "rtcp_twcc", "rtcp_nack_part_pair")]
    for name, profile in PROFILES.items():
        # The target's profile is the first byte over 2, modulo 3; bit 3 seals.
        head = bytes([next(b for b in range(256) if b & 0x08 and (b >> 1) % 3 == profile)])
        yield f"sealed_{name}_rtp", head + b"".join(record(p) for p in rtps)
        yield f"sealed_{name}_rtcp", head + b"".join(record(p, rtcp=True) for p in rtcps)
        # Sequence numbers out of order, a replay the sender refuses, another SSRC.
        order = [rtp(5000), rtp(4990), rtp(5000), rtp(7000), rtp(5001, ssrc=0x0A0B0C0D)]
        yield f"sealed_{name}_order", head + b"".join(record(p) for p in order)
        p = rtp(2000)
        changes = [(0, 0x10), (0, 0x0F), (0, 0x20), (1, 0x7F), (3, 0x01), (2, 0x80), (11, 0x01), (14, 0xFF)]
        body = b"".join(record(p if i == 0 else rtp(2000 + 2 * i), change=c) for i, c in enumerate(changes))
        yield f"sealed_{name}_changed_rtp", head + body + record(rtp(2100))
        c = rtcps[0]
        e_bit, index = len(c), len(c) + 3  # SRTCP's E bit and the low byte of its index
        changes = [(e_bit, 0x80), (index, 0x01), (e_bit + 1, 0x40), (1, 0x01), (3, 0x01), (0, 0x1F)]
        body = b"".join(record(c, rtcp=True, change=ch) for ch in changes)
        yield f"sealed_{name}_changed_rtcp", head + body + record(c, rtcp=True)
        # Past the tag: the change lands in it, then in the packet's last byte.
        yield f"sealed_{name}_changed_tag", head + record(p, change=(len(p) + RTP_TAG[name] - 1, 0x01)) + record(
            c, rtcp=True, change=(len(c) + RTCP_TRAILER[name] - 1, 0x01))


def main():
    corpus = HERE / "corpus"
    for name, data in seeds():
        (corpus / name).write_bytes(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
