#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite:
#   - the format check and clang-tidy over the change (scripts/format.sh, scripts/tidy.sh; function size
#     through scripts/check_function_size.py),
#   - the co_await forms g++ 12 miscompiles (scripts/check_coawait.py),
#   - includes between folders against the declared dependencies, and host/'s stages in their order
#     (scripts/check_includes.py),
#   - no new process-wide state in host/: install slots, mutable statics, mutable namespace-scope
#     variables (scripts/check_process_state.py),
#   - no class of the production code over 60 member functions (scripts/check_class_size.py),
#   - the slowest-tests report reading every test's labels (scripts/slowest_tests.py --self-test),
#   - the tree configured without its tests, and the CI budget guard's self-test (scripts/ci_budget.py),
#   - the README's length and commands, the links of it and docs/, and host/README.md's map of the
#     stages against the tree (scripts/check_docs.py),
#   - every test under AddressSanitizer + UndefinedBehaviorSanitizer, built by g++ 12,
#     the compiler of what ships, with every benchmark built beside them (preset ci),
#   - the tests of the libraries that own threads under ThreadSanitizer (clang 16,
#     preset ci-tsan; the end-to-end "network" tests, which drive whole programs,
#     run in the first pass only),
#   - every fuzz target briefly over its seed corpus (clang 16 with libFuzzer,
#     preset ci-fuzz, which builds the fuzz targets and what they link only),
#   - the sources the change touches (production, tests and test helpers) compiled
#     by g++ 12 at -O2 with -Werror, for the warnings only its optimiser gives
#     (preset ci-gcc-o2).
# The g++ build also makes tavric-app, which is served and drained, and watched by
# headless Chromium through to SIGINT, so code that only g++ 12 rejects or
# miscompiles fails here; a churn of forty-two viewer sessions (WebTransport and WebRTC, half on a still screen), each
# ended a different way, must leave it serving the next viewer. A failing check does not stop the others; any failure
# fails the run. Prints each build's step count and time, the ten slowest tests of
# each ctest pass (scripts/slowest_tests.py; a test over 60 s names why in a
# "slow:<why>" label), each step of the test phase's time, and how long setup,
# the ci build and the rest took.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# Paths relative to the checkout, so a fresh clone in another folder reuses the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs="$(nproc)"
now() { date +%s; }
status=0
# What failed, named again at the foot of the log (a long log is often read from its tail).
failed_steps=()
failed() {
  echo "test: failed: $1"
  status=1
  failed_steps+=("$1")
}

# A full disk shows up as compilers dying without a word; say so up front,
# and show the disk and memory again if a build fails. A clean clone's build
# trees take about 41 GiB (ci 23, of which 19 are its test programs and
# tavric-app; ci-fuzz 10; ci-tsan 7.5, with UBSan's null and alignment
# checks; their debug sections are compressed), the tests' temporary files a
# little more.
need_gb="${TEST_DISK_GB:-45}"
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

# CI_TIMES_FILE=<path> (set by .ci/run): each phase's seconds and the compiler cache's counts before and after,
# one line each, which scripts/ci_budget.py holds to the phases' budgets for this machine's cores.
times_file="${CI_TIMES_FILE:-}"
record() { [ -z "$times_file" ] || echo "$*" >>"$times_file"; }
cache_counts() {
  command -v ccache >/dev/null 2>&1 || return 0
  ccache --print-stats 2>/dev/null |
    awk '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 } $1 == "cache_miss" { m = $2 }
         END { if (m != "") print "ccache", h + 0, m }'
}
t_start=$(now)
bash scripts/setup.sh
bash scripts/browser-deps.sh
t_setup=$(now)
record "setup $((t_setup - t_start))"
record "$(cache_counts)"

# Each build prints its step count and time (scripts/build_report.py reads the
# steps this build added to ninja's log); TEST_SLOWEST=N lists its N slowest.
build_preset() {
  local preset="$1"
  shift
  cmake --preset "$preset" >/dev/null
  local log="build/$preset/.ninja_log" before=0
  [ -f "$log" ] && before=$(wc -l <"$log")
  build --preset "$preset" -j "$jobs" "$@" || return 1
  python3 scripts/build_report.py "build/$preset" --since "$before" --slowest "${TEST_SLOWEST:-0}"
}

build_preset ci
t_build=$(now)
record "build $((t_build - t_setup))"
# The other builds run in the test phase's CPU lane (below), beside the network tests, which need only the ci tree.
# The fuzz build makes the fuzz targets only (their names come from the list CMake writes); TSan only the tests of the
# libraries declared OWNS_THREADS or SHARED_ACROSS_THREADS, whose names the lane leaves in $lanes/tsan-targets for its
# TSan pass.
other_builds() {
  local rc=0 tsan_targets
  cmake --preset ci-fuzz >/dev/null || return 1
  # shellcheck disable=SC2046 # one target a word
  build_preset ci-fuzz --target $(cut -d= -f1 build/ci-fuzz/fuzz/targets.txt | xargs) || rc=1
  cmake --preset ci-tsan >/dev/null || return 1
  tsan_targets=$(xargs <build/ci-tsan/tsan-targets.txt)
  echo "$tsan_targets" >"$lanes/tsan-targets"
  if [ -n "$tsan_targets" ]; then
    # shellcheck disable=SC2086 # one target a word
    build_preset ci-tsan --target $tsan_targets || rc=1
  fi
  opt_warnings || { echo "test: the g++ -O2 compile of the changed sources failed (see above)"; rc=1; }
  return $rc
}
# g++ warns of some faults (out-of-bounds reads and writes, overflowing string
# and memory calls, uses after free, dangling pointers) only when it optimises,
# which the -O0 ci build does not. Compiling the whole of the production code
# again at -O2 costs about what the ci build's own share of it does (tens of
# minutes on 2 cores with an empty cache), so the check compiles, with -Werror,
# only the sources this change touches (tests and test helpers too): as scripts/tidy.sh, those that
# differ from where the branch leaves main (on main, those of its last commit);
# for a changed header, its own .cpp. OPT_WARN_BASE=<commit> names the base.
opt_warnings() {
  local base="${OPT_WARN_BASE:-}" main="" ref
  if [ -z "$base" ]; then
    for ref in origin/main main; do
      git rev-parse -q --verify "$ref^{commit}" >/dev/null && { main=$ref; break; }
    done
    [ -n "$main" ] && base=$(git merge-base HEAD "$main" || true)
    if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
      base=$(git rev-parse -q --verify 'HEAD^1' || true)
    fi
  fi
  if [ -z "$base" ]; then
    echo "opt-warnings: no base commit to compare with (a shallow clone?); nothing compiled at -O2"
    return 0
  fi
  # Tests on in the preset, so the tests and test helpers a change touches
  # are in the compile database too; still only their objects are built.
  cmake --preset ci-gcc-o2 >/dev/null || return 1
  local changed objects
  changed=$(git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.h') || return 1
  # Each changed source's object, from the compile database (its -o).
  objects=$(python3 -c '
import json, os, shlex, sys
by_file = {}
for e in json.load(open("build/ci-gcc-o2/compile_commands.json")):
    args = shlex.split(e["command"])
    by_file[os.path.relpath(os.path.join(e["directory"], e["file"]))] = args[args.index("-o") + 1]
wanted = set()
for f in sys.argv[1].split():
    f = f[:-2] + ".cpp" if f.endswith(".h") else f
    if f in by_file:
        wanted.add(by_file[f])
print(" ".join(sorted(wanted)))' "$changed") || return 1
  if [ -z "$objects" ]; then
    echo "opt-warnings: no source changed since ${base:0:12}; nothing compiled at -O2"
    return 0
  fi
  echo "opt-warnings: $(wc -w <<<"$objects") sources (tests and test helpers included) changed since ${base:0:12}, compiled at -O2"
  local log="build/ci-gcc-o2/.ninja_log" before=0
  [ -f "$log" ] && before=$(wc -l <"$log")
  # shellcheck disable=SC2086 # one object a word
  build build/ci-gcc-o2 -j "$jobs" --target $objects || return 1
  python3 scripts/build_report.py build/ci-gcc-o2 --since "$before" --slowest "${TEST_SLOWEST:-0}"
}

# The checks run in the CPU lane too, after the other builds; each failing check is named in the step's output, and
# each says how long it took (on a small machine the step is one of the CI's longest).
checks() {
  local rc=0
  # check <name> <command>: runs the command (a string, evaluated), names it when it fails, and prints its time.
  check() {
    local t0=$SECONDS
    if ! eval "$2"; then
      echo "test: failed: $1"
      rc=1
    fi
    echo "check: $1: $((SECONDS - t0)) s"
  }
  check "format" 'bash scripts/format.sh || { echo "format: files above need scripts/format.sh --fix"; false; }'
  check "co_await forms" 'python3 scripts/check_coawait.py --self-test && python3 scripts/check_coawait.py'
  # Includes between folders follow the libraries' declared dependencies, one way.
  check "includes" 'python3 scripts/check_includes.py --self-test && python3 scripts/check_includes.py'
  # The front page stays short and every link of it and of docs/ names something that exists.
  check "docs" 'python3 scripts/check_docs.py --self-test && python3 scripts/check_docs.py'
  # No new process-wide install slots or mutable function-local statics in host/.
  check "process state" 'python3 scripts/check_process_state.py --self-test && python3 scripts/check_process_state.py'
  # No class of the production code over 60 member functions but those the allow-list still holds.
  check "class size" 'python3 scripts/check_class_size.py --self-test && python3 scripts/check_class_size.py'
  # The report of the slowest tests finds each test's labels, test programs' suites included.
  check "slowest tests report" 'python3 scripts/slowest_tests.py --self-test'
  # The tree configures without its tests, as a build of the programs alone does.
  check "configure without tests" 'mkdir -p build/no-tests && { cmake -S . -B build/no-tests -G Ninja -DTAVRIC_BUILD_TESTS=OFF \
      >build/no-tests/configure.log 2>&1 || { cat build/no-tests/configure.log; false; }; }'
  # The phases' budgets that .ci/run holds each run to.
  check "CI budget guard" 'python3 scripts/ci_budget.py --self-test'
  # The small machine's network pass gives every network test without a declared CPU share the whole machine.
  check "network test shares" 'python3 scripts/network_shares.py --self-test'
  # The small machine's network pass runs its tests side by side as their shares allow, retried once, records joined.
  check "network test pool" 'python3 scripts/network_pool.py --self-test'
  # clang-tidy over the change; a long function fails only when the change touches it.
  check "clang-tidy" 'python3 scripts/check_function_size.py --self-test && TIDY_JOBS="$jobs" bash scripts/tidy.sh'
  return $rc
}

# The test phase runs in two lanes at once. The real-time lane holds what runs against the wall clock, the ci tree's
# "network" tests (browsers, loss relays, shaped links, other processes), at the normal priority, so a page that counts
# paints a second or an audio receiver that must not starve gets the CPU when it asks. The CPU lane holds what needs
# only CPU, at nice 10, filling the time the first lane spends waiting: the fuzz and TSan builds and the -O2 compile,
# the checks, the ci tree's other tests, and below 8 cores the TSan pass and fuzzing. The network tests need only the ci
# tree, so they start as soon as it is built. The network pass keeps its ctest records apart (build/ci-network names
# build/ci's tests), so the two ci passes run at once. On a machine of 8 cores or more the browser scripts follow the
# CPU lane, beside the network tests that run together, and the network tests that run alone wait for them, with
# fuzzing and the TSan pass beside them (those tests leave most of the machine idle); on a smaller one the browser
# scripts wait for the CPU lane (beside it, a fresh viewer's first picture came late), then run in the network pool
# beside its tests as their shares allow (below 4 cores), or one after another once both lanes are done.
# Each step's output is shown whole, in order, when it is done, and the steps' times are printed together at the end.
lanes=$(mktemp -d)
mkdir -p build/ci-network
echo "subdirs(\"$PWD/build/ci\")" >build/ci-network/CTestTestfile.cmake
step_names=() step_msgs=()
# step <index> <command…>: runs the command with its output kept in the lanes' folder, then records its status and time.
step() {
  local i="$1" t0 rc=0
  shift
  t0=$(now)
  "$@" >"$lanes/$i.log" 2>&1 || rc=$?
  echo "$rc $(($(now) - t0))" >"$lanes/$i.end"
}
plan_step() { step_names+=("$1") step_msgs+=("$2"); }

# The real-time lane's ci pass; its output is kept, since the composed host's browser tests skip themselves where the
# viewer's build is missing, and here that is a failure, not a skip.
# On 2 or 3 cores two browsers or peers at once beside the CPU lane missed their real-time bounds, so there the
# network pass is scripts/network_pool.py rather than one ctest: a test runs beside another only where the CPU it uses
# leaves room, as it runs. Each test asks for its start-up share (its busiest 5 s on 2 cores, from
# scripts/network_shares.txt or a "cpu" resource group at its registration) for its first seconds, then its running
# share (the table's mean, with room); a test starts when the running tests' shares leave room for its start-up and
# the cores have had that much to spare (the niced CPU lane's time counts as spare), never within a few seconds of
# another's start; a test with no share, or marked alone, runs alone. (ctest's own resource groups hold a test's
# peak for its whole run: a test whose host and browser take both cores for 10 s kept the machine for two minutes,
# and the pass ran 1.28 tests at a time on 2 cores.) TAVRIC_NETWORK_POOL=0 runs the one ctest with those static
# shares instead (scripts/network_shares.py writes them). On 4 cores or more one ctest runs the pass, which ignores
# the shares.
# ctest starts the tests of highest COST first. Every network test of about 15 s or more carries one at its
# registration, about its seconds in this pass, and there a COST wins over the times ctest records of its own, so a
# fresh clone's pass and a warm tree's alike start the long runs first, beside the short ones, instead of ending on
# one; tests without a COST follow in the order they are declared (a new long test without one may form the tail,
# which scripts/slowest_tests.py's report below shows). A RUN_SERIAL test starts only when nothing else runs, and ctest
# passes over it while others do, so the serial tests run one after another at the end, once the rest have drained
# (each says why at its registration; none has a COST above the longest test beside others, which would start it
# first, beside the CPU lane). On 15 cores with a warm cache the tests beside each other took some 360-380 s (the pool
# idle for under 10 s of it) and the serial ones about 405 s after them, with the browser scripts' 130 s still to come
# in one pass; in two (above), the browser scripts run between them.
# A network test that fails is run once more before it fails the pass: these tests hold real-time bounds on a shared
# machine, and one that passes only on its second run is named, with its first run's output, after the pass.
# On a large machine, one test at once for every 2.5 cores (6 on 15): the tests beside each other are bound by the
# pool's size, not by their longest (at 5 on 15 cores, 1,970 s of test time in 402 s, the longest 155 s).
net_jobs=$(( jobs >= 8 ? jobs * 2 / 5 : 2 ))
net_shares=() net_pool=""
if [ "$jobs" -lt 4 ]; then
  if [ "${TAVRIC_NETWORK_POOL:-1}" = 0 ]; then
    net_shares=(--resource-spec-file "$PWD/build/ci-network/resources.json")
  else
    net_pool=1
  fi
fi
# On 8 cores or more the network tests that run alone (RUN_SERIAL) get a pass of their own, after the others and after
# the browser scripts (which start once the CPU lane is done, beside the tests that run together): alone in one pass,
# the serial tests waited for the rest to drain and then held back the browser scripts behind them, while the cores
# the CPU lane had left stood idle. They run alone for the load of a whole network pass beside them, not for each
# other, so the pass is two ctests at once, each over one of two groups of about equal seconds (scripts/network_shares.py
# --groups 2, by each test's COST), in build/ci-network-serial and build/ci-network-serial-2: at most two of them run at
# once, on cores otherwise idle but for the niced fuzzing and TSan.
serial_net="" serial_groups=()
# ctest_network_in <tree> <ctest arguments…>: one network pass over the tree, its output added to $net_record.
net_record=build/ci/ctest-network.txt
ctest_network_in() {
  local tree="$1" rc
  shift
  if [ -n "$net_pool" ]; then
    local scripts=()
    [ ! -f "$lanes/scripts.jsonl" ] || scripts=(--scripts "$lanes/scripts.jsonl" --scripts-after "$lanes/cpu.took")
    python3 scripts/network_pool.py "$tree" --cores "$jobs" --timeout 600 "${scripts[@]}" | tee -a "$net_record"
  else
    ctest --test-dir "$tree" --output-on-failure --timeout 600 -j "$net_jobs" -L '^network$' \
      "${net_shares[@]}" --repeat until-pass:2 "$@" | tee -a "$net_record"
  fi
  rc=${PIPESTATUS[0]}
  python3 scripts/failed_tests.py --retried "$tree" 25 || true
  python3 scripts/slowest_tests.py "$tree" 10 || true
  return $rc
}
ctest_network() {
  : >build/ci/ctest-network.txt
  if [ -z "$serial_net" ]; then
    ctest_network_in build/ci-network
    return
  fi
  local rc=0 i tree pids=() outs=()
  ctest_network_in build/ci-network -E "$serial_net" || rc=$?
  # The serial tests start once the browser scripts are done.
  while [ ! -f "$lanes/browsers.done" ]; do sleep 1; done
  echo "-- the network tests that run alone, one of each group at once:"
  for i in "${!serial_groups[@]}"; do
    [ -n "${serial_groups[$i]}" ] || continue
    tree=build/ci-network-serial$([ "$i" -eq 0 ] || echo "-$((i + 1))")
    outs+=("$tree")
    : >"$tree/ctest-network.txt"
    net_record="$tree/ctest-network.txt" ctest_network_in "$tree" -R "${serial_groups[$i]}" >"$tree/pass.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || rc=1; done
  # Each group's output whole (its ctest and its reports), one after the other; the ctest records join the pass's.
  for tree in "${outs[@]}"; do
    echo "-- the group in $tree:"
    cat "$tree/pass.log"
    cat "$tree/ctest-network.txt" >>build/ci/ctest-network.txt
  done
  return $rc
}
ctest_units() {
  ctest --preset ci -j "$jobs" -LE '^network$' | tee build/ci/ctest-output.txt
  local rc=$?
  python3 scripts/slowest_tests.py build/ci 10 || true
  return $rc
}
ctest_tsan() {
  local labels tsan_targets
  tsan_targets=$(cat "$lanes/tsan-targets")
  [ -n "$tsan_targets" ] || return 0
  labels=$(echo "$tsan_targets" | sed -e 's/_test\b//g' -e 's/ /|/g')
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    ctest --preset ci-tsan -j "${TSAN_JOBS:-$jobs}" -L "^($labels)\$" -LE '^network$'
  local rc=$?
  python3 scripts/slowest_tests.py build/ci-tsan 10 || true
  return $rc
}
# Fuzzing has a budget of about 90 s of the machine's cores: 15 s a target where the cores allow it, down to 2 s a
# target on a small machine (2 cores: 64 targets in about a minute; each still replays its whole seed corpus first,
# which a short run keeps). FUZZ_SECONDS=<n> sets the time a target. On 8 cores or more it runs beside the network
# tests that run alone, on some of the cores (FUZZ_JOBS), where the machine was otherwise idle.
fuzz_all() {
  local count seconds
  count=$(grep -c . build/ci-fuzz/fuzz/targets.txt || true)
  seconds=$(( count > 0 ? 90 * jobs / count : 15 ))
  seconds=$(( seconds > 15 ? 15 : (seconds < 2 ? 2 : seconds) ))
  FUZZ_JOBS="${FUZZ_JOBS:-$jobs}" bash scripts/fuzz.sh build/ci-fuzz "${FUZZ_SECONDS:-$seconds}"
}

plan_step "ctest (ci, network)" "ctest (ci, network)"   # 0
plan_step "build ci-fuzz, ci-tsan, -O2" "the fuzz, TSan or -O2 build"   # 1
plan_step "checks" "checks (see the checks step above)" # 2
plan_step "ctest (ci)" "ctest (ci)"                     # 3
plan_step "ctest (ci-tsan)" "ctest (ci-tsan)"           # 4
plan_step "fuzz" "fuzz"                                 # 5
# tavric-app as g++ 12 builds it, so a fault only g++'s code has (its coroutines differ) cannot hide behind clang.
# The network pass served and drained it (tavric_app.serve), watched it to SIGINT (tavric_app.browser), opened screens
# beside the main picture over data channels (tavric_app.browser_webrtc_multistream) and throttled the page
# (tavric_app.browser_webrtc_torn_frame); what follows runs only here. These run the host as the launcher does, with
# the release profile's switches (multistream, the data-channel capacity probe, mixed chroma, partial reliability),
# under each test's own; the ctest passes ran the defaults. Each script starts a host and a Chromium of its own, on
# ports and X displays the system picks. On a machine with the cores for it (8 or more) they run in three lanes of
# their own, the two churns each in one and the rest one after another in the third; the churns' lanes also take a
# short run or two (the moving churn's the reference-mode X desktop, the still churn's, the shorter, the screens and
# one dead-viewer run), so the three end about together; on a smaller machine one after another.
# Each runs through scripts/browser_script.sh: ended once it has run TAVRIC_SCRIPT_TIMEOUT seconds (900: the longest
# takes under 150 s on 2 cores), and run once more when it fails, as a network test is, with a script that passed
# only on its second run named.
app=build/ci/tavric-app/tavric-app
browser_cmds=() browser_lanes=()
browser_script() {
  browser_lanes+=("$1")
  plan_step "$2" "$3"
  shift 3
  browser_cmds+=("$(printf '%q ' bash scripts/browser_script.sh "${TAVRIC_SCRIPT_TIMEOUT:-900}" env TAVRIC_TEST_RELEASE_CONFIG=1 "$@")")
}
# Screens beside the main picture: a second display and a window opened and closed from the viewer page.
browser_script 1 "multistream_test.mjs" "the viewer could not open screens beside the main picture" \
  node tests/browser/multistream_test.mjs "$app"
# The Mac's pointer shape and clipboard text reaching a viewer page.
browser_script 2 "desktop_watches_test.mjs" "the desktop watches did not reach the viewer" \
  node tests/browser/desktop_watches_test.mjs "$app"
# A touch viewer's on-screen keyboard following the Mac's text focus.
browser_script 2 "text_focus_test.mjs" "the viewer did not follow the Mac's text focus" \
  node tests/browser/text_focus_test.mjs "$app"
# Forty-two viewer sessions ended every way a network and a person end them, each followed by a fresh viewer that must
# paint: twenty-one on the moving scripted display (eleven WebTransport, ten WebRTC), then twenty-one on a still screen
# (a picture that never changes, as a real desktop mostly is), where the next viewer is served at once from the
# chain's newest image.
browser_script 0 "churn_test.mjs" "the host did not serve every viewer after churn" \
  node tests/browser/churn_test.mjs "$app"
browser_script 1 "churn_test.mjs --still" "the host did not serve every viewer after churn on a still screen" \
  node tests/browser/churn_test.mjs "$app" --still
# Viewers joining a still screen (a second viewer, one after a closed tab or a killed browser, a resumed page),
# each painting at once from the newest captured image, over WebTransport and data channels.
browser_script 2 "still_join_test.mjs" "a viewer joining a still screen did not paint" \
  node tests/browser/still_join_test.mjs "$app"
# The host serving a real X desktop (a private Xvfb), and outliving its X server.
browser_script 2 "x11_desktop_test.mjs" "the host did not serve an X desktop" \
  node tests/browser/x11_desktop_test.mjs "$app"
# The same X desktop with every session decided in process: keys typed in the page reach the terminal's shell, and
# clipboard text goes each way.
browser_script 0 "x11_desktop_test.mjs (reference mode)" "the host in reference mode did not serve an X desktop" \
  TAVRIC_HOST_CONTROL_MODE=reference node tests/browser/x11_desktop_test.mjs "$app"
# The start on a real X desktop: screens not in whole 16-pixel blocks shown whole, a green ramp with no row lost,
# the I-beam over an xterm without a cursor theme, and keys typed right after sign-in reaching the desktop.
browser_script 2 "x11_full_screen_test.mjs" "the host did not show a whole X screen, its pointer, or the first keys" \
  node tests/browser/x11_full_screen_test.mjs "$app"
# A frozen controller on a still X desktop hands control on once its liveness lease runs out and comes back watching,
# and a killed viewer's session ends as soon on the still desktop as on the moving scripted display.
browser_script 1 "dead_viewer_test.mjs" "control waited on a dead viewer, or a dead viewer's session lingered" \
  node tests/browser/dead_viewer_test.mjs "$app"
# The same with every session decided in process.
browser_script 2 "dead_viewer_test.mjs (reference mode)" "in reference mode, control waited on a dead viewer, or a dead viewer's session lingered" \
  TAVRIC_HOST_CONTROL_MODE=reference node tests/browser/dead_viewer_test.mjs "$app"
first_browser=6
show_step() {
  local i="$1" rc took
  [ -f "$lanes/$i.end" ] || return 0
  echo "== ${step_names[$i]}"
  cat "$lanes/$i.log"
  read -r rc took <"$lanes/$i.end"
  phase_times+=("$(printf '%6ss      %s' "$took" "${step_names[$i]}")")
  [ "$rc" -eq 0 ] || failed "${step_msgs[$i]}"
}
browser_scripts() {
  local lane i pids=()
  if [ "$jobs" -ge 8 ]; then
    for lane in 0 1 2; do
      (
        for i in "${!browser_cmds[@]}"; do
          [ "${browser_lanes[$i]}" = "$lane" ] || continue
          step $((first_browser + i)) eval "${browser_cmds[$i]}"
        done
      ) &
      pids+=($!)
    done
    # Its own lanes only: the real-time lane, also a child here, waits for these to end.
    wait "${pids[@]}"
  else
    # Those the network pool has not run (it runs them all where it runs).
    for i in "${!browser_cmds[@]}"; do
      [ -f "$lanes/$((first_browser + i)).end" ] || step $((first_browser + i)) eval "${browser_cmds[$i]}"
    done
  fi
}
# On a small machine with the network pool, the browser scripts join the pool once the CPU lane is done, each as a
# shell file that keeps its output and outcome where step() would, with the share of two cores the table gives it
# ("script:<name>", scripts/network_shares.txt), instead of one after another once both lanes are done: the pool's
# tests leave room beside them (1.4 at once on 2 cores) for most of the time after the CPU lane ends.
pool_scripts() {
  local i idx name
  : >"$lanes/scripts.jsonl"
  for i in "${!browser_cmds[@]}"; do
    idx=$((first_browser + i))
    name=$(script_name "${step_names[$idx]}")
    printf 't0=$(date +%%s)\nrc=0\n%s >%q 2>&1 || rc=$?\necho "$rc $(($(date +%%s) - t0))" >%q\n' \
      "${browser_cmds[$i]}" "$lanes/$idx.log" "$lanes/$idx.end" >"$lanes/script-$idx.sh"
    printf '{"name": "%s", "command": "bash %s"}\n' "$name" "$lanes/script-$idx.sh" >>"$lanes/scripts.jsonl"
  done
}
# A browser script's name in the shares table: its step's name with every other character than a letter, a digit,
# "." or "-" as "_" ("churn_test.mjs --still" is "churn_test.mjs_--still").
script_name() { LC_ALL=C tr -c 'A-Za-z0-9.\n-' '_' <<<"$1"; }
rt_lane() {
  local t0
  t0=$(now)
  step 0 ctest_network
  echo "$(($(now) - t0))" >"$lanes/rt.took"
}
cpu_lane() {
  local t0 built
  t0=$(now)
  step 1 other_builds
  read -r built _ 2>/dev/null <"$lanes/1.end" || built=1
  step 2 checks
  step 3 ctest_units
  # A failed build is named once; its passes are not run on what it left.
  if [ "$built" -eq 0 ] && [ "$jobs" -lt 8 ]; then
    step 4 ctest_tsan
    step 5 fuzz_all
  fi
  echo "$(($(now) - t0))" >"$lanes/cpu.took"
}
# On 8 cores or more, fuzzing and then the TSan pass beside the network tests that run alone: niced further, in a
# session of its own (as the CPU lane), on the cores the two alone-tests at once leave (each a browser or peer and a
# host: about two cores), so these passes end about when those tests do (on 6 cores, as many as the tests that run
# together had, they took 408 s beside a 172 s serial pass on 15 cores).
beside_jobs=$(( jobs - 4 > net_jobs ? jobs - 4 : net_jobs ))
beside_serial() {
  local built
  read -r built _ 2>/dev/null <"$lanes/1.end" || built=1
  [ "$built" -eq 0 ] || return 0
  export FUZZ_JOBS="$beside_jobs" TSAN_JOBS="$beside_jobs"
  setsid --wait bash -c 'set -uo pipefail
echo 19 2>/dev/null >/proc/self/autogroup || true
renice -n 19 -p $$ >/dev/null
step 5 fuzz_all
step 4 ctest_tsan'
}
# The suites of each test program are listed when ctest first reads the tree (cmake/TavricGtestSuites.cmake): list
# them once here, before the two ci passes read it at once.
ctest --preset ci -N >/dev/null || true
if [ "$jobs" -ge 8 ]; then
  for tree in build/ci-network-serial build/ci-network-serial-2; do
    mkdir -p "$tree"
    echo "subdirs(\"$PWD/build/ci\")" >"$tree/CTestTestfile.cmake"
  done
  # Both lists or neither: the together pass leaves out what the groups must then run.
  if serial_net=$(python3 scripts/network_shares.py --serial build/ci) &&
    groups_text=$(python3 scripts/network_shares.py --serial build/ci --groups 2) &&
    mapfile -t serial_groups <<<"$groups_text" && [ "${#serial_groups[@]}" -eq 2 ]; then
    :
  else
    failed "the list of network tests that run alone"
    serial_net="" serial_groups=()
  fi
fi
if [ "${#net_shares[@]}" -gt 0 ]; then
  # Without the shares written, the network tests run one at a time as before.
  python3 scripts/network_shares.py build/ci build/ci-network "$jobs" ||
    { failed "the network tests' CPU shares"; net_shares=() net_jobs=1; }
fi
[ -z "$net_pool" ] || pool_scripts
t0=$(now)
rt_lane &
rt_pid=$!
# The CPU lane runs in a session of its own whose scheduling group is niced: the kernel's autogroups share the CPU
# between sessions first, and a browser the tests start runs in a session of its own, so a niced process in the
# real-time lane's session would still take that whole session's share from the browser.
export lanes jobs root
export -f now step build build_preset other_builds opt_warnings checks ctest_units ctest_tsan fuzz_all cpu_lane
setsid --wait bash -c 'set -uo pipefail
echo 10 2>/dev/null >/proc/self/autogroup || true
renice -n 10 -p $$ >/dev/null
cpu_lane' &
cpu_pid=$!
wait "$cpu_pid" || true
if [ "$jobs" -ge 8 ]; then
  # The browser scripts take the cores the CPU lane gave back, beside the network tests that run together.
  t_browsers=$(now)
  browser_scripts
  browsers_took=$(($(now) - t_browsers))
fi
touch "$lanes/browsers.done"
if [ "$jobs" -ge 8 ]; then
  t_beside=$(now)
  beside_serial
  beside_took=$(($(now) - t_beside))
fi
wait "$rt_pid" || true
record "network $(cat "$lanes/rt.took")"
record "cpu $(cat "$lanes/cpu.took")"
[ -z "${browsers_took:-}" ] || record "browsers $browsers_took"
phase_times=("$(printf '%6ss  %s' "$(($(now) - t0))" "two lanes at once:")")
phase_times+=("$(printf '%6ss    %s' "$(cat "$lanes/rt.took")" "real-time lane: the network tests$([ -z "$serial_net" ] || echo " (those that run alone after the browser scripts)")")")
if [ "$jobs" -ge 8 ]; then
  phase_times+=("$(printf '%6ss    %s' "$(cat "$lanes/cpu.took")" \
    "CPU lane (nice 10): the other builds, the checks, the other ci tests, then the browser scripts (${browsers_took}s)")")
  phase_times+=("$(printf '%6ss    %s' "$beside_took" \
    "then fuzzing and TSan beside the network tests that run alone (nice 19, ${beside_jobs} jobs)")")
else
  phase_times+=("$(printf '%6ss    %s' "$(cat "$lanes/cpu.took")" \
    "CPU lane (nice 10): the other builds, the checks, the other ci tests, TSan, fuzzing")")
fi
for i in 0 1 2 3 4 5; do show_step "$i"; done
if [ "$jobs" -lt 8 ]; then
  t0=$(now)
  browser_scripts
  record "browsers $(($(now) - t0))"
  phase_times+=("$(printf '%6ss  %s' "$(($(now) - t0))" \
    "browser scripts$([ -z "$net_pool" ] || echo " the network pool did not run"), one after another:")")
fi
for i in "${!browser_cmds[@]}"; do show_step $((first_browser + i)); done
rm -rf "$lanes"
if grep -E 'tavric_app\.(serve|browser|browser_webrtc_multistream|browser_webrtc_torn_frame) \.*\*\*\*Skipped' \
  build/ci/ctest-network.txt; then
  failed "the composed host's browser tests were skipped"
fi
t_tests=$(now)
record "tests $((t_tests - t_build))"
record "$(cache_counts)"

echo "timing of the test phase, step by step:"
printf '  %s\n' "${phase_times[@]}"
echo "timing: setup $((t_setup - t_start))s, build (ci) $((t_build - t_setup))s, tests $((t_tests - t_build))s" \
  "(the other builds and the checks in the CPU lane, above)"
if [ $status -ne 0 ]; then
  for preset in ci ci-network ci-network-serial ci-network-serial-2 ci-tsan; do python3 scripts/failed_tests.py "build/$preset" 25 || true; done
  printf 'test: failed: %s\n' "${failed_steps[@]}"
  echo "test: FAILED (see above)"
fi
exit $status
