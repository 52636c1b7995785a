#!/usr/bin/env bash
# A joiner killed with SIGKILL in the middle of its sync, then started again:
#   kill_mid_sync_test.sh <docs_sync_node> <entries>
# A writes the entries and prints its write ticket; B joins and is killed as
# soon as its database holds some of A's rows. Both databases must then pass
# PRAGMA integrity_check, every row B holds must be one of A's exactly (no
# entry half stored), and B started again on the same folder must finish
# the sync with A's rows and every value hashing to its entry's hash.
set -euo pipefail
export LC_ALL=C
node=$1
entries=${2:-2000}
work=$(mktemp -d /tmp/tavric-docs-kill.XXXXXX)
trap 'exec {a_in}>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkfifo "$work/a_in"
"$node" serve "$work/a" "$entries" <"$work/a_in" >"$work/a.out" 2>"$work/a.err" &
a_pid=$!
exec {a_in}>"$work/a_in"
for _ in $(seq 1 600); do
  grep -q '^write-ticket ' "$work/a.out" 2>/dev/null && break
  kill -0 "$a_pid" 2>/dev/null || fail "A ended early: $(cat "$work/a.err")"
  sleep 0.1
done
ticket=$(sed -n 's/^write-ticket //p' "$work/a.out")
[ -n "$ticket" ] || fail "A printed no ticket"

rows() {
  sqlite3 "$1/docs/docs.db" \
    "SELECT hex(namespace), hex(author), hex(key), hex(hash), len, ts FROM entries ORDER BY 1, 2, 3"
}
held_by() { sqlite3 "$1/docs/docs.db" "SELECT count(*) FROM entries" 2>/dev/null || echo 0; }
check_db() {
  [ "$(sqlite3 "$1/docs/docs.db" 'PRAGMA integrity_check')" = ok ] || fail "$1's database fails its check"
}

"$node" join "$work/b" "$ticket" >"$work/b1.out" 2>"$work/b1.err" &
b_pid=$!
killed=no
for _ in $(seq 1 3000); do
  kill -0 "$b_pid" 2>/dev/null || break
  if [ -f "$work/b/docs/docs.db" ] && [ "$(held_by "$work/b")" -gt 0 ]; then
    kill -KILL "$b_pid"
    killed=yes
    break
  fi
  sleep 0.02
done
wait "$b_pid" 2>/dev/null || true
[ "$killed" = yes ] || fail "B ended before it could be killed: $(cat "$work/b1.out" "$work/b1.err")"

check_db "$work/a"
check_db "$work/b"
rows "$work/a" >"$work/a.rows"
rows "$work/b" >"$work/b.partial"
[ -z "$(comm -13 "$work/a.rows" "$work/b.partial")" ] || fail "B holds rows A does not: a half stored entry"
echo "killed B holding $(wc -l <"$work/b.partial") of $(wc -l <"$work/a.rows") rows"

"$node" join "$work/b" "$ticket" >"$work/b2.out" 2>"$work/b2.err" || fail "B did not finish again: $(cat "$work/b2.out" "$work/b2.err")"
rows "$work/b" >"$work/b.rows"
cmp -s "$work/a.rows" "$work/b.rows" || fail "B's entry rows differ from A's after the rerun"
check_db "$work/b"
grep -q "^sync-finished ok" "$work/b2.out" || fail "B's second SyncFinished: $(grep sync-finished "$work/b2.out")"
want=$(awk -F'|' '$5 > 0 {print tolower($4)}' "$work/a.rows" | sort -u)
for h in $want; do
  [ -f "$work/b/content/$h" ] || fail "B lacks the value $h after the rerun"
  [ "$(b3sum --no-names "$work/b/content/$h")" = "$h" ] || fail "B's value $h hashes otherwise"
done
echo "ok: rerun converged on $(wc -l <"$work/b.rows") rows"
