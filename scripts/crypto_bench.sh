#!/usr/bin/env bash
# Runs the crypto benchmark beside the tools a user would otherwise reach for:
#   BLAKE3  streamed over the same 256 MiB in memory vs `b3sum --num-threads 1`
#           hashing those bytes from a (page-cached) file; the sides alternate
#           over seven rounds and the medians of wall and CPU time are compared.
#   SHA-256 calls OpenSSL, so no ratio against `openssl speed` (that would
#           measure OpenSSL against itself); it prints our wrapper beside
#           OpenSSL called directly, i.e. what the wrapper costs.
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

python3 - "$tmp" "$bench" <<'PY'
import json, os, resource, shutil, statistics, subprocess, sys, time

tmp, bench = sys.argv[1], sys.argv[2]
MiB = 1 << 20
ROUNDS = 7
UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

def ours(filter_, repetitions=1):
    out = subprocess.run([bench, f"--benchmark_filter={filter_}", f"--benchmark_repetitions={repetitions}",
                          "--benchmark_enable_random_interleaving=true", "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    return [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]

def timed(argv):
    """Wall and CPU (user + system) seconds of one run of argv, and its output."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, out

# BLAKE3: the benchmark's input repeats every 64 KiB, so the same 256 MiB are
# written for b3sum by repeating one period. An empty file's run is taken off
# b3sum's time so that process start-up cancels out.
n = 256
period = bytes((i * 131 + (i >> 8)) & 0xFF for i in range(1 << 16))
big = os.path.join(tmp, "big")
with open(big, "wb") as f:
    for _ in range(n * MiB // len(period)):
        f.write(period)
empty = os.path.join(tmp, "empty")
open(empty, "wb").close()
if shutil.which("b3sum"):
    cmd = ["b3sum", "--num-threads", "1", "--no-names"]
    timed(cmd + [big])  # warm the page cache
    ow, oc, tw, tc = [], [], [], []
    digest_ours = digest_theirs = None
    for _ in range(ROUNDS):
        b = ours("BM_Blake3Stream/")[0]
        ow.append(b["real_time"] * UNIT[b["time_unit"]] / n)
        oc.append(b["cpu_time"] * UNIT[b["time_unit"]] / n)
        digest_ours = b.get("label")
        w_big, c_big, out = timed(cmd + [big])
        w_empty, c_empty, _ = timed(cmd + [empty])
        tw.append((w_big - w_empty) / n)
        tc.append((c_big - c_empty) / n)
        digest_theirs = out.strip()
    if digest_ours != digest_theirs:
        sys.exit(f"BLAKE3 digests differ: ours {digest_ours}, b3sum {digest_theirs}")
    m = statistics.median
    print(f"BLAKE3   256 MiB streamed, median of {ROUNDS} alternating rounds (same bytes, digests equal):")
    print(f"         ours {m(ow) * 1e3:7.3f} ms/MiB (cpu {m(oc) * 1e3:7.3f})   b3sum --num-threads 1 "
          f"{m(tw) * 1e3:7.3f} ms/MiB (cpu {m(tc) * 1e3:7.3f})   ratio ours/theirs {m(ow) / m(tw):5.2f} "
          f"(cpu {m(oc) / m(tc):5.2f})")
else:
    print("BLAKE3   b3sum not installed")

# SHA-256: our wrapper and OpenSSL called directly, repetitions interleaved.
runs = ours("BM_Sha256(OpensslDirect)?/1048576$", ROUNDS)
sha = {}
for b in runs:
    sha.setdefault(b["run_name"].split("/")[0], []).append(b["real_time"] * UNIT[b["time_unit"]])
wrapped, direct = statistics.median(sha["BM_Sha256"]), statistics.median(sha["BM_Sha256OpensslDirect"])
print(f"SHA-256  ours {wrapped * 1e3:7.3f} ms/MiB   OpenSSL EVP_Digest directly {direct * 1e3:7.3f} ms/MiB   "
      f"wrapper cost {wrapped / direct:5.2f}x (both are OpenSSL; no ratio against another implementation)")
PY
