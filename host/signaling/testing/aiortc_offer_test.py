#!/usr/bin/env python3
"""aiortc as the viewer of the host's negotiation: its offer (data channels
"control" and "bulk") answered by offer_peer, the
connection up, a message on each channel read by the host's carrier; then a
garbage offer refused with "parse offer SDP: ", and every ICE agent back with
its loop after each run.

    python3 aiortc_offer_test.py build/ci/host/signaling/signaling_offer_peer
"""
import asyncio
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription


async def run_peer(binary, offer_sdp, after_answer):
    proc = await asyncio.create_subprocess_exec(
        binary, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    proc.stdin.write((json.dumps({"offer": offer_sdp}) + "\n").encode())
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
    print("ok")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
