#!/usr/bin/env bash
# Runs the crypto benchmark beside the tools a user would otherwise reach for,
# and prints time per 1 MiB and the ratio to each tool:
#   BLAKE3  vs `b3sum --num-threads 1`   (goal: at most 2x b3sum's time)
#   SHA-256 vs `openssl speed -evp sha256`
# Usage: scripts/crypto_bench.sh [build-dir]   (default build/release, built here)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [[ $# -eq 0 ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target crypto_bench -j4 >/dev/null
fi
bench="$build/bench/crypto_bench"
[[ -x $bench ]] || { echo "no benchmark at $bench" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bench" --benchmark_filter='BM_(Blake3|Sha256)/1048576$' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$tmp/ours.json" 2>/dev/null

python3 - "$tmp" <<'PY'
import json, os, shutil, subprocess, sys, time

tmp = sys.argv[1]
MiB = 1 << 20
ours = {}
for b in json.load(open(os.path.join(tmp, "ours.json")))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
        ours[b["run_name"].split("/")[0]] = b["real_time"] * unit

def best_of(runs, argv):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - t)
    return best

def row(name, ours_s, theirs_s, tool):
    print(f"{name:8} ours {ours_s * 1e3:8.3f} ms/MiB   {tool:28} {theirs_s * 1e3:8.3f} ms/MiB   ratio ours/theirs {ours_s / theirs_s:5.2f}")

# b3sum: hash a large file once and an empty one, so process start-up and
# mapping cost cancel out; the difference is the single-threaded hashing time.
if shutil.which("b3sum"):
    n = 256
    big = os.path.join(tmp, "big")
    with open(big, "wb") as f:
        f.write(os.urandom(n * MiB))
    empty = os.path.join(tmp, "empty")
    open(empty, "wb").close()
    cmd = ["b3sum", "--num-threads", "1", "--no-names"]
    best_of(1, cmd + [big])  # warm the page cache
    per_mib = (best_of(7, cmd + [big]) - best_of(7, cmd + [empty])) / n
    row("BLAKE3", ours["BM_Blake3"], per_mib, "b3sum --num-threads 1")
else:
    print("BLAKE3   ours %.3f ms/MiB (b3sum not installed)" % (ours["BM_Blake3"] * 1e3))

if shutil.which("openssl"):
    out = subprocess.run(["openssl", "speed", "-mr", "-evp", "sha256", "-bytes", str(MiB), "-seconds", "2"],
                         check=True, capture_output=True, text=True).stdout
    rate = next(float(l.split(":")[-1]) for l in out.splitlines() if l.startswith("+F:"))  # bytes per second
    row("SHA-256", ours["BM_Sha256"], MiB / rate, "openssl speed -evp sha256")
else:
    print("SHA-256  ours %.3f ms/MiB (openssl not installed)" % (ours["BM_Sha256"] * 1e3))
PY
