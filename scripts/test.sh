#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite:
#   - every test under AddressSanitizer + UndefinedBehaviorSanitizer,
#   - the tests of the libraries that own threads under ThreadSanitizer (the
#     end-to-end "network" tests, which drive whole programs, run in the first pass only),
#   - every fuzz target briefly over its seed corpus.
# Prints how long setup, build and tests took.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# Paths relative to the checkout, so a fresh clone in another folder reuses the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs="$(nproc)"
now() { date +%s; }

t_start=$(now)
bash scripts/setup.sh
bash scripts/browser-deps.sh
t_setup=$(now)

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
tsan_targets=$(sed -e 's/#.*//' scripts/tsan-targets.txt | xargs)
if [ -n "$tsan_targets" ]; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs" --target $tsan_targets
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
t_build=$(now)

status=0
ctest --preset asan -j "$jobs" || status=1
if [ -n "$tsan_targets" ]; then
  labels=$(echo "$tsan_targets" | sed -e 's/_test\b//g' -e 's/ /|/g')
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --preset tsan -j "$jobs" -L "^($labels)\$" -LE '^network$' || status=1
fi
bash scripts/fuzz.sh build/fuzz "${FUZZ_SECONDS:-15}" || status=1
t_tests=$(now)

echo "timing: setup $((t_setup - t_start))s, build $((t_build - t_setup))s, tests $((t_tests - t_build))s"
exit $status
