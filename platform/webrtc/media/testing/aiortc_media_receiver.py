#!/usr/bin/env python3
"""aiortc receiving the host's media: its offer (audio and video to receive)
answered by the host's media peer, the H.264 and Opus it sends recorded to a
Matroska file, and the recording's frames counted by ffprobe.

    aiortc_media_receiver.py <webrtc_media_peer> <out dir> [<lossy_udp_relay.py> <loss>]

With a relay, everything between the two crosses it (each side told the
relay's end as the other's only candidate) and a share `loss` of the
datagrams both ways is lost, so aiortc asks for the lost video by NACK.

Prints one JSON line: what the peer sent (with aiortc's RTCP as our observer
parsed it), what ffprobe counted, aiortc's own stats (with what our sender
reports told it). Exit 0 when every packet arrived, the recording holds the
frames sent, our reports reached aiortc and its receiver reports and REMB
(from our abs-send-time stamps) parsed here;
through the relay, what arrived in place of every packet, and its NACKs
parsed here too."""
import asyncio
import json
import os
import subprocess
import re
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]  # tests never leave the machine

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.contrib.media import MediaRecorder

FPS, SECONDS = 30, 5
CANDIDATE = re.compile(r"^(a=candidate:\S+ \d+ (?:udp|UDP) \d+ )(\S+) (\d+)( .*)$")


def via(sdp, host_port):
    """The SDP with each section's first UDP candidate sent to host_port and
    every other candidate dropped."""
    lines, seen = [], False
    for line in sdp.split("\r\n"):
        if line.startswith("m="):
            seen = False
        m = CANDIDATE.match(line)
        if m:
            if seen:
                continue
            seen = True
            line = f"{m.group(1)}{host_port[0]} {host_port[1]}{m.group(4)}"
        elif line.startswith("a=candidate:"):
            continue
        lines.append(line)
    return "\r\n".join(lines)


async def start_relay(relay_path, loss):
    # Everything touched (RTP is not DTLS application data); STUN and the
    # DTLS handshake are retransmitted, so a small loss only slows setup.
    relay = await asyncio.create_subprocess_exec(
        sys.executable, relay_path, "--seed", "11", "--loss", str(loss), "--affect", "all",
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    ends = json.loads(await asyncio.wait_for(relay.stdout.readline(), 30))
    return relay, {k: (v.rpartition(":")[0], int(v.rpartition(":")[2])) for k, v in ends.items()}


async def main(peer_path, out_dir, relay_path=None, loss=0.0):
    clip = os.path.join(out_dir, "clip.h264")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size=320x240:rate={FPS}",
                    "-t", "2", "-c:v", "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p", "-bf", "0",
                    "-g", str(FPS), "-x264-params", "aud=1", "-f", "h264", clip], check=True)
    recording = os.path.join(out_dir, "received.mkv")
    recorder = MediaRecorder(recording)
    pc = RTCPeerConnection()
    pc.addTransceiver("audio", direction="recvonly")
    pc.addTransceiver("video", direction="recvonly")

    @pc.on("track")
    def on_track(track):
        recorder.addTrack(track)

    await pc.setLocalDescription(await pc.createOffer())
    offer, relay = pc.localDescription.sdp, None
    if relay_path:
        relay, ends = await start_relay(relay_path, loss)
        offer = via(offer, ends["b"])  # the host writes to B, which leaves by A to aiortc
    peer = await asyncio.create_subprocess_exec(peer_path, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE)
    peer.stdin.write((json.dumps({"sdp": offer, "h264": clip, "fps": FPS,
                                  "seconds": SECONDS}) + "\n").encode())
    await peer.stdin.drain()

    async def line():
        return json.loads(await asyncio.wait_for(peer.stdout.readline(), 60))

    answer = await line()
    if "sdp" not in answer:
        print(json.dumps({"error": answer}))
        return 1
    if relay:
        answer["sdp"] = via(answer["sdp"], ends["a"])
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
    await recorder.start()
    state = await line()
    sent = await line()
    await asyncio.sleep(1)
    stats = {}
    for s in (await pc.getStats()).values():
        if s.type == "inbound-rtp":
            stats.setdefault(s.kind, {}).update(packetsReceived=s.packetsReceived, packetsLost=s.packetsLost)
        if s.type == "remote-outbound-rtp":  # from our sender reports
            stats.setdefault(s.kind, {}).update(reportedPacketsSent=s.packetsSent)
    await recorder.stop()
    await pc.close()
    peer.stdin.close()
    await peer.wait()
    relayed = None
    if relay:
        relay.stdin.close()
        lines = (await relay.stdout.read()).decode().strip().splitlines()
        await relay.wait()
        relayed = json.loads(lines[-1]) if lines else {}
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_type,codec_name,nb_read_frames,width,height", "-of", "json", recording],
        check=True, capture_output=True, text=True).stdout)
    out = {"state": state, "sent": sent, "aiortc": stats, "ffprobe": probe["streams"], "relay": relayed}
    print(json.dumps(out))
    video = [s for s in probe["streams"] if s["codec_type"] == "video"]
    audio = [s for s in probe["streams"] if s["codec_type"] == "audio"]
    ok = (state.get("state") == "connected" and video and audio and
          stats.get("video", {}).get("reportedPacketsSent", 0) > 0 and
          sent["rtcp"]["rr"] > 0 and sent["rtcp"]["refused"] == 0 and sent["rtcp"]["malformed"] == 0 and
          int(audio[0]["nb_read_frames"]) > 0)
    if relay:
        # Lost packets stay lost (we send no retransmissions) and aiortc
        # drops what follows a gap up to the next key frame, so only some
        # frames are decoded and packets are counted loosely: the point here
        # is the NACKs.
        lost = relayed.get("b_to_a", {}).get("lost", 0)
        ok = ok and (lost > 0 and sent["rtcp"]["nack"] > 0 and
                     int(video[0]["nb_read_frames"]) > 0 and
                     stats.get("video", {}).get("packetsReceived", 0) >= sent["sent_packets"] * (1 - 4 * loss))
    else:
        # aiortc estimates the bandwidth from our abs-send-time stamps and
        # tells it by REMB for our video stream.
        rtcp = sent["rtcp"]
        ok = ok and (rtcp["remb"] > 0 and rtcp["remb_bitrate"] > 0 and rtcp["remb_ssrcs"] == [sent["ssrc"]] and
                     int(video[0]["nb_read_frames"]) >= sent["sent_frames"] * 0.9 and
                     stats.get("video", {}).get("packetsReceived") == sent["sent_packets"] and
                     stats.get("audio", {}).get("packetsReceived") == sent["audio_packets"])
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) not in (3, 5):
        sys.exit(__doc__)
    relay_args = (sys.argv[3], float(sys.argv[4])) if len(sys.argv) == 5 else ()
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2], *relay_args)))
