#!/usr/bin/env bash
# Checks the formatting of the project's C++ files; with --fix, rewrites them.
# The check also refuses an #include of another module's internal/ header: a
# header under <module>/internal/ may be included only by files under <module>/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -t files < <(git ls-files '*.h' '*.cpp' '*.inc')
[ ${#files[@]} -gt 0 ] || exit 0

# Known exceptions, "<including file> <included header>": white-box benchmark
# and fuzz targets of a module's internals.
allowed_internal_includes=(
  "bench/crypto/crypto_bench.cpp platform/crypto/internal/blake3_compress.h"
  "fuzz/http/request_fuzz.cpp platform/http/internal/h1_head.h"
  "fuzz/quic/h3_frame_fuzz.cpp platform/quic/internal/request_stream.h"
  "fuzz/quic/h3_frame_fuzz.cpp platform/quic/internal/uni_stream.h"
  "fuzz/p2p/frame_scan_fuzz.cpp platform/p2p/internal/frame_scan.h"
  "bench/videotoolbox_i420/vt_i420_bench.cpp platform/mac/videotoolbox/internal/bgra_to_i420.h"
)

check_internal_includes() {
  local bad=0 file header module pair ok
  while IFS=: read -r file _ header; do
    header=${header#*\"}
    header=${header%%\"*}
    module=${header%%/internal/*}
    [[ $file == "$module"/* ]] && continue
    ok=0
    for pair in "${allowed_internal_includes[@]}"; do
      [[ $pair == "$file $header" ]] && ok=1
    done
    [ $ok = 1 ] && continue
    echo "$file: includes $header, which is internal to $module/" >&2
    bad=1
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/internal/' "${files[@]}" || true)
  return $bad
}

# The .inc files are generated tables: searched for internal includes, never
# formatted (the check leaves them alone, so the fix must too).
mapfile -t cxx < <(printf '%s\n' "${files[@]}" | grep -vE '\.inc$')
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${cxx[@]}" | xargs -0 -P "$(nproc)" -n 64 clang-format -i
else
  status=0
  check_internal_includes || status=1
  # Spread over the cores: one clang-format takes half a minute for the whole tree.
  printf '%s\0' "${cxx[@]}" | xargs -0 -P "$(nproc)" -n 64 clang-format --dry-run --Werror || status=1
  exit $status
fi
