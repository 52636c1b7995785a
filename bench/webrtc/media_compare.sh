#!/usr/bin/env bash
# Runs srtp_bench and sdp_bench from a release build, and sdp-transform in
# Node on the same offer, and prints the ratios beside their goals: SRTP
# through the engine at most 1.03x libsrtp2 alone, SDP parse and write at
# least 5x sdp-transform's speed. Medians of 5 repetitions (the machine is
# shared: single runs move by several percent).
# Usage: bench/webrtc/media_compare.sh [build folder]
set -euo pipefail
build="${1:-build/release}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
offer="$root/platform/webrtc/media/testdata/chromium_offer.sdp"
tmp="${TMPDIR:-/tmp}"
bash "$root/scripts/browser-deps.sh"
reps=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_min_time=0.3)
"$build/bench/srtp_bench" --benchmark_format=json "${reps[@]}" >"$tmp/srtp_bench.json"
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
