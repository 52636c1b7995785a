#!/usr/bin/env bash
# Runs clang-tidy 16 with the checks in .clang-tidy; any finding fails the run.
#   scripts/tidy.sh             the C++ files this change touches (below)
#   scripts/tidy.sh --all       every C++ file of the build
#   scripts/tidy.sh <file>...   those files
# A whole-tree run costs more than the build, so CI checks a change: the files
# that differ from where the branch leaves main (origin/main, else main), or,
# on main itself, the files of its last commit (a merge brings the whole
# branch). A changed header brings one file that compiles it. A checkout
# without that history (a shallow clone) checks the whole tree. Whoever changes
# .clang-tidy runs --all once by hand. TIDY_BASE=<commit> names the base by hand.
# Function size (readability-function-size) is held to the functions the
# change touches, in every mode: the tree has long functions older than the
# limit, and one beside an unrelated fix must not fail it, while a function
# the change edits must be cut to size (scripts/check_function_size.py).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
tidy="${CLANG_TIDY:-clang-tidy-16}"
build="${TIDY_BUILD:-build/tidy}"
jobs="${TIDY_JOBS:-$(nproc)}"

# clang-tidy reads each file's flags from a compile database of a plain clang
# build (no unity batches: those list batch files, not ours). Configuring only.
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=Debug -DTAVRIC_BUILD_FUZZERS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# Files of the checkout that the build compiles (generated sources are not ours to lint).
mapfile -t known < <(comm -12 <(python3 -c '
import json, os, sys
for e in json.load(open(sys.argv[1])):
    print(os.path.relpath(os.path.join(e["directory"], e["file"])))' "$build/compile_commands.json" | sort -u) \
  <(git ls-files '*.cpp' | sort))

whole_tree() { printf '%s\n' "${known[@]}"; }

diff_base() {
  local base="${TIDY_BASE:-}"
  if [ -z "$base" ]; then
    local main=""
    for ref in origin/main main; do
      git rev-parse -q --verify "$ref^{commit}" >/dev/null && { main=$ref; break; }
    done
    if [ -n "$main" ]; then base=$(git merge-base HEAD "$main" || true); fi
    if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
      base=$(git rev-parse -q --verify 'HEAD^1' || true)
    fi
  fi
  echo "$base"
}
base=$(diff_base)

changed_files() {
  if [ -z "$base" ]; then
    echo "tidy: no base commit to compare with; checking the whole tree" >&2
    whole_tree
    return
  fi
  # Committed and uncommitted changes alike.
  mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" --)
  printf '%s\n' "${changed[@]}" | grep -E '\.(cpp|h)$' || true
}

# The .cpp files to check for the given files: a .cpp file itself; for a header,
# one file that compiles it (its own .cpp, else the first that includes it,
# directly or through other headers): a header's findings show in any file
# that includes it, so one is enough and the run stays small.
files_for() {
  local f
  for f in "$@"; do
    if [[ $f == *.cpp ]]; then
      echo "$f"
    elif [[ $f == *.h ]]; then
      compiler_of "$f"
    fi
  done | sort -u
}

compiler_of() {
  local -A seen=()
  local queue=("$1") h c
  while [ ${#queue[@]} -gt 0 ]; do
    h=${queue[0]}
    queue=("${queue[@]:1}")
    [ -n "${seen[$h]:-}" ] && continue
    seen[$h]=1
    if is_known "${h%.h}.cpp"; then echo "${h%.h}.cpp"; return; fi
    # Its own folder's files first, benchmarks and fuzz targets last.
    for c in $(git grep -l -F "#include \"$h\"" -- "$(dirname "$h")/*.cpp" || true) \
      $(git grep -l -F "#include \"$h\"" -- '*.cpp' ':!bench' ':!fuzz' || true) \
      $(git grep -l -F "#include \"$h\"" -- 'bench/*.cpp' 'fuzz/*.cpp' || true); do
      if is_known "$c"; then echo "$c"; return; fi
    done
    mapfile -t -O "${#queue[@]}" queue < <(git grep -l -F "#include \"$h\"" -- '*.h' || true)
  done
}

is_known() { printf '%s\n' "${known[@]}" | grep -qxF "$1"; }

# A change answers for the findings in the files it touches, not for those that
# an untouched header it includes already had: the line filter keeps only the
# diagnostics of the named files (the whole tree is checked unfiltered).
line_filter=""
filter_to() {
  [ $# -gt 0 ] || return 0
  line_filter="[$(printf '{"name":"%s"},' "$@" | sed 's/,$//')]"
}
if [ "${1:-}" = "--all" ]; then
  mapfile -t wanted < <(whole_tree)
elif [ $# -gt 0 ]; then
  mapfile -t wanted < <(files_for "$@")
  filter_to "$@"
else
  mapfile -t touched < <(changed_files)
  mapfile -t wanted < <(files_for "${touched[@]}")
  filter_to "${touched[@]}"
fi

# Only files of the build have flags; others (deleted, generated) are skipped.
mapfile -t files < <(comm -12 <(printf '%s\n' "${wanted[@]}" | sort -u) <(printf '%s\n' "${known[@]}"))
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no C++ files to check"
  exit 0
fi
echo "tidy: checking ${#files[@]} files with $jobs jobs"
log=$(mktemp)
status=0
# The clang builds' stand-in for __cpp_concepts (cmake/TavricToolchain.cmake)
# redefines a builtin macro, which clang-tidy reports whatever the -W flags
# say; undefining it first leaves the same definition without the report.
# Function size is only a warning here: a file's log is kept when it fails or
# has one, and check_function_size.py keeps the findings of touched functions.
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -I{} sh -c '"$0" -p "$1" --quiet --warnings-as-errors="*,-readability-function-size" \
      --extra-arg-before=-U__cpp_concepts ${4:+--line-filter="$4"} "$2" >"$3.$$" 2>&1 || { cat "$3.$$"; rm -f "$3.$$"; exit 1; }
      grep -q "\[readability-function-size\]" "$3.$$" && cat "$3.$$"; rm -f "$3.$$"' \
    "$tidy" "$build" {} "$log" "$line_filter" >"$log" || status=1
kept=$(mktemp)
python3 scripts/check_function_size.py --base "$base" "$log" >"$kept" || status=1
if [ $status -ne 0 ]; then
  cat "$kept"
  echo "tidy: findings above (fix them, or justify one with NOLINT(<check>): why)"
fi
rm -f "$log" "$kept"
exit $status
