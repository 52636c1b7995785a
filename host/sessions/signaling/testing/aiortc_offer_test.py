#!/usr/bin/env python3
"""aiortc as the viewer of the host's negotiation: its offer (data channels
"control" and "bulk") answered by offer_peer, the
connection up, a message on each channel read by the host's carrier; then a
garbage offer refused with "parse offer SDP: ", and every ICE agent back with
its loop after each run. Then a relayed viewer's quarantine: the offer
answered claim-gated, the viewer's proof-of-possession frame (its P-256 key,
the transcript signed with python3-cryptography) sent as the first bytes on
"control", the claim passing to the admission (which refuses it), the
connection closed and the quarantine slot released.

    python3 aiortc_offer_test.py build/ci/host/signaling/signaling_offer_peer
"""
import asyncio
import base64
import os
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


async def run_peer(binary, offer_sdp, after_answer, extra=None):
    proc = await asyncio.create_subprocess_exec(
        binary, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    proc.stdin.write((json.dumps({"offer": offer_sdp, **(extra or {})}) + "\n").encode())
    await proc.stdin.drain()
    first = json.loads(await asyncio.wait_for(proc.stdout.readline(), 30))
    lines = []

    async def read_rest():
        while True:
            line = await proc.stdout.readline()
            if not line:
                return
            lines.append(json.loads(line))

    reader = asyncio.ensure_future(read_rest())
    await after_answer(first, lines)
    proc.stdin.close()
    await asyncio.wait_for(proc.wait(), 30)
    await reader
    return first, lines


async def wait_for(pred, what, limit=20.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    while not pred():
        if loop.time() > end:
            raise AssertionError("timed out waiting for " + what)
        await asyncio.sleep(0.05)


async def main(binary):
    pc = RTCPeerConnection()
    control = pc.createDataChannel("control")
    bulk = pc.createDataChannel("bulk")
    await pc.setLocalDescription(await pc.createOffer())  # aiortc gathers here

    async def after_answer(first, lines):
        assert "answer" in first, first
        answer = first["answer"]
        assert "m=application" in answer and "a=candidate:" in answer, answer
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        await wait_for(lambda: control.readyState == "open" and bulk.readyState == "open", "channels open")
        control.send(b"\x00\x00\x00\x05hello")
        bulk.send(b"x" * 1000)
        await wait_for(lambda: {"read": "control", "bytes": 9} in lines and {"read": "bulk", "bytes": 1000} in lines,
                       "host reads")
        await pc.close()

    _, lines = await run_peer(binary, pc.localDescription.sdp, after_answer)
    assert {"slot": "control"} in lines and {"slot": "bulk"} in lines, lines
    assert {"agents": 0} in lines, lines

    async def refused(first, lines):
        assert first.get("error", "").startswith("parse offer SDP: "), first

    _, lines = await run_peer(binary, "garbage", refused)
    assert {"agents": 0} in lines, lines

    await quarantined(binary)
    print("ok")


async def quarantined(binary):
    key = ec.generate_private_key(ec.SECP256R1())
    numbers = key.public_key().public_numbers()
    x, y = b64url(numbers.x.to_bytes(32, "big")), b64url(numbers.y.to_bytes(32, "big"))
    transcript = os.urandom(48)
    r, s = decode_dss_signature(key.sign(transcript, ec.ECDSA(hashes.SHA256())))
    frame_body = json.dumps({"jwk": {"kty": "EC", "crv": "P-256", "x": x, "y": y},
                             "sig": b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))}).encode()
    pc = RTCPeerConnection()
    control = pc.createDataChannel("control")
    await pc.setLocalDescription(await pc.createOffer())

    async def after_answer(first, lines):
        assert "answer" in first, first
        await pc.setRemoteDescription(RTCSessionDescription(sdp=first["answer"], type="answer"))
        await wait_for(lambda: control.readyState == "open", "control open")
        control.send(len(frame_body).to_bytes(4, "big") + frame_body)
        await wait_for(lambda: any("handoff" in line for line in lines), "the hand-off's end")
        # The refused session's carrier is closed: the viewer sees its channel go.
        await wait_for(lambda: control.readyState == "closed", "control closed")
        await pc.close()

    _, lines = await run_peer(binary, pc.localDescription.sdp, after_answer,
                              {"quarantine": {"x": x, "y": y, "transcript": b64url(transcript)}})
    admits = [line for line in lines if "admit" in line]
    assert len(admits) == 1 and admits[0]["admit"].startswith("SessionHandle {"), lines
    assert {"handoff": "ended", "quarantined": 0} in lines, lines
    assert {"agents": 0} in lines, lines


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
