#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite:
#   - the format check and clang-tidy over the change (scripts/format.sh, scripts/tidy.sh),
#   - the co_await forms g++ 12 miscompiles (scripts/check_coawait.py),
#   - every test under AddressSanitizer + UndefinedBehaviorSanitizer,
#   - the tests of the libraries that own threads under ThreadSanitizer (the
#     end-to-end "network" tests, which drive whole programs, run in the first pass only),
#   - every fuzz target briefly over its seed corpus.
# It also builds tavric-app with g++ 12 (preset release, what scripts/run.sh runs),
# serves and drains that binary, and has headless Chromium watch it through to
# SIGINT, so code that only that compiler rejects or miscompiles fails here too.
# One clang build (preset ci) serves the sanitizer tests and the fuzz targets; a
# second (preset ci-tsan) builds only the thread owners' tests. A failing check
# does not stop the others; any failure fails the run.
# Prints how long setup, build, checks and tests took.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# Paths relative to the checkout, so a fresh clone in another folder reuses the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs="$(nproc)"
now() { date +%s; }
status=0

# A full disk shows up as compilers dying without a word; say so up front,
# and show the disk and memory again if a build fails.
need_gb="${TEST_DISK_GB:-8}"
free_gb=$(df -Pk . | awk 'NR==2 {print int($4 / 1048576)}')
echo "test: ${free_gb} GiB free on the build disk (a full run needs about ${need_gb})"
if [ "$free_gb" -lt "$need_gb" ]; then
  echo "test: warning: less than ${need_gb} GiB free; the build may fail for lack of space"
fi
build() {
  if ! cmake --build "$@"; then
    echo "test: build failed; disk and memory now:"
    df -h . || true
    free -m || true
    return 1
  fi
}

t_start=$(now)
bash scripts/setup.sh
bash scripts/browser-deps.sh
t_setup=$(now)

cmake --preset ci >/dev/null
build --preset ci -j "$jobs"
cmake --preset ci-tsan >/dev/null
# Written by CMake from the libraries declared OWNS_THREADS.
tsan_targets=$(xargs <build/ci-tsan/tsan-targets.txt)
if [ -n "$tsan_targets" ]; then
  build --preset ci-tsan -j "$jobs" --target $tsan_targets
fi
cmake --preset release >/dev/null
build --preset release -j "$jobs" --target tavric-app
t_build=$(now)

bash scripts/format.sh || { echo "format: files above need scripts/format.sh --fix"; status=1; }
{ python3 scripts/check_coawait.py --self-test && python3 scripts/check_coawait.py; } || status=1
TIDY_JOBS="$jobs" bash scripts/tidy.sh || status=1
t_checks=$(now)

ctest --preset ci -j "$jobs" || status=1
if [ -n "$tsan_targets" ]; then
  labels=$(echo "$tsan_targets" | sed -e 's/_test\b//g' -e 's/ /|/g')
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --preset ci-tsan -j "$jobs" -L "^($labels)\$" -LE '^network$' || status=1
fi
bash scripts/fuzz.sh build/ci "${FUZZ_SECONDS:-15}" || status=1
# The release build is what scripts/run.sh starts: serve and drain it too, so a
# fault only g++ 12's code has (its coroutines differ) cannot hide behind clang.
bash tavric-app/serve_test.sh build/release/tavric-app/tavric-app || { echo "test: the release host failed"; status=1; }
# And a viewer watching it, through to SIGINT with the viewer still connected.
node tests/browser/composed_host_test.mjs build/release/tavric-app/tavric-app ||
  { echo "test: the release host failed with a viewer"; status=1; }
t_tests=$(now)

echo "timing: setup $((t_setup - t_start))s, build $((t_build - t_setup))s," \
  "checks $((t_checks - t_build))s, tests $((t_tests - t_checks))s"
[ $status -eq 0 ] || echo "test: FAILED (see above)"
exit $status
