#!/usr/bin/env bash
# Runs dtls_bench from a release build and prints our time per operation over
# plain OpenSSL's. Usage: bench/webrtc/compare.sh [build folder]
set -euo pipefail
build="${1:-build/release}"
"$build/bench/dtls_bench" --benchmark_format=json --benchmark_min_time=0.5 >"${TMPDIR:-/tmp}/dtls_bench.json"
python3 - "${TMPDIR:-/tmp}/dtls_bench.json" <<'PY'
import json, sys
runs = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
pairs = [("BM_SessionRoundTrip/100", "BM_PlainOpenSslRoundTrip/100"),
         ("BM_SessionRoundTrip/1200", "BM_PlainOpenSslRoundTrip/1200"),
         ("BM_TransportRoundTrip/100", "BM_PlainOpenSslRoundTrip/100"),
         ("BM_TransportRoundTrip/1200", "BM_PlainOpenSslRoundTrip/1200"),
         ("BM_TransportThroughput/1200", "BM_PlainOpenSslThroughput/1200")]
for ours, plain in pairs:
    print(f"{ours:32} {runs[ours]:10.0f} ns  vs {plain:34} {runs[plain]:10.0f} ns  ratio {runs[ours] / runs[plain]:.2f}x")
PY
