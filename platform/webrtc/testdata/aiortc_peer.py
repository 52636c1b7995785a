#!/usr/bin/python3
"""A WebRTC peer nobody here wrote: aiortc's ICE and DTLS transports, driven
over stdin/stdout by one JSON object a line.

  argv[1]: "client" or "server", this peer's DTLS role (a DTLS client is the
           ICE-controlled side, as in an answer to our offer).
  argv[2]: optional "sctp <count> <close>": aiortc's SCTP association and
           data channels over that DTLS instead of the echo (see sctp_exchange);
           or "channels": aiortc's channels opened with DCEP both ways (see
           channel_exchange)
           or "viewer <label,...>": aiortc as a viewer of the host's
           data-channel carrier (see viewer_exchange)
  out 1:   {"ufrag", "pwd", "candidates": ["candidate:..."], "fingerprint"}
  in 1:    the same from the other side
  then:    ICE and DTLS; echoes the first application-data message back with
           "echo:" in front
  out 2:   {"state", "keying", "peer_fingerprint", "local_fingerprint"}
  in EOF:  exit
Only loopback candidates are gathered (tests never leave the machine).
"""
import asyncio
import json
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import (RTCCertificate, RTCDtlsFingerprint, RTCDtlsParameters,  # noqa: E402
                    RTCDtlsTransport, RTCIceGatherer, RTCIceParameters, RTCIceTransport)
from aiortc.rtcdtlstransport import certificate_digest  # noqa: E402
from aiortc.sdp import candidate_from_sdp, candidate_to_sdp  # noqa: E402


class Echo:
    def __init__(self, dtls):
        self.dtls = dtls
        self.done = asyncio.Event()

    async def _handle_data(self, data):
        await self.dtls._send_data(b"echo:" + data)
        self.done.set()


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_line():
    return await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)


# Message i of a run: its size and bytes, the same formula on both sides, so
# either can check what arrives without the other saying what it sent. The
# first sizes are the fragmenter's edges (one byte, one chunk and one over, at
# our payload and at aiortc's), then a spread up to 65,536.
EDGES = [1, 1132, 1133, 1200, 1201, 65536]
PATTERN = bytes(i & 0xFF for i in range(256 + 65536))


def message_size(i):
    return EDGES[i] if i < len(EDGES) else 4 + (i * 40503) % 65533


def message_bytes(sender, i):
    n = message_size(i)
    start = (i * 31 + sender) & 0xFF
    return i.to_bytes(4, "big") + PATTERN[start + 4:start + n] if n >= 4 else PATTERN[start:start + n]


def message_channel(i):
    # Channel 0 ordered, channel 1 unordered: every third message.
    return 1 if i % 3 == 2 else 0


def message_index(data):
    # Messages under 4 bytes carry no index: only the first (1 byte) is one.
    return int.from_bytes(data[:4], "big") if len(data) >= 4 else 0


async def sctp_exchange(dtls, count, close):
    """Two pre-negotiated channels (id 0 ordered, id 1 unordered) on aiortc's
    association: sends `count` messages of its own (sender 1) and checks the
    `count` ours brings (sender 0) for size, bytes, once each, the ordered
    ones in order. Reports {"sctp": "received", "received", "bad", ...} once
    all arrived; then with close "ours" waits for our SHUTDOWN, with "theirs"
    stops its association (aiortc sends ABORT) once our side says on stdin that
    it has all of aiortc's messages (an ABORT sent sooner could overtake some of
    them). Reports the final state."""
    from aiortc import RTCDataChannel, RTCDataChannelParameters, RTCSctpTransport

    sctp = RTCSctpTransport(dtls)
    channels = [
        RTCDataChannel(sctp, RTCDataChannelParameters(label="ordered", negotiated=True, id=0, ordered=True)),
        RTCDataChannel(sctp, RTCDataChannelParameters(label="unordered", negotiated=True, id=1, ordered=False)),
    ]
    seen = set()
    next_ordered = [0]
    problems = []
    all_in = asyncio.Event()

    def on_message(channel_id, data):
        i = message_index(data)
        if i >= count or i in seen:
            problems.append(f"message {i} on channel {channel_id}: unexpected or duplicated")
        elif data != message_bytes(0, i) or message_channel(i) != channel_id:
            problems.append(f"message {i} on channel {channel_id}: {len(data)} bytes, not what was sent")
        elif channel_id == 0:
            while next_ordered[0] < count and message_channel(next_ordered[0]) != 0:
                next_ordered[0] += 1
            if i != next_ordered[0]:
                problems.append(f"ordered message {i} arrived when {next_ordered[0]} was due")
            next_ordered[0] = i + 1
        seen.add(i)
        if len(seen) == count:
            all_in.set()

    for c in channels:
        c.on("message", lambda data, cid=c.id: on_message(cid, bytes(data)))
    opened = asyncio.Event()
    channels[0].on("open", opened.set)
    await sctp.start(RTCSctpTransport.getCapabilities(), 5000)
    # Negotiated channels open when the association is up; sends refuse before.
    if channels[0].readyState != "open":
        await asyncio.wait_for(opened.wait(), 60)
    for i in range(count):
        channels[message_channel(i)].send(message_bytes(1, i))
        if i % 16 == 15:
            # Let the association drain a little, not build the whole run in memory.
            while sum(c.bufferedAmount for c in channels) > 1 << 20:
                await asyncio.sleep(0.01)
    await asyncio.wait_for(all_in.wait(), 120)
    emit({"sctp": "received", "received": len(seen), "problems": problems[:10]})
    if close == "theirs":
        await read_line()
        await sctp.stop()
    else:
        for _ in range(6000):
            if sctp.state == "closed":
                break
            await asyncio.sleep(0.01)
    emit({"sctp": "ended", "state": sctp.state, "association": str(sctp._association_state)})


# The channel kinds both sides open with DCEP, and the sizes each sends as
# text and as binary.
KINDS = [
    ("ordered", {}),
    ("unordered", {"ordered": False}),
    ("rexmit-0", {"ordered": False, "maxRetransmits": 0}),
    ("lifetime-1000", {"ordered": False, "maxPacketLifeTime": 1000, "protocol": "tavric-dc-chunks-v2"}),
]
SIZES = [0, 1, 16384, 65540]


def sized(n, seed):
    return bytes((seed * 31 + j) & 0xFF for j in range(n))


async def channel_exchange(dtls):
    """aiortc opens one channel of each kind ("aiortc <kind>"), echoes every
    message on the channels we open and on the pre-negotiated "sources" (id
    0), and sends on its own the sizes as text and binary, checking what our
    echo brings back. Reports {"dc": "report", "ours": {label: {...}},
    "own": {label: {...}}}; then {"cmd": "close", "label"} closes one of its
    own (-> {"closed": label}), and each channel that closes is told
    ({"dc": "closed", "label"})."""
    from aiortc import RTCDataChannel, RTCDataChannelParameters, RTCSctpTransport

    sctp = RTCSctpTransport(dtls)
    own = {}
    for name, init in KINDS:
        label = "aiortc " + name
        own[label] = RTCDataChannel(sctp, RTCDataChannelParameters(label=label, **init))
    sources = RTCDataChannel(sctp, RTCDataChannelParameters(label="sources", negotiated=True, id=0))
    theirs = {}
    received = {label: [] for label in own}
    arrived = asyncio.Event()

    def echo(channel):
        channel.on("message", lambda data: channel.send(data))

    def watch_close(channel):
        channel.on("close", lambda: emit({"dc": "closed", "label": channel.label}))

    def on_datachannel(channel):
        theirs[channel.label] = channel
        echo(channel)
        watch_close(channel)
        arrived.set()

    sctp.on("datachannel", on_datachannel)
    echo(sources)
    for label, channel in own.items():
        channel.on("message", lambda data, label=label: received[label].append(data))
        watch_close(channel)
    await sctp.start(RTCSctpTransport.getCapabilities(), 5000)
    for channel in own.values():
        if channel.readyState != "open":
            opened = asyncio.Event()
            channel.on("open", opened.set)
            await asyncio.wait_for(opened.wait(), 60)
    while len(theirs) < len(KINDS):
        arrived.clear()
        await asyncio.wait_for(arrived.wait(), 60)

    results = {}
    for label, channel in own.items():
        want = []
        for n in SIZES:
            seed = (n + len(label)) & 0xFF
            channel.send(sized(n, seed))
            channel.send("t" * n)
            want.append(("b", n, sized(n, seed)))
            want.append(("t", n, "t" * n))
        # Partially reliable (a retransmit limit or a packet lifetime): a
        # message may be given up by either side when acknowledgements are
        # late, so only what arrives is checked.
        lossy = channel.maxRetransmits is not None or channel.maxPacketLifeTime is not None
        for _ in range(200 if lossy else 6000):
            if len(received[label]) >= len(want):
                break
            await asyncio.sleep(0.01)
        got = [("t" if isinstance(m, str) else "b", len(m), m) for m in received[label]]
        key = lambda x: (x[0], x[1])  # noqa: E731
        results[label] = {
            "count": len(got),
            "whole": sorted(got, key=key) == sorted(want, key=key),
            "in_order": got == want,
            "subset": all(g in want for g in got),
            "ordered": channel.ordered,
            "lossy": lossy,
        }
    emit({
        "dc": "report",
        "ours": {c.label: {"id": c.id, "protocol": c.protocol, "ordered": c.ordered,
                           "max_retransmits": c.maxRetransmits, "max_packet_lifetime": c.maxPacketLifeTime}
                 for c in theirs.values()},
        "own": results,
        "own_ids": {label: c.id for label, c in own.items()},
    })
    while True:
        line = await read_line()
        if not line:
            break
        cmd = json.loads(line)
        if cmd.get("cmd") == "close" and cmd.get("label") in own:
            own[cmd["label"]].close()
            emit({"closed": cmd["label"]})
    await sctp.stop()


async def viewer_exchange(dtls, labels):
    """aiortc as a viewer of the host's data-channel carrier: opens the
    channels named with DCEP, in order, and tells each one's open ({"dc":
    "open", "label"}) and close ({"dc": "closed", "label"}), and the
    association's end ({"sctp": "closed"}); {"cmd": "send", "label", "size"}
    sends that many bytes on one as a binary message. Ends on EOF."""
    from aiortc import RTCDataChannel, RTCDataChannelParameters, RTCSctpTransport

    sctp = RTCSctpTransport(dtls)
    own = {}
    for label in labels:
        channel = RTCDataChannel(sctp, RTCDataChannelParameters(label=label))
        channel.on("open", lambda label=label: emit({"dc": "open", "label": label}))
        channel.on("close", lambda label=label: emit({"dc": "closed", "label": label}))
        own[label] = channel
    await sctp.start(RTCSctpTransport.getCapabilities(), 5000)

    async def watch_end():
        while sctp.state != "closed" and dtls.state not in ("closed", "failed"):
            await asyncio.sleep(0.05)
        emit({"sctp": "closed"})

    watcher = asyncio.ensure_future(watch_end())
    while True:
        line = await read_line()
        if not line:
            break
        cmd = json.loads(line)
        if cmd.get("cmd") == "send" and cmd.get("label") in own:
            try:
                own[cmd["label"]].send(bytes(int(cmd["size"])))
            except Exception as e:  # a closed channel refuses
                emit({"send_failed": str(e)})
    watcher.cancel()
    await sctp.stop()


async def main(role, sctp_args):
    gatherer = RTCIceGatherer()
    ice = RTCIceTransport(gatherer)
    ice._connection.ice_controlling = role == "server"
    await gatherer.gather()
    certificate = RTCCertificate.generateCertificate()
    dtls = RTCDtlsTransport(ice, [certificate])
    dtls._set_role(role)
    echo = Echo(dtls)
    if not sctp_args:
        dtls._register_data_receiver(echo)
    sha256 = [f for f in dtls.getLocalParameters().fingerprints if f.algorithm == "sha-256"][0]
    local = gatherer.getLocalParameters()
    emit({
        "ufrag": local.usernameFragment,
        "pwd": local.password,
        "candidates": ["candidate:" + candidate_to_sdp(c) for c in gatherer.getLocalCandidates()],
        "fingerprint": sha256.value,
    })

    remote = json.loads(await read_line())
    for line in remote["candidates"]:
        bits = line.split(":", 1)[1].split()
        bits[2] = bits[2].lower()
        candidate = candidate_from_sdp(" ".join(bits))
        candidate.sdpMid = "0"
        await ice.addRemoteCandidate(candidate)
    await ice.addRemoteCandidate(None)
    await ice.start(RTCIceParameters(usernameFragment=remote["ufrag"], password=remote["pwd"]))
    await dtls.start(RTCDtlsParameters(fingerprints=[RTCDtlsFingerprint("sha-256", remote["fingerprint"])]))
    if dtls.state != "connected":
        emit({"state": dtls.state})
        return 1
    if sctp_args and sctp_args[0] == "viewer":
        await viewer_exchange(dtls, sctp_args[1].split(",") if len(sctp_args) > 1 else [])
        await dtls.stop()
        await ice.stop()
        return 0
    if sctp_args and sctp_args[0] == "channels":
        await channel_exchange(dtls)
        await dtls.stop()
        await ice.stop()
        return 0
    if sctp_args:
        await sctp_exchange(dtls, int(sctp_args[1]), sctp_args[2])
        await read_line()
        await dtls.stop()
        await ice.stop()
        return 0
    await asyncio.wait_for(echo.done.wait(), 30)
    keying = dtls.ssl.export_keying_material(b"EXTRACTOR-dtls_srtp", 60)
    emit({
        "state": dtls.state,
        "keying": bytes(keying).hex(),
        "peer_fingerprint": certificate_digest(dtls.ssl.get_peer_certificate()),
        "local_fingerprint": sha256.value,
    })
    await read_line()
    await dtls.stop()
    await ice.stop()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2:])))
