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

With --native SECONDS it is a viewer of the native RTP path instead, the
way "webrtc?native" is one: a receive-only video transceiver beside the
channels, the offer posted to "webrtc/offer?native"; it decodes the host's
video track for that long after its first picture and adds "video":
{"frames" (decoded), "nacks" (every sequence number it asked for again, in
order, with repeats), "plis" (seconds since the first picture of each
picture-loss request it sent), "empty" (pictures of padding alone its
jitter buffer handed on, kept from the decoder), "held" (the one picture still in aiortc's
jitter buffer at the end, {"packets", "timestamp"}, or null: it hands a
picture on only once a packet of the next one arrives, so the last picture
before a pause waits there)}. --offer-candidate and --answer-candidate
replace every candidate of the offer (as the host reads it) and of the
answer (as aiortc reads it) with one, to route the media through a relay.
With --present it reports every picture it decodes presented, the way the
native page's legacy receipt does ({"t": "native_presented", "rtp_ts"} on
the control channel, the picture's own RTP timestamp), and the whole
picture its jitter buffer holds as well; "video" then adds "presented"
(receipts sent). With --plis N it also sends N picture-loss
requests of its own (`_send_rtcp_pli`), the first --pli-after seconds after
its first picture and then one every --pli-every seconds; "video" adds
"asked" (seconds since the first picture of each).

    python3 aiortc_host_viewer.py <port> <password-file> [units] [sound]
        [--native SECONDS] [--offer-candidate CANDIDATE] [--answer-candidate CANDIDATE]
        [--present] [--plis N] [--pli-after SECONDS] [--pli-every SECONDS]
        [--host ADDRESS]

The host is started by the test that runs this (tests/browser), on loopback
unless --host names its address (a host in a network namespace of its own).
"""
import argparse
import asyncio
import http.client
import json
import ssl
import struct
import sys

from aiortc import RTCPeerConnection, RTCRtpReceiver, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError


# Where the host listens: loopback unless --host says otherwise.
HOST = "localhost"


def post(port, path, body, content_type, cookie=None):
    """One HTTPS POST to the host (its certificate is its own): (status, headers, body)."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection(HOST, port, context=context, timeout=60)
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


def with_candidate(sdp, candidate):
    """`sdp` with its candidates replaced by `candidate` in every media section."""
    out = []
    for line in sdp.splitlines():
        if not line or line.startswith("a=candidate:") or line == "a=end-of-candidates":
            continue
        if line.startswith("m=") and any(o.startswith("m=") for o in out):
            out += ["a=" + candidate, "a=end-of-candidates"]
        out.append(line)
    out += ["a=" + candidate, "a=end-of-candidates"]
    return "\r\n".join(out) + "\r\n"


def record_feedback(video, clock):
    """Counts what every receiver asks for again: NACKed numbers and picture-loss requests."""
    nack, pli = RTCRtpReceiver._send_rtcp_nack, RTCRtpReceiver._send_rtcp_pli

    async def on_nack(self, media_ssrc, lost):
        video["nacks"] += list(lost)
        await nack(self, media_ssrc, lost)

    async def on_pli(self, media_ssrc):
        video["plis"].append(round(clock() - video["first_at"], 3) if video["first_at"] else 0.0)
        await pli(self, media_ssrc)

    RTCRtpReceiver._send_rtcp_nack = on_nack
    RTCRtpReceiver._send_rtcp_pli = on_pli


def drop_empty_pictures(video):
    """Keeps aiortc's H.264 decoder alive across a picture made of padding
    alone. Its jitter buffer hands on whatever run of packets shares a
    timestamp, so a key whose media packets were all lost while its tail
    pad (a padding-only packet with the key's timestamp) arrived becomes a
    picture of no bytes once the buffer skips the loss; aiortc 1.4 then
    gives libavcodec an empty packet, which drains the decoder for good, and
    no later key decodes again. A browser's frame buffer drops such a
    picture; so does this viewer, counting each in "empty"."""
    from aiortc.codecs.h264 import H264Decoder

    decode = H264Decoder.decode

    def decode_nonempty(self, encoded_frame):
        if not encoded_frame.data:
            video["empty"] += 1
            return []
        return decode(self, encoded_frame)

    H264Decoder.decode = decode_nonempty


def held_picture(pc):
    """The picture the video receiver's jitter buffer still holds: the
    packets from its origin on when they are all it holds and all of one
    picture, as {"packets", "timestamp"}; none when the buffer is empty or
    holds more than one picture."""
    for transceiver in pc.getTransceivers():
        buffer = getattr(transceiver.receiver, "_RTCRtpReceiver__jitter_buffer", None)
        if transceiver.kind != "video" or buffer is None or buffer._origin is None:
            continue
        held = []
        for count in range(buffer.capacity):
            packet = buffer._packets[(buffer._origin + count) % buffer.capacity]
            if packet is None:
                break
            held.append(packet)
        stored = sum(p is not None for p in buffer._packets)
        if held and stored == len(held) and all(p.timestamp == held[0].timestamp for p in held):
            return {"packets": len(held), "timestamp": held[0].timestamp}
    return None


async def report_held(pc, report):
    """Reports the picture aiortc's jitter buffer holds, once it is whole
    (its last packet carries the marker), as a browser would present it:
    aiortc hands a picture to its decoder only once a packet of the next
    one arrives, so on a still screen the newest picture would never be
    reported at all."""
    reported = None
    while True:
        await asyncio.sleep(0.05)
        for transceiver in pc.getTransceivers():
            buffer = getattr(transceiver.receiver, "_RTCRtpReceiver__jitter_buffer", None)
            if transceiver.kind != "video" or buffer is None or buffer._origin is None:
                continue
            held = []
            for count in range(buffer.capacity):
                packet = buffer._packets[(buffer._origin + count) % buffer.capacity]
                if packet is None:
                    break
                held.append(packet)
            if not held or not held[-1].marker or any(p.timestamp != held[0].timestamp for p in held):
                continue
            if held[0].timestamp != reported:
                reported = held[0].timestamp
                report(reported)


def rtp_origins(pc):
    """The first RTP timestamp each video receiver's timestamp mapper saw
    (aiortc hands its pictures on with timestamps counted from there)."""
    out = []
    for transceiver in pc.getTransceivers():
        mapper = getattr(transceiver.receiver, "_RTCRtpReceiver__timestamp_mapper", None)
        if transceiver.kind == "video" and mapper is not None and mapper._origin is not None:
            out.append(mapper._origin)
    return out


async def read_video(track, video, clock, present=None):
    """Every picture the host's video track decodes to, until it ends;
    `present` (if any) is told each picture's timestamp."""
    while True:
        try:
            picture = await track.recv()
        except MediaStreamError:
            return
        if video["first_at"] is None:
            video["first_at"] = clock()
        video["frames"] += 1
        if present is not None:
            present(picture.pts)


async def ask_pictures(pc, video, clock, count, after, every):
    """`count` picture-loss requests on the video receiver, the first `after`
    seconds after the first picture, then one every `every` seconds."""
    await wait_for(lambda: video["first_at"] is not None, "the first picture", 90.0)
    await asyncio.sleep(max(0.0, video["first_at"] + after - clock()))
    receiver = next(t.receiver for t in pc.getTransceivers() if t.kind == "video")
    for i in range(count):
        if i:
            await asyncio.sleep(every)
        # The media stream is the first the receiver heard (its RTX stream, if any, follows).
        ssrc = next(iter(getattr(receiver, "_RTCRtpReceiver__remote_streams", {})), None)
        if ssrc is not None:
            video["asked"].append(round(clock() - video["first_at"], 3))
            await receiver._send_rtcp_pli(ssrc)


async def main(port, password, units, sound=False, limit=90.0, native=None, offer_candidate=None,
               answer_candidate=None, present=False, plis=0, pli_after=0.0, pli_every=1.0):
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
    loop = asyncio.get_running_loop()
    video = {"frames": 0, "nacks": [], "plis": [], "first_at": None, "empty": 0}
    if native is not None:
        pc.addTransceiver("video", direction="recvonly")
        record_feedback(video, loop.time)
        drop_empty_pictures(video)
        if present:
            video["presented"] = 0
        if plis:
            video["asked"] = []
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
        elif track.kind == "video":
            readers.append(asyncio.ensure_future(read_video(track, video, loop.time, receipt if present else None)))

    reported = set()

    def report(rtp_ts):
        if rtp_ts in reported or control.readyState != "open":
            return
        reported.add(rtp_ts)
        control.send(frame({"t": "native_presented", "rtp_ts": rtp_ts}))
        video["presented"] += 1

    def receipt(pts):
        origins = rtp_origins(pc)
        if origins:
            report((origins[0] + pts) & 0xFFFFFFFF)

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
    offer = pc.localDescription.sdp
    if offer_candidate:
        offer = with_candidate(offer, offer_candidate)
    path = "/webrtc/offer?native" if native is not None else "/webrtc/offer"
    status, headers, answer = await asyncio.to_thread(
        post, port, path, offer, "application/sdp", "; ".join(cookies))
    kind = next((v for k, v in headers if k.lower() == "content-type"), "")
    result = {"status": status, "type": kind, "lanes": lanes, "audio": audio}
    if native is not None:
        result["video"] = video
    try:
        assert status == 200, (status, answer)
        if answer_candidate:
            answer = with_candidate(answer, answer_candidate)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        if native is not None:
            if plis:
                readers.append(asyncio.ensure_future(ask_pictures(pc, video, loop.time, plis, pli_after, pli_every)))
            if present:
                readers.append(asyncio.ensure_future(report_held(pc, report)))
            await wait_for(lambda: video["frames"] >= units, "pictures on the video track", limit)
            await asyncio.sleep(native)
            video["held"] = held_picture(pc)
        else:
            await wait_for(lambda: lanes.get("video-0", {}).get("messages", 0) >= units, "units on video-0", limit)
        if sound:
            await wait_for(lambda: audio["frames"] >= units, "frames on the audio track", limit)
    finally:
        await pc.close()
        for task in readers:
            task.cancel()
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("password_file")
    parser.add_argument("units", type=int, nargs="?", default=5)
    parser.add_argument("sound", nargs="?", choices=["sound"])
    parser.add_argument("--native", type=float, metavar="SECONDS")
    parser.add_argument("--offer-candidate")
    parser.add_argument("--answer-candidate")
    parser.add_argument("--present", action="store_true")
    parser.add_argument("--plis", type=int, default=0)
    parser.add_argument("--pli-after", type=float, default=0.0)
    parser.add_argument("--pli-every", type=float, default=1.0)
    parser.add_argument("--host", default="localhost")
    args = parser.parse_args()
    HOST = args.host
    with open(args.password_file) as f:
        secret = f.read().strip()
    asyncio.run(main(args.port, secret, args.units, args.sound == "sound", native=args.native,
                     offer_candidate=args.offer_candidate, answer_candidate=args.answer_candidate,
                     present=args.present, plis=args.plis, pli_after=args.pli_after, pli_every=args.pli_every))
