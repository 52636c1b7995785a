#!/usr/bin/env bash
# Runs srtp_bench and sdp_bench from a release build, and sdp-transform in
# Node on the same offer, and prints the ratios beside their goals: SRTP
# through the engine at most 1.03x libsrtp2 alone, SDP parse and write at
# least 5x sdp-transform's speed. Medians of 9 repetitions, interleaved;
# on a shared machine even those move by 10% and more, so --instructions
# counts SRTP's instructions per packet under callgrind instead (the
# difference of two fixed-count runs, the process's setup cancelled out).
# Usage: bench/webrtc/media_compare.sh [--instructions] [build folder]
set -euo pipefail
if [ "${1:-}" = "--instructions" ]; then
  build="${2:-build/release}"
  for bench in BM_WriterProtect BM_SessionProtect BM_PlainProtect BM_SessionUnprotect BM_PlainUnprotect; do
    for arg in 160/0 1188/0 160/1 1188/1; do
      if [[ $bench == *Unprotect ]]; then counts=(2 4); per=2048; else counts=(2000 4000); per=2000; fi
      ir=()
      for n in "${counts[@]}"; do
        ir+=("$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$build/bench/srtp_bench" \
          --benchmark_filter="^$bench/$arg/iterations:$n\$" 2>&1 >/dev/null | sed -n 's/.*Collected : //p')")
      done
      echo "$bench/$arg $(( (ir[1] - ir[0]) / per ))"
    done
  done | python3 -c '
import sys
ir = dict(l.split() for l in sys.stdin)
for arg in ("160/0", "1188/0", "160/1", "1188/1"):
    for ours, plain in (("BM_WriterProtect", "BM_PlainProtect"), ("BM_SessionProtect", "BM_PlainProtect"),
                        ("BM_SessionUnprotect", "BM_PlainUnprotect")):
        a, b = int(ir[f"{ours}/{arg}"]), int(ir[f"{plain}/{arg}"])
        print(f"{arg:7} {ours:20} {a:7} instructions a packet vs {plain:18} {b:7}  {a / b:.3f}x (goal <= 1.03x)")'
  exit 0
fi
build="${1:-build/release}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
offer="$root/platform/webrtc/media/testdata/chromium_offer.sdp"
tmp="${TMPDIR:-/tmp}"
bash "$root/scripts/browser-deps.sh"
reps=(--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
  --benchmark_min_time=0.2)
"$build/bench/srtp_bench" --benchmark_format=json --benchmark_filter='^[^/]+/[0-9]+/[0-9]+$' "${reps[@]}" >"$tmp/srtp_bench.json"
"$build/bench/sdp_bench" --benchmark_format=json "${reps[@]}" >"$tmp/sdp_bench.json"
node "$root/bench/webrtc/sdp_transform_bench.mjs" "$offer" >"$tmp/sdp_transform_bench.json"
python3 - "$tmp/srtp_bench.json" "$tmp/sdp_bench.json" "$tmp/sdp_transform_bench.json" <<'PY'
import json, sys
def medians(path):
    return {b["run_name"]: b["real_time"] for b in json.load(open(path))["benchmarks"]
            if b.get("aggregate_name") == "median"}
srtp, sdp, node = medians(sys.argv[1]), medians(sys.argv[2]), json.load(open(sys.argv[3]))
for profile, name in ((0, "aead_aes_128_gcm"), (1, "aes128_cm_hmac_sha1_80")):
    for payload in (160, 1188):
        arg = f"{payload}/{profile}"
        for ours, plain in (("BM_WriterProtect", "BM_PlainProtect"), ("BM_SessionProtect", "BM_PlainProtect"),
                            ("BM_SessionUnprotect", "BM_PlainUnprotect")):
            a, b = srtp[f"{ours}/{arg}"], srtp[f"{plain}/{arg}"]
            per = 1024 if "Unprotect" in ours else 1
            print(f"{name:24} {payload:5} B  {ours:20} {a / per:8.0f} ns vs {plain:18} {b / per:8.0f} ns"
                  f"  {a / b:.3f}x (goal <= 1.03x)")
for ours, key in (("BM_SdpParse", "parse"), ("BM_SdpWrite", "write"), ("BM_SdpParseWrite", "parse_write")):
    print(f"SDP {key:12} ours {sdp[ours]:9.0f} ns  sdp-transform {node[key]:10.0f} ns (Node {node['node']})"
          f"  {node[key] / sdp[ours]:.1f}x faster (goal >= 5x)")
PY
