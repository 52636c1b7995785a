#!/usr/bin/env bash
# Captures the browser media test on loopback and has tshark, a dissector
# nobody here wrote, read our RTP back: for each stream the host reported
# sending, every packet on the wire, under the payload type the answer
# settled, sequence numbers continuous, nothing malformed, and on video the
# transport-wide extension under the negotiated id with its numbers running
# on from 0. (SRTCP bodies are encrypted, so our reports are checked by
# their readers, Chromium and aiortc, instead.)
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
tshark -i lo -f udp -w "$pcap" 2>"$scratch/capture.log" &
cap_pid=$!
if ! timeout 60 grep -m1 -q "Capturing on" <(tail -F "$scratch/capture.log" 2>/dev/null); then
  echo "skipped: loopback capture did not start:"; cat "$scratch/capture.log"; exit 77
fi
bash "$root/scripts/browser-deps.sh"
node "$root/tests/browser/webrtc_media_test.mjs" "$peer" | tee "$scratch/run.log"
kill -INT "$cap_pid"
wait "$cap_pid" || true
cap_pid=""

python3 - "$pcap" "$scratch/run.log" <<'PY'
import json, re, subprocess, sys
pcap, log = sys.argv[1], open(sys.argv[2]).read()
twcc_ids = [int(x) for x in re.findall(r"a=extmap:(\d+) http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", log)]
sent = [json.loads(l[len("sent: "):]) for l in log.splitlines() if l.startswith("sent: ")]
if len(sent) != 2 or not twcc_ids:
    sys.exit("FAILED: the run did not report both sessions and a transport-wide id")
failures = 0
def rows(ssrc):
    out = subprocess.run(["tshark", "-r", pcap, "-o", "rtp.heuristic_rtp:TRUE", "-Y", f"rtp.ssrc == {ssrc}",
                          "-T", "fields", "-e", "rtp.p_type", "-e", "rtp.seq", "-e", "rtp.ext.rfc5285.id",
                          "-e", "rtp.ext.rfc5285.data", "-e", "_ws.malformed"],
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
            ids = {x[2] for x in r}
            check(ids == {str(twcc_ids[0])}, f"{name}: the transport-wide extension under id {twcc_ids[0]} ({ids})")
            values = [int(x[3].replace(":", ""), 16) for x in r if len(x) > 3 and x[3]]
            check(values == list(range(len(values))) and len(values) == count,
                  f"{name}: transport-wide numbers 0 to {len(values) - 1}")
sys.exit(1 if failures else 0)
PY
