#!/usr/bin/python3
"""The carrier's byte accounting against the wire. aiortc is the viewer of
dc_carrier_peer through the seeded lossy relay, all of it captured on
loopback; the host writes 16 KiB messages with custody on "control"
(reliable ones, then ones given up after their first transmission), then
frames of 40,000 bytes through its session writers of "control" and "bulk"
(as the control loop and file transfer write), the relay is cut with more
custody messages queued, and the host closes. tshark, a
dissector nobody here wrote, decrypts the capture with the host's DTLS key
log and reads the SCTP inside. Then:

  - the IP lengths of every DTLS datagram the host sent, from the first
    handshake flight on, sum to the Written bytes of all classes;
  - each DATA chunk of ours sent again is one Written charge of the resend
    class (4);
  - each DATA chunk of ours sent the first time is one Written charge of a
    message class: 0 for the custody messages, 3 for the control writer's,
    2 for the bulk writer's (none of them a protocol charge);
  - each datagram of ours that carries protocol bytes (a DTLS flight or
    alert, an SCTP packet with SACK, FORWARD-TSN or any chunk not of a
    custody message) is one Written charge of the protocol class (5); SACK
    and FORWARD-TSN are among them;
  - the messages still queued when the association was closed end
    Abandoned, and every counter is back at 0.

    wire_test.py <dc_carrier_peer> <aiortc_peer.py> <lossy_udp_relay.py> <sctp_over_dtls.lua>

Exits 77 (skipped) without tshark (with Lua) or python3-aiortc, or where
loopback cannot be captured.
"""
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import shutil
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aiortc_viewer_test import Proc  # noqa: E402

LIMIT = 60.0
failures = 0


def check(ok, what):
    global failures
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures += 1


def skip(why):
    print("skipped: " + why, flush=True)
    sys.exit(77)


def readdress(candidates, host, port):
    """Each candidate line with its address replaced: everything goes through the relay."""
    out = []
    for c in candidates:
        bits = c.split()
        if len(bits) > 5:
            bits[4], bits[5] = host, str(port)
        out.append(" ".join(bits))
    return out


def die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def start_capture(pcap, log):
    err = open(log, "w")
    # The capture takes the loopback's UDP datagrams but QUIC (its fixed bit,
    # 0x40 in the first byte, is clear in every STUN and DTLS datagram, all
    # this run's accounting reads), IPv6 ones and the probe to port 9, other
    # tests' too: the QUIC of tests running beside it is left out, which on a
    # busy machine can be gigabytes that every pass over the file (tshark's and
    # the probe's) reads. It stops by itself after 15 minutes or 4 GB,
    # and ends with this script if the script is killed (a timed-out test),
    # instead of filling the disk.
    cap = subprocess.Popen(["tshark", "-i", "lo", "-f", "udp and (ip6 or udp[8] & 0x40 == 0 or dst port 9)", "-B", "64",
                            "-a", "duration:900", "-a", "filesize:4000000", "-w", pcap],
                           stdout=subprocess.DEVNULL, stderr=err, preexec_fn=die_with_parent)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if cap.poll() is not None:
            break
        if "Capturing on" in open(log).read():
            return cap
        time.sleep(0.05)
    cap.kill()
    skip("loopback capture did not start: " + open(log).read())


def stop_capture(cap, pcap):
    # What tshark has not written when stopped is lost: a probe datagram sent
    # now shows in the file once everything before it is in.
    probe = ("tavric-capture-probe-%d-%d" % (os.getpid(), time.monotonic_ns())).encode()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(600):
        if cap.poll() is not None:
            break
        s.sendto(probe, ("127.0.0.1", 9))
        time.sleep(0.05)
        with open(pcap, "rb") as f:
            if probe in f.read():
                break
    if cap.poll() is not None:
        skip("the loopback capture ended early")
    cap.send_signal(signal.SIGINT)
    cap.wait(timeout=60)


def dissect(lua, pcap, keys, ports, filt, fields):
    env = dict(os.environ, SCTP_DTLS_PORTS=" ".join(str(p) for p in ports))
    args = ["tshark", "-X", "lua_script:" + lua, "-r", pcap, "-o", "tls.keylog_file:" + keys,
            "-o", "sctp.checksum:crc-32c", "-Y", filt, "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a",
            "-E", "aggregator=,"]
    for f in fields:
        args += ["-e", f]
    out = subprocess.run(args, env=env, capture_output=True, text=True, check=False).stdout
    return [line.split("\t") for line in out.splitlines()]


def split(field):
    return [x for x in field.split(",") if x] if field else []


def main(host_path, aiortc_path, relay_path, lua):
    if subprocess.run(["sh", "-c", "command -v tshark"], capture_output=True).returncode != 0:
        skip("no tshark")
    if "with Lua" not in subprocess.run(["tshark", "-v"], capture_output=True, text=True).stdout:
        skip("tshark without Lua")
    if subprocess.run(["/usr/bin/python3", "-c", "import aiortc"], capture_output=True).returncode != 0:
        skip("no python3-aiortc")
    scratch = tempfile.mkdtemp()
    try:
        return run(scratch, host_path, aiortc_path, relay_path, lua)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run(scratch, host_path, aiortc_path, relay_path, lua):
    pcap, keys = os.path.join(scratch, "run.pcapng"), os.path.join(scratch, "dtls.keys")
    cap = start_capture(pcap, os.path.join(scratch, "capture.log"))
    relay = Proc(["/usr/bin/python3", relay_path, "--seed", "5", "--loss", "0.08"])
    ends = relay.until(lambda l: "a" in l and "b" in l)
    if not ends:
        cap.kill()
        check(False, "the relay started")
        return 1
    a_host, a_port = ends["a"].rsplit(":", 1)
    b_host, b_port = ends["b"].rsplit(":", 1)
    a_port, b_port = int(a_port), int(b_port)

    viewer = Proc(["/usr/bin/python3", aiortc_path, "server", "viewer", "control,bulk"])
    host = Proc([host_path])
    final = None
    try:
        offer = viewer.until(lambda l: "ufrag" in l)
        check(offer is not None, "aiortc offered")
        if offer is None:
            return 1
        host.send({"ufrag": offer["ufrag"], "pwd": offer["pwd"], "fingerprint": "sha-256 " + offer["fingerprint"],
                   "candidates": readdress(offer["candidates"], b_host, b_port), "keylog": keys})
        answer = host.until(lambda l: "ufrag" in l or l.get("state") == "failed")
        if not answer or "ufrag" not in answer:
            check(False, "the host answered")
            return 1
        viewer.send({"ufrag": answer["ufrag"], "pwd": answer["pwd"],
                     "candidates": readdress(answer["candidates"], a_host, a_port),
                     "fingerprint": answer["fingerprint"].split(" ", 1)[1]})
        check(host.until(lambda l: l.get("slot") == "control") is not None, "control reached its slot")
        check(host.until(lambda l: l.get("slot") == "bulk") is not None, "bulk reached its slot")
        host.send({"cmd": "custody", "label": "control", "count": 120, "bytes": 16384})
        done = host.until(lambda l: "custody" in l)
        check(done is not None and done["custody"]["written"] == 120,
              "120 reliable custody messages queued: %s" % (done or {}).get("custody"))
        host.seen.remove(done) if done else None
        host.send({"cmd": "custody", "label": "control", "count": 120, "bytes": 16384, "max_retransmits": 0})
        done = host.until(lambda l: "custody" in l)
        check(done is not None and done["custody"]["written"] == 120,
              "120 custody messages given up when lost queued: %s" % (done or {}).get("custody"))
        host.seen.remove(done) if done else None
        for label in ("control", "bulk"):
            host.send({"cmd": "write", "label": label, "count": 20, "bytes": 40000})
            done = host.until(lambda l: "write" in l)
            check(done is not None and done["write"]["written"] == 20,
                  "20 frames of 40,000 bytes written whole on %s: %s" % (label, (done or {}).get("write")))
            host.seen.remove(done) if done else None
        # Let the association drain, then cut the path with more queued.
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            host.send({"cmd": "counters"})
            c = host.until(lambda l: "counters" in l)
            if c:
                host.seen.remove(c)
            if c and c["counters"]["message_charge_bytes"] == 0 and c["counters"]["left_pending_bytes"] == 0:
                break
            time.sleep(0.2)
        drained = c["counters"]["classes"] if c else []
        check(bool(drained) and all(k["failed"] == 0 and k["dropped"] == 0 for k in drained),
              "before the close no charge failed or was dropped")
        relay.send("cut")
        relay.until(lambda l: l.get("cut") is True)
        host.send({"cmd": "custody", "label": "control", "count": 40, "bytes": 16384})
        host.until(lambda l: "custody" in l)
    finally:
        viewer.end()
        code = host.end()
        check(code == 0, "dc_carrier_peer exited with %s" % code)
        host.until(lambda l: False)  # the rest of its lines, to the end
        counters = [l for l in host.seen if "counters" in l]
        final = counters[-1]["counters"] if counters else None
        relay.end()
        stop_capture(cap, pcap)
    if final is None:
        check(False, "the host's final counters")
        return 1

    classes = final["classes"]
    written = sum(c["written_bytes"] for c in classes)
    ours = "udp.dstport == %d" % b_port
    # Every datagram the host sent the relay: its IP length, its first byte
    # (DTLS records begin 20 to 63), its records' content types, and the SCTP
    # inside: chunk types, DATA TSNs and PPIDs.
    rows = dissect(lua, pcap, keys, (a_port, b_port), ours,
                   ["ip.len", "udp.payload", "dtls.record.content_type", "sctp.chunk_type", "sctp.data_tsn",
                    "sctp.data_payload_proto_id"])
    dtls_rows = [r for r in rows if len(r) > 1 and r[1] and 20 <= int(r[1][:2], 16) <= 63]
    wire = sum(int(r[0]) for r in dtls_rows)
    check(wire == written and wire > 0,
          "IP lengths of the host's %d DTLS datagrams: %d, Written over all classes: %d" % (len(dtls_rows), wire,
                                                                                          written))
    seen_tsn = set()
    resent = 0
    protocol = 0
    sack = forward = alert = handshake = 0
    for r in dtls_rows:
        r = r + [""] * (6 - len(r))
        types = split(r[2])
        chunks, tsns, ppids = split(r[3]), split(r[4]), split(r[5])
        if "23" not in types:
            protocol += 1
            alert += "21" in types
            handshake += "22" in types
            continue
        custody_only = True
        data = 0
        for chunk in chunks:
            if chunk != "0":
                custody_only = False
                continue
            tsn, ppid = tsns[data], ppids[data]
            data += 1
            if ppid != "53":
                custody_only = False
                continue
            if tsn in seen_tsn:
                resent += 1
            seen_tsn.add(tsn)
        sack += "3" in chunks
        forward += "192" in chunks
        if not chunks or not custody_only:
            protocol += 1
    print("host datagrams: %d DTLS (%d handshake, %d with an alert), %d with a SACK, %d with a FORWARD-TSN, "
          "%d DATA chunks sent again" % (len(dtls_rows), handshake, alert, sack, forward, resent), flush=True)
    check(handshake > 0, "the host's handshake flights are in the capture (%d)" % handshake)
    check(resent > 0 and classes[4]["written"] == resent,
          "resends: %d on the wire, %d Written in class 4" % (resent, classes[4]["written"]))
    check(sack > 0 and forward > 0, "SACK and FORWARD-TSN from the host")
    first_sent = sum(classes[k]["written"] for k in (0, 1, 2, 3))
    check(len(seen_tsn) == first_sent,
          "DATA chunks sent the first time: %d on the wire, %d Written in the message classes" % (len(seen_tsn),
                                                                                               first_sent))
    # 20 frames of 40,000 bytes each way: their chunks' DTLS records and
    # path overhead come on top.
    check(classes[3]["written_bytes"] > 20 * 40000 and classes[2]["written_bytes"] > 20 * 40000,
          "the control writer's frames in class 3 (%d bytes), the bulk writer's in class 2 (%d bytes)" % (
              classes[3]["written_bytes"], classes[2]["written_bytes"]))
    # The host's DTLS alerts are its close_notify, which the peer connection's
    # close does not wait for: counted with the rest when on the wire.
    print("host alerts on the wire: %d" % alert, flush=True)
    check(classes[5]["written"] == protocol,
          "protocol datagrams: %d on the wire, %d Written in class 5" % (protocol, classes[5]["written"]))
    check(classes[0]["abandoned"] > 0, "%d queued custody chunks ended Abandoned" % classes[0]["abandoned"])
    # The close may cut off writes under way: they end Failed or Dropped and
    # never reached the wire (the sums above hold without them).
    print("classes: %s" % json.dumps(classes), flush=True)
    for name in ("message_charge_bytes", "required_charge_bytes", "left_pending_bytes", "reserved_bytes"):
        check(final[name] == 0, "%s back to 0 (%d)" % (name, final[name]))
    print("%d check(s) failed" % failures if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
