#!/usr/bin/env bash
# Times the blob store's two local hot paths beside the tools a user would
# otherwise reach for, the sides alternating over a few rounds (medians):
#   add a 1 GiB file (hash, outboard, store: the content fsynced, then its row)
#       vs `b3sum --num-threads 1` and then `cp` of the same file;
#   add 10,000 files of 4 KiB in one batch (a collection, one transaction)
#       vs the sqlite3 CLI inserting the same files with readfile() in one
#       transaction.
# Random contents, written to a scratch folder on the build disk (not /tmp,
# which may be memory). The page cache holds the inputs: every side reads them
# warm. The 1 GiB hash is checked against b3sum's.
# Then the verified 1 GiB fetch beside the endpoint's raw stream
# (bench/blobs_fetch_bench), and the heavy blob tests at their full sizes
# (200 MiB and 64 MiB transfers, the 256 MiB killed writers, 10,000 rounds of
# eight threads), which the sanitizer builds run cut down.
# Usage: scripts/blobs_bench.sh [build-dir] [rounds]   (default build/release, built here; 3 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-3}
if [[ $# -eq 0 ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j4 >/dev/null \
    --target blobs_bench blobs_fetch_bench platform_blobs_test platform_blobs_transfer_test
fi
bench="$build/bench/blobs_bench"
[[ -x $bench ]] || { echo "no benchmark at $bench" >&2; exit 1; }
for tool in b3sum sqlite3; do
  command -v "$tool" >/dev/null || { echo "blobs_bench: $tool is not installed" >&2; exit 1; }
done
scratch=$(mktemp -d "$PWD/build/blobs-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

python3 - "$scratch" "$bench" "$rounds" <<'PY'
import os, shutil, statistics, subprocess, sys, time

scratch, bench, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])

def timed(argv, **kw):
    t = time.perf_counter()
    out = subprocess.run(argv, check=True, capture_output=True, text=True, **kw).stdout
    return time.perf_counter() - t, out

def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    if os.path.isfile(path):
        os.remove(path)

big = os.path.join(scratch, "big.bin")
with open(big, "wb") as f:
    for _ in range(1024):
        f.write(os.urandom(1 << 20))
small = os.path.join(scratch, "small")
os.mkdir(small)
names = [f"f{i:05d}" for i in range(10000)]
for n in names:
    with open(os.path.join(small, n), "wb") as f:
        f.write(os.urandom(4096))
sql = os.path.join(scratch, "insert.sql")
with open(sql, "w") as f:
    f.write("CREATE TABLE files(name TEXT PRIMARY KEY, data BLOB);\nBEGIN;\n")
    for n in names:
        f.write(f"INSERT INTO files VALUES('{n}', readfile('small/{n}'));\n")
    f.write("COMMIT;\n")
timed(["b3sum", "--num-threads", "1", "--no-names", big])  # warm the page cache
m = statistics.median

tools, ours = [], []
for _ in range(rounds):
    copy, store = os.path.join(scratch, "copy.bin"), os.path.join(scratch, "store-file")
    fresh(copy)
    t1, theirs_hash = timed(["b3sum", "--num-threads", "1", "--no-names", big])
    t2, _ = timed(["cp", big, copy])
    tools.append(t1 + t2)
    fresh(copy)
    fresh(store)
    t, our_hash = timed([bench, "add-file", store, big])
    ours.append(t)
    fresh(store)
    if our_hash.strip() != theirs_hash.strip():
        sys.exit(f"blobs_bench: hashes differ: ours {our_hash.strip()}, b3sum {theirs_hash.strip()}")
print(f"add 1 GiB file   ours {m(ours):6.3f} s   b3sum --num-threads 1 + cp {m(tools):6.3f} s   "
      f"ratio {m(ours) / m(tools):5.2f} (goal <= 1.0; median of {rounds}, hashes equal)")

tools, ours = [], []
for _ in range(rounds):
    db, store = os.path.join(scratch, "files.db"), os.path.join(scratch, "store-batch")
    fresh(db)
    with open(sql) as f:
        t, _ = timed(["sqlite3", db], stdin=f, cwd=scratch)
    tools.append(t)
    fresh(db)
    fresh(store)
    t, count = timed([bench, "add-batch", store, small])
    ours.append(t)
    fresh(store)
    if count.strip() != "10000":
        sys.exit(f"blobs_bench: the batch added {count.strip()} files, not 10000")
print(f"add 10,000 x 4 KiB   ours {m(ours):6.3f} s   sqlite3 readfile() in one transaction {m(tools):6.3f} s   "
      f"ratio {m(ours) / m(tools):5.2f} (goal <= 1.0; median of {rounds})")
PY

"$build/bench/blobs_fetch_bench" 1024 "$rounds" 4 | tail -n 1
"$build/platform/blobs/platform_blobs_test" --gtest_brief=1 \
  --gtest_filter='PersistentStore.KilledWritersLeaveOnlyCompleteBlobs:Store.ManyThreadsAddTagReadAndCollectAtOnce'
"$build/platform/blobs/transfer/platform_blobs_transfer_test" --gtest_brief=1 --gtest_filter='FullSize.*'
