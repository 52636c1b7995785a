#!/usr/bin/env python3
"""aiortc's own offer (audio to receive and a data channel) answered by the
host's media peer, as it stands and with its a=max-message-size lowered.

    aiortc_max_message_size_test.py <webrtc_media_peer> <out dir>

The host writes data-channel messages of up to 16,384 bytes, so an offer
that takes fewer is refused with the reason, naming the viewer's limit; the
same offer at aiortc's 65,536, and at 16,384, is answered. Prints one JSON
line per case; exit 0 when every case went as it should."""
import asyncio
import json
import os
import subprocess
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]  # tests never leave the machine

from aiortc import RTCPeerConnection

# (the value written into the offer, None: as aiortc wrote it; whether the host answers; what its refusal says)
CASES = [
    (None, True, None),
    ("16384", True, None),
    ("1024", False, "takes data-channel messages of at most 1024 bytes"),
    ("16383", False, "takes data-channel messages of at most 16383 bytes"),
]


def with_limit(sdp, value):
    lines = sdp.split("\r\n")
    out = [f"a=max-message-size:{value}" if line.startswith("a=max-message-size:") else line for line in lines]
    assert out != lines or value is None, "aiortc's offer has no a=max-message-size line"
    return "\r\n".join(out)


async def answer(peer_path, offer, clip):
    peer = await asyncio.create_subprocess_exec(peer_path, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE)
    peer.stdin.write((json.dumps({"sdp": offer, "h264": clip, "fps": 30, "seconds": 1}) + "\n").encode())
    await peer.stdin.drain()
    first = json.loads(await asyncio.wait_for(peer.stdout.readline(), 60))
    # Only the answer is wanted: an answered peer would go on to connect.
    if peer.returncode is None:
        peer.kill()
    await peer.wait()
    return first


async def main(peer_path, out_dir):
    clip = os.path.join(out_dir, "clip.h264")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30",
                    "-t", "0.2", "-c:v", "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p", "-bf", "0",
                    "-x264-params", "aud=1", "-f", "h264", clip], check=True)
    pc = RTCPeerConnection()
    pc.addTransceiver("audio", direction="recvonly")
    pc.createDataChannel("control")
    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    ok = "a=max-message-size:65536" in offer
    for value, answered, says in CASES:
        got = await answer(peer_path, offer if value is None else with_limit(offer, value), clip)
        good = ("sdp" in got) if answered else (says in got.get("error", ""))
        print(json.dumps({"max_message_size": value or "as offered", "good": good,
                          "answer": "sdp" if "sdp" in got else got}))
        ok = ok and good
    await pc.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2])))
