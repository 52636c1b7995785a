#!/usr/bin/env python3
"""aiortc receiving the host's media: its offer (audio and video to receive)
answered by the host's media peer, the H.264 and Opus it sends recorded to a
Matroska file, and the recording's frames counted by ffprobe.

    aiortc_media_receiver.py <webrtc_media_peer> <out dir>

Prints one JSON line: what the peer sent (with aiortc's RTCP as our observer
parsed it), what ffprobe counted, aiortc's own stats (with what our sender
reports told it). Exit 0 when every packet arrived, the recording holds the
frames sent, our reports reached aiortc and its receiver reports parsed here."""
import asyncio
import json
import os
import subprocess
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.contrib.media import MediaRecorder

FPS, SECONDS = 30, 5


async def main(peer_path, out_dir):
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
    peer = await asyncio.create_subprocess_exec(peer_path, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE)
    peer.stdin.write((json.dumps({"sdp": pc.localDescription.sdp, "h264": clip, "fps": FPS,
                                  "seconds": SECONDS}) + "\n").encode())
    await peer.stdin.drain()

    async def line():
        return json.loads(await asyncio.wait_for(peer.stdout.readline(), 60))

    answer = await line()
    if "sdp" not in answer:
        print(json.dumps({"error": answer}))
        return 1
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
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_type,codec_name,nb_read_frames,width,height", "-of", "json", recording],
        check=True, capture_output=True, text=True).stdout)
    out = {"state": state, "sent": sent, "aiortc": stats, "ffprobe": probe["streams"]}
    print(json.dumps(out))
    video = [s for s in probe["streams"] if s["codec_type"] == "video"]
    audio = [s for s in probe["streams"] if s["codec_type"] == "audio"]
    ok = (state.get("state") == "connected" and video and audio and
          int(video[0]["nb_read_frames"]) >= sent["sent_frames"] * 0.9 and
          stats.get("video", {}).get("packetsReceived") == sent["sent_packets"] and
          stats.get("audio", {}).get("packetsReceived") == sent["audio_packets"] and
          stats.get("video", {}).get("reportedPacketsSent", 0) > 0 and
          sent["rtcp"]["rr"] > 0 and sent["rtcp"]["refused"] == 0 and sent["rtcp"]["malformed"] == 0 and
          int(audio[0]["nb_read_frames"]) > 0)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2])))
