#!/usr/bin/env bash
# Captures the browser media test on loopback and has tshark, a dissector
# nobody here wrote, read our RTP back: for each stream the host reported
# sending, every packet on the wire, under the payload type the answer
# settled, sequence numbers continuous, nothing malformed, and on video the
# transport-wide extension under the negotiated id with its numbers running
# on from 0, the send time under its own id never going back; and our
# SRTCP, which tshark takes for plain UDP on the muxed port until told to
# decode the host's port as SRTCP (RTP is picked out by SSRC, the SRTCP by
# a second byte of 200 to 206): every compound an SR of one of our streams
# whose header (packet type, length, sender SSRC) fits before the SRTCP
# index and tag, the index counting from 1 per stream, nothing malformed.
# (The bodies are encrypted, so what our reports say is checked by their
# readers, Chromium and aiortc.)
# Usage: tshark_media_test.sh <webrtc_media_peer> <repository root>
# Exits 77 (skipped) without tshark, Chromium or a loopback capture.
set -euo pipefail
peer="$1"
root="$2"
command -v tshark >/dev/null || { echo "skipped: no tshark"; exit 77; }
[ -x /usr/bin/chromium ] && command -v node >/dev/null && command -v ffmpeg >/dev/null ||
  { echo "skipped: no chromium, node or ffmpeg"; exit 77; }

scratch=$(mktemp -d)
cap_pid=""
cleanup() {
  [ -n "$cap_pid" ] && kill "$cap_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
pcap="$scratch/run.pcapng"
# QUIC stays out of the capture: other tests running beside this one (the CPU
# lane's QUIC suites) may put a lot of it on the loopback, and each tshark pass
# below reads all the capture holds (one pass over 15 s of 40,000 QUIC
# datagrams a second took 32 s). The filter drops IPv4 datagrams whose first
# byte has QUIC's fixed bit (0x40), which is clear in every RTP, RTCP, DTLS
# and STUN datagram (tshark needs the DTLS handshake to find the SRTCP index
# and tag), and keeps the probe to port 9 below by its port.
filter='udp and (ip6 or udp[8] & 0x40 == 0 or dst port 9)'
tshark -i lo -f "$filter" -a duration:900 -a filesize:4000000 -w "$pcap" 2>"$scratch/capture.log" &
cap_pid=$!
if ! timeout 60 grep -m1 -q "Capturing on" <(tail -F "$scratch/capture.log" 2>/dev/null); then
  echo "skipped: loopback capture did not start:"; cat "$scratch/capture.log"; exit 77
fi
bash "$root/scripts/browser-deps.sh"
node "$root/tests/browser/webrtc_media_test.mjs" "$peer" | tee "$scratch/run.log"
# The capture takes what the kernel has queued for it: a loaded machine may
# still hold the last datagrams when the run ends. It has caught up once a
# probe datagram sent now shows in the file (packets reach it in order).
probe="tavric-capture-probe-$$-$RANDOM$RANDOM"
for _ in $(seq 1 600); do
  kill -0 "$cap_pid" 2>/dev/null || break
  echo "$probe" >/dev/udp/127.0.0.1/9 2>/dev/null || true
  read -r -t 0.05 <> <(:) || true
  grep -qaF "$probe" "$pcap" && break
done
kill -INT "$cap_pid"
wait "$cap_pid" || true
cap_pid=""

python3 - "$pcap" "$scratch/run.log" <<'PY'
import json, re, subprocess, sys
pcap, log = sys.argv[1], open(sys.argv[2]).read()
twcc_ids = [int(x) for x in re.findall(r"a=extmap:(\d+) http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", log)]
abs_ids = [int(x) for x in re.findall(r"a=extmap:(\d+) http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time", log)]
sent = [json.loads(l[len("sent: "):]) for l in log.splitlines() if l.startswith("sent: ")]
if len(sent) != 2 or not twcc_ids or not abs_ids:
    sys.exit("FAILED: the run did not report both sessions, a transport-wide and a send-time id")
# SRTCP: RTCP's version bits and a packet type of 200 to 206 (RTP's second
# byte never is while its payload types stay below 72).
SRTCP = "udp.payload[0] >= 80 && udp.payload[0] < c0 && udp.payload[1] >= c8 && udp.payload[1] <= ce"
failures = 0
# The capture holds every UDP datagram but QUIC on the machine's loopback
# while the run lasts, other tests' too.
# One pass finds the ports our streams used, a second keeps only datagrams on
# them, and the checks below read that small file (every packet of our
# streams is on those ports, so they see the same packets).
ours_all = [str(v) for s in sent for v in (s["ssrc"], s["audio_ssrc"])]
found = subprocess.run(["tshark", "-r", pcap, "-o", "rtp.heuristic_rtp:TRUE", "-Y", " || ".join("rtp.ssrc == " + v for v in ours_all),
                        "-T", "fields", "-e", "udp.srcport", "-e", "udp.dstport"],
                       capture_output=True, text=True, check=True).stdout
ports = sorted({p for line in found.splitlines() for p in line.split("\t") if p})
if ports:
    small = pcap + ".ours.pcapng"
    subprocess.run(["tshark", "-r", pcap, "-Y", " || ".join("udp.port == " + p for p in ports), "-w", small],
                   capture_output=True, check=True)
    pcap = small
def rows(ssrc):
    out = subprocess.run(["tshark", "-r", pcap, "-o", "rtp.heuristic_rtp:TRUE", "-Y", f"rtp.ssrc == {ssrc}",
                          "-T", "fields", "-e", "rtp.p_type", "-e", "rtp.seq", "-e", "rtp.ext.rfc5285.id",
                          "-e", "rtp.ext.rfc5285.data", "-e", "_ws.malformed"],
                         capture_output=True, text=True, check=True).stdout
    return [l.split("\t") for l in out.splitlines() if l]
def host_port(ssrc):
    out = subprocess.run(["tshark", "-r", pcap, "-o", "rtp.heuristic_rtp:TRUE", "-Y", f"rtp.ssrc == {ssrc}",
                          "-T", "fields", "-e", "udp.srcport"], capture_output=True, text=True, check=True)
    return int(out.stdout.split()[0]) if out.stdout.split() else 0
def srtcp_rows(port):
    out = subprocess.run(["tshark", "-r", pcap, "-d", f"udp.port=={port},srtcp", "-Y", f"{SRTCP} && udp.srcport == {port}",
                          "-T", "fields", "-e", "udp.length", "-e", "rtcp.pt", "-e", "rtcp.length", "-e", "rtcp.senderssrc",
                          "-e", "srtcp.e", "-e", "srtcp.index", "-e", "srtcp.auth_tag", "-e", "_ws.malformed"],
                         capture_output=True, text=True, check=True).stdout
    return [l.split("\t") for l in out.splitlines() if l]
def check(ok, what):
    global failures
    print(("ok: " if ok else "FAILED: ") + what)
    failures += not ok
for s in sent:
    for ssrc, pt, count, video in ((s["ssrc"], s["payload_type"], s["sent_packets"], True),
                                   (s["audio_ssrc"], 111, s["audio_packets"], False)):
        r = rows(ssrc)
        name = f"{'video' if video else 'audio'} ssrc {ssrc}"
        check(len(r) == count, f"{name}: {len(r)} of {count} packets on the wire")
        check(all(int(x[0]) == pt for x in r), f"{name}: payload type {pt}")
        seqs = [int(x[1]) for x in r]
        check(all((b - a) % 65536 == 1 for a, b in zip(seqs, seqs[1:])), f"{name}: sequence numbers continuous")
        check(all(len(x) < 5 or not x[4] for x in r), f"{name}: nothing malformed")
        if video:
            # Each packet's extensions by id (tshark lists repeated fields with commas).
            exts = [dict(zip(x[2].split(","), x[3].split(","))) if len(x) > 3 else {} for x in r]
            ids = {tuple(sorted(e)) for e in exts}
            want = tuple(sorted((str(twcc_ids[0]), str(abs_ids[0]))))
            check(ids == {want}, f"{name}: the transport-wide and send-time extensions under ids {want} ({ids})")
            values = [int(e[str(twcc_ids[0])].replace(":", ""), 16) for e in exts if str(twcc_ids[0]) in e]
            check(values == list(range(len(values))) and len(values) == count,
                  f"{name}: transport-wide numbers 0 to {len(values) - 1}")
            times = [int(e[str(abs_ids[0])].replace(":", ""), 16) for e in exts if str(abs_ids[0]) in e]
            steps = [(b - a) % (1 << 24) for a, b in zip(times, times[1:])]
            check(len(times) == count and all(d < 1 << 23 for d in steps),
                  f"{name}: send times on every packet, never going back ({len(times)})")
    port = host_port(s["ssrc"])
    comp = srtcp_rows(port)
    name = f"SRTCP from the host's port {port}"
    ours = {s["ssrc"], s["audio_ssrc"]}
    check(len(comp) > 0 and all(x[1] == "200" for x in comp), f"{name}: {len(comp)} compounds, each opening with an SR")
    # The SR (8 bytes of UDP header before it) ends before the index and the tag.
    check(all(x[2] and 8 + (int(x[2]) + 1) * 4 + 4 + len(x[6]) // 2 <= int(x[0]) for x in comp),
          f"{name}: each SR's length fits before the SRTCP index and tag")
    senders = [int(x[3], 16) for x in comp if x[3]]
    check(set(senders) == ours and len(senders) == len(comp), f"{name}: sent for our two streams ({set(senders)})")
    index = {}
    for x in comp:
        if x[3] and x[5]:
            index.setdefault(int(x[3], 16), []).append(int(x[5]))
    check(all(x[4] == "1" and x[6] for x in comp) and
          all(v == list(range(1, len(v) + 1)) for v in index.values()),
          f"{name}: encrypted, the SRTCP index from 1 on each stream, the tag there")
    check(all(len(x) < 8 or not x[7] for x in comp), f"{name}: nothing malformed")
sys.exit(1 if failures else 0)
PY
