#!/usr/bin/env python3
"""An independent model of FlexFEC-03 parity (draft-ietf-payload-flexible-fec-scheme-03,
one SSRC, flexible mask with the k bit, retransmission bit R and F cleared).

Reads a JSON file of cases {"name", "single": bool, "originals": [hex], "parities": [hex]}
(one frame's originals in send order, the parities the host made for it). For each case it
builds the blocks and the parities itself and checks the host's byte for byte, then drops
each covered original in turn and rebuilds it from its parity and the other members.
Prints one line per failure; exits 1 when any.
"""
import json
import sys

BLOCK = 15


def positions(n, single):
    if single:
        return [list(range(1, n + 1))]
    out = []
    for bit in range(4):
        covered = [p for p in range(1, n + 1) if p >> bit & 1]
        if covered:
            out.append(covered)
    return out


def seq(p):
    return int.from_bytes(p[2:4], "big")


def parity(members):
    longest = max(len(m) for m in members)
    out = bytearray(longest + 8)
    base = seq(members[0])
    mask = 0
    for m in members:
        out[0] ^= m[0]
        out[1] ^= m[1]
        length = (len(m) - 12).to_bytes(2, "big")
        out[2] ^= length[0]
        out[3] ^= length[1]
        for i in range(4):
            out[4 + i] ^= m[4 + i]
        for i, b in enumerate(m[12:]):
            out[20 + i] ^= b
        offset = (seq(m) - base) % 65536
        assert offset < 15, "a member outside the block"
        mask |= 1 << (14 - offset)
    out[0] &= 0x3F
    out[8] = 1  # SSRCCount
    out[12:16] = members[0][8:12]
    out[16:18] = base.to_bytes(2, "big")
    out[18:20] = (0x8000 | mask).to_bytes(2, "big")
    return bytes(out)


def recover(fec, others):
    """The one member of `fec` missing from `others`."""
    mask = int.from_bytes(fec[18:20], "big")
    assert mask & 0x8000, "k bit not set"
    base = int.from_bytes(fec[16:18], "big")
    covered = {(base + 14 - b) % 65536 for b in range(15) if mask >> b & 1}
    present = {seq(o) for o in others}
    missing = covered - present
    assert len(missing) == 1, "not exactly one member missing"
    b0, b1 = fec[0], fec[1]
    length = int.from_bytes(fec[2:4], "big")
    ts = bytearray(fec[4:8])
    body = bytearray(fec[20:])
    for o in others:
        b0 ^= o[0]
        b1 ^= o[1]
        length ^= len(o) - 12
        for i in range(4):
            ts[i] ^= o[4 + i]
        for i, b in enumerate(o[12:]):
            body[i] ^= b
    header = bytes([(b0 & 0x3F) | 0x80, b1]) + missing.pop().to_bytes(2, "big") + bytes(ts) + fec[12:16]
    return header + bytes(body[:length])


def check(case):
    failures = []
    originals = [bytes.fromhex(h) for h in case["originals"]]
    got = [bytes.fromhex(h) for h in case["parities"]]
    want = []
    blocks = []
    for start in range(0, len(originals), BLOCK):
        block = originals[start:start + BLOCK]
        for covered in positions(len(block), case["single"]):
            members = [block[p - 1] for p in covered]
            want.append(parity(members))
            blocks.append(members)
    if got != want:
        failures.append(f"{case['name']}: parity differs from the model ({len(got)} made, {len(want)} expected)")
        return failures
    for fec, members in zip(got, blocks):
        for i, dropped in enumerate(members):
            rebuilt = recover(fec, members[:i] + members[i + 1:])
            if rebuilt != dropped:
                failures.append(f"{case['name']}: original {seq(dropped)} not recovered")
    return failures


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    failures = [line for case in cases for line in check(case)]
    for line in failures:
        print(line)
    print(f"{len(cases)} cases checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
