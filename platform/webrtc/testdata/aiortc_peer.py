#!/usr/bin/python3
"""A WebRTC peer nobody here wrote: aiortc's ICE and DTLS transports, driven
over stdin/stdout by one JSON object a line.

  argv[1]: "client" or "server", this peer's DTLS role (a DTLS client is the
           ICE-controlled side, as in an answer to our offer).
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


async def main(role):
    gatherer = RTCIceGatherer()
    ice = RTCIceTransport(gatherer)
    ice._connection.ice_controlling = role == "server"
    await gatherer.gather()
    certificate = RTCCertificate.generateCertificate()
    dtls = RTCDtlsTransport(ice, [certificate])
    dtls._set_role(role)
    echo = Echo(dtls)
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
    sys.exit(asyncio.run(main(sys.argv[1])))
