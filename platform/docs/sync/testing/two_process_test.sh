#!/usr/bin/env bash
# Two processes join one document by ticket and converge:
#   two_process_test.sh <docs_sync_node> <entries> [<loss>]
# A writes the entries by 3 authors (deletions included) and prints its
# tickets; B joins from the write ticket's text, C from the read ticket's.
# Both joiners' entry rows must equal A's (sqlite3), each value B fetched
# must hash to its entry's hash (b3sum), both databases must pass
# PRAGMA integrity_check, and C must refuse a local write.
# With <loss> (a probability) B and C dial A through the seeded lossy relay
# (lossy_path.py), every datagram lost with that chance each way, and the
# relay must have lost some both ways.
set -euo pipefail
node=$1
entries=${2:-2000}
loss=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/tavric-docs-sync.XXXXXX)
trap 'exec {a_in}>&- 2>/dev/null || true; exec {r_in}>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkfifo "$work/a_in"
"$node" serve "$work/a" "$entries" <"$work/a_in" >"$work/a.out" 2>"$work/a.err" &
a_pid=$!
exec {a_in}>"$work/a_in"

# The tickets come once A has written everything (bounded by a deadline).
for _ in $(seq 1 3000); do
  grep -q '^read-ticket ' "$work/a.out" 2>/dev/null && break
  kill -0 "$a_pid" 2>/dev/null || fail "A ended early: $(cat "$work/a.err")"
  sleep 0.1
done
write_ticket=$(sed -n 's/^write-ticket //p' "$work/a.out")
read_ticket=$(sed -n 's/^read-ticket //p' "$work/a.out")
[ -n "$write_ticket" ] && [ -n "$read_ticket" ] || fail "A printed no tickets"

via=()
if [ -n "$loss" ]; then
  mkfifo "$work/r_in"
  python3 "$here/lossy_path.py" --to "$(sed -n 's/^address //p' "$work/a.out")" --seed 7 --loss "$loss" --affect all \
    <"$work/r_in" >"$work/relay.out" 2>"$work/relay.err" &
  exec {r_in}>"$work/r_in"
  for _ in $(seq 1 100); do
    [ -s "$work/relay.out" ] && break
    sleep 0.1
  done
  b_side=$(python3 -c 'import json, sys; print(json.loads(sys.stdin.readline())["b"])' <"$work/relay.out") ||
    fail "the relay did not start: $(cat "$work/relay.err")"
  via=("$b_side")
fi

"$node" join "$work/b" "$write_ticket" "${via[@]}" >"$work/b.out" 2>"$work/b.err" || fail "B did not sync: $(cat "$work/b.out" "$work/b.err")"
"$node" join "$work/c" "$read_ticket" "${via[@]}" >"$work/c.out" 2>"$work/c.err" || fail "C did not sync: $(cat "$work/c.out" "$work/c.err")"
cat "$work/b.out"

if [ -n "$loss" ]; then
  exec {r_in}>&-
  for _ in $(seq 1 50); do
    [ "$(wc -l <"$work/relay.out")" -ge 2 ] && break
    sleep 0.1
  done
  stats=$(tail -n 1 "$work/relay.out")
  echo "relay: $stats"
  python3 -c 'import json, sys; s = json.loads(sys.argv[1]); sys.exit(not (s["a_to_b"]["lost"] > 0 and s["b_to_a"]["lost"] > 0))' \
    "$stats" || fail "the relay lost nothing one way: $stats"
fi

rows() {
  sqlite3 "$1/docs/docs.db" \
    "SELECT hex(namespace), hex(author), hex(key), hex(hash), len, ts FROM entries ORDER BY 1, 2, 3"
}
rows "$work/a" >"$work/a.rows"
rows "$work/b" >"$work/b.rows"
rows "$work/c" >"$work/c.rows"
[ "$(wc -l <"$work/a.rows")" -eq "$entries" ] || fail "A holds $(wc -l <"$work/a.rows") rows, not $entries"
cmp -s "$work/a.rows" "$work/b.rows" || fail "B's entry rows differ from A's"
cmp -s "$work/a.rows" "$work/c.rows" || fail "C's entry rows differ from A's"

held=$(grep -c . "$work/a.rows")
grep -q "^remote-inserts " "$work/b.out" || fail "B logged no RemoteInsert count"
seen=$(awk '/^remote-inserts/ {print $2 + $4}' "$work/b.out")
[ "$seen" -eq "$held" ] || fail "B was told of $seen remote inserts, not $held"
grep -q "^sync-finished ok received $held" "$work/b.out" || fail "B's SyncFinished: $(grep sync-finished "$work/b.out")"
grep -q "^all-pending-content-ready 1" "$work/b.out" || fail "B saw no AllPendingContentReady"
awk '/^content-ready/ {exit !($2 > 0)}' "$work/b.out" || fail "B saw no ContentReady"
grep -q "^local-write refused read_only" "$work/c.out" || fail "C took a local write: $(grep local-write "$work/c.out")"

# Every value B holds hashes to its entry's hash; every non-empty entry's value is there.
want=$(awk -F'|' '$5 > 0 {print tolower($4)}' "$work/a.rows" | sort -u)
for h in $want; do
  [ -f "$work/b/content/$h" ] || fail "B lacks the value $h"
  [ "$(b3sum --no-names "$work/b/content/$h")" = "$h" ] || fail "B's value $h hashes otherwise"
done

for d in a b c; do
  [ "$(sqlite3 "$work/$d/docs/docs.db" 'PRAGMA integrity_check')" = ok ] || fail "$d's database fails its check"
done
echo "ok: $held entries, $(echo "$want" | wc -w) values"
