#!/usr/bin/env bash
# The two-chain capture self-test as a developer runs it: with node on the
# path both chains capture, the viewers' reports reach them and chain B
# recovers on its own evidence (PASS, exit 0); with no JavaScript runtime to
# run the viewer's feedback module it says so for each chain, its premises
# fail and it exits 1.
#   twochain_probe_test.sh <tavric-app>
set -euo pipefail
app="$1"
command -v node >/dev/null || { echo "node is not installed"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME" "$work/no-runtime"
fail() {
  echo "FAIL: $*" >&2
  grep -v '^20[0-9][0-9]-' "$work/out" >&2 || true
  exit 1
}

status=0
TAVRIC_TWOCHAIN_PROBE=3 "$app" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the probe with node exited $status"
grep -q '^PASS: two real capture chains ran independently for 3s$' "$work/out" || fail "no PASS line"
grep -q '^  recovery isolation OK: chain ' "$work/out" || fail "no recovery isolation verdict"

status=0
env PATH="$work/no-runtime" TAVRIC_TWOCHAIN_PROBE=3 "$app" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the probe without a JavaScript runtime exited $status"
unavailable="$(grep -c '^  viewer producer unavailable — no JS runtime could run it (\[node: ' "$work/out" || true)"
[ "$unavailable" -eq 2 ] || fail "the producer's absence was said $unavailable times, not once per chain"
grep -q '^FAIL: premise: the shipped viewer producer + production reader must apply reports for both chains (A=0, B=0, refused 0)$' \
  "$work/out" || fail "no premise failure for the missing reports"
! grep -q '^PASS' "$work/out" || fail "a PASS without reports"
echo "two-chain probe: passes with node, fails without a runtime"
