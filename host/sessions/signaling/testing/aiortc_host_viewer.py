#!/usr/bin/env python3
"""aiortc as a viewer of the running host (tavric-app), the way the "webrtc"
page is one: signs in on "auth" with the session password, posts its offer
(channels "control", "bulk" and "feedback", sound received) to
"webrtc/offer" with the cookie, and speaks the control channel's opening
(hello, caps, the stream subscription, the sound wish off), answering the
host's control lease. It waits for the units on the lane the host opens,
"video-0", then closes and prints one JSON line:
{"status", "type", "lanes": {label: {"messages", "bytes", "ordered"}}, "audio"}.

With "sound" it asks for the sound instead (the wish on) and also waits for
that many frames decoded from the host's Opus track; "audio" then says what
they were: {"frames", "samples" (per frame), "rates", "steps" (RTP timestamp
steps between frames, with their counts), "loud" (frames not silent)}.

    python3 aiortc_host_viewer.py <port> <password-file> [units] [sound]

The host is started by the test that runs this (tests/browser), on loopback.
"""
import asyncio
import http.client
import json
import ssl
import struct
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError


def post(port, path, body, content_type, cookie=None):
    """One HTTPS POST to the host on loopback (its certificate is its own): (status, headers, body)."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("localhost", port, context=context, timeout=60)
    headers = {"content-type": content_type}
    if cookie:
        headers["cookie"] = cookie
    try:
        conn.request("POST", path, body=body.encode(), headers=headers)
        res = conn.getresponse()
        return res.status, res.getheaders(), res.read().decode()
    finally:
        conn.close()


def frame(msg):
    body = json.dumps(msg, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


async def wait_for(pred, what, limit):
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    while not pred():
        if loop.time() > end:
            raise AssertionError("timed out waiting for " + what)
        await asyncio.sleep(0.05)


class ControlReader:
    """The host's control frames, [u32 BE length][JSON], cut across messages as it likes."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 4:
            (n,) = struct.unpack(">I", self.buf[:4])
            if len(self.buf) < 4 + n:
                break
            out.append(json.loads(self.buf[4:4 + n]))
            self.buf = self.buf[4 + n:]
        return out


async def read_audio(track, audio):
    """Every frame the host's audio track decodes to, until it ends."""
    last = None
    while True:
        try:
            frame = await track.recv()
        except MediaStreamError:
            return
        audio["frames"] += 1
        audio["samples"][str(frame.samples)] = audio["samples"].get(str(frame.samples), 0) + 1
        audio["rates"][str(frame.sample_rate)] = audio["rates"].get(str(frame.sample_rate), 0) + 1
        if last is not None:
            step = str(frame.pts - last)
            audio["steps"][step] = audio["steps"].get(step, 0) + 1
        last = frame.pts
        if any(bytes(frame.planes[0])):
            audio["loud"] += 1


async def main(port, password, units, sound=False, limit=90.0):
    status, headers, body = await asyncio.to_thread(
        post, port, "/auth", json.dumps({"password": password}), "application/json")
    assert status == 200, (status, body)
    cookies = [v.split(";", 1)[0] for k, v in headers if k.lower() == "set-cookie"]
    assert cookies, headers

    pc = RTCPeerConnection()
    control = pc.createDataChannel("control", ordered=True)
    pc.createDataChannel("bulk", ordered=True)
    pc.createDataChannel("feedback", ordered=False, maxRetransmits=0)
    pc.addTransceiver("audio", direction="recvonly")
    lanes = {}

    @pc.on("datachannel")
    def on_lane(channel):
        seen = lanes.setdefault(channel.label, {"messages": 0, "bytes": 0, "ordered": channel.ordered})

        @channel.on("message")
        def on_message(data):
            seen["messages"] += 1
            seen["bytes"] += len(data)

    audio = {"frames": 0, "samples": {}, "rates": {}, "steps": {}, "loud": 0}
    readers = []

    @pc.on("track")
    def on_track(track):
        if track.kind == "audio":
            readers.append(asyncio.ensure_future(read_audio(track, audio)))

    reader = ControlReader()
    binding = {}

    @control.on("message")
    def on_control(data):
        for msg in reader.feed(data if isinstance(data, bytes) else data.encode()):
            if msg.get("t") == "control_cap" and msg.get("version") == 1:
                binding["value"] = msg["binding"]
                control.send(frame({"t": "control_ready", "version": 1, "binding": msg["binding"]}))
            elif msg.get("t") == "control_challenge" and msg.get("binding") == binding.get("value"):
                control.send(frame({"t": "control_pong", "binding": msg["binding"], "id": msg["id"]}))

    @control.on("open")
    def on_open():
        control.send(frame({"t": "hello", "mode": "b3", "caps_pending": True}))
        control.send(frame({"t": "caps", "av1": False, "hevc": False, "max_streams": 1, "multistream": False,
                            "probe_units": False, "dc_chunk_repair_v2": False}))
        control.send(frame({"t": "stream_sub", "op": "workspace-1", "sids": [0]}))
        control.send(frame({"t": "audio", "on": sound}))

    await pc.setLocalDescription(await pc.createOffer())  # aiortc gathers here
    status, headers, answer = await asyncio.to_thread(
        post, port, "/webrtc/offer", pc.localDescription.sdp, "application/sdp", "; ".join(cookies))
    kind = next((v for k, v in headers if k.lower() == "content-type"), "")
    result = {"status": status, "type": kind, "lanes": lanes, "audio": audio}
    try:
        assert status == 200, (status, answer)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        await wait_for(lambda: lanes.get("video-0", {}).get("messages", 0) >= units, "units on video-0", limit)
        if sound:
            await wait_for(lambda: audio["frames"] >= units, "frames on the audio track", limit)
    finally:
        await pc.close()
        for task in readers:
            task.cancel()
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    with open(sys.argv[2]) as f:
        secret = f.read().strip()
    asyncio.run(main(int(sys.argv[1]), secret, int(sys.argv[3]) if len(sys.argv) > 3 else 5,
                     len(sys.argv) > 4 and sys.argv[4] == "sound"))
