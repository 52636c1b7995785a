#!/usr/bin/env python3
"""aiortc as a viewer that writes where nobody reads: besides "control" it
opens an ordered channel "x-flood", a label the host's carrier leaves alone,
and writes 100 MiB on it in 64 KiB messages. The host (offer_peer) keeps
only a little of what no handler takes, so its resident memory stays within
10 MiB of what it was before the flood; a message on "control" after the
flood still reaches the carrier's reader.

    python3 aiortc_flood_test.py build/ci/host/signaling/signaling_offer_peer
"""
import asyncio
import json
import os
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription

MESSAGE = 64 * 1024
FLOOD = 1600  # 100 MiB
ALLOWED_GROWTH = 10 * 1024 * 1024


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for " + str(pid))


async def wait_for(pred, what, limit=60.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    while not pred():
        if loop.time() > end:
            raise AssertionError("timed out waiting for " + what)
        await asyncio.sleep(0.05)


async def main(binary):
    # Freed blocks go back to the allocator at once, so what the host still
    # holds is what its resident size shows.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    proc = await asyncio.create_subprocess_exec(
        binary, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env=env)
    pc = RTCPeerConnection()
    control = pc.createDataChannel("control")
    flood = pc.createDataChannel("x-flood")
    await pc.setLocalDescription(await pc.createOffer())
    proc.stdin.write((json.dumps({"offer": pc.localDescription.sdp}) + "\n").encode())
    await proc.stdin.drain()
    first = json.loads(await asyncio.wait_for(proc.stdout.readline(), 30))
    assert "answer" in first, first
    lines = []

    async def read_rest():
        while True:
            line = await proc.stdout.readline()
            if not line:
                return
            lines.append(json.loads(line))

    reader = asyncio.ensure_future(read_rest())
    await pc.setRemoteDescription(RTCSessionDescription(sdp=first["answer"], type="answer"))
    await wait_for(lambda: control.readyState == "open" and flood.readyState == "open", "channels open")

    async def write_flood(count):
        for i in range(count):
            flood.send(bytes([i % 256]) * MESSAGE)
            while flood.bufferedAmount > 4 * MESSAGE:
                await asyncio.sleep(0.005)
        await wait_for(lambda: flood.bufferedAmount == 0, "the flood sent")

    async def round_trip(n):
        # Sent after the flood on the same association: once the carrier has
        # read it, the host has taken in what came before it.
        payload = b"\x00\x00\x00\x05hello"
        control.send(payload)
        await wait_for(lambda: sum(1 for l in lines if l == {"read": "control", "bytes": len(payload)}) >= n,
                       "the control message read")

    # A first round fills what the host may keep and warms its allocator.
    await write_flood(200)
    await round_trip(1)
    before = rss(proc.pid)
    await write_flood(FLOOD)
    await round_trip(2)
    after = rss(proc.pid)
    print(f"host resident: {before / 2**20:.1f} MiB before, {after / 2**20:.1f} MiB after "
          f"{FLOOD * MESSAGE / 2**20:.0f} MiB on x-flood")
    await pc.close()
    proc.stdin.close()
    await asyncio.wait_for(proc.wait(), 30)
    await reader
    assert {"agents": 0} in lines, lines
    assert after - before <= ALLOWED_GROWTH, f"the host grew by {(after - before) / 2**20:.1f} MiB"
    print("ok")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
