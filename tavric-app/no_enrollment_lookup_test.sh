#!/usr/bin/env bash
# The desktop host has no enrollment, so its node accepts no remote
# configuration change: no implementation of the node-configuration
# enrollment lookup may be linked into tavric-app, least of all the fixed
# lookup that tests use.
#
# usage: no_enrollment_lookup_test.sh TAVRIC_APP
set -euo pipefail

app="$1"
# The table goes to a file, not a shell variable: tavric-app's runs to hundreds
# of megabytes, which bash takes most of a minute to capture and hand to grep.
symbols="$(mktemp)"
trap 'rm -f "$symbols"' EXIT
nm -C "$app" >"$symbols"

# The server start's hook for the node-configuration service is linked and its
# symbols are visible: an empty or stripped table would pass the check below
# for nothing.
if ! grep -q 'velid::rpc::runtime::VelidServerBuilder::remote_config(' "$symbols"; then
  echo "FAIL: no VelidServerBuilder::remote_config in $app's symbols; the check below would prove nothing"
  exit 1
fi

# A lookup in the binary shows as the code of its credential_attributes, its
# vtable or type information, or anything from the test helpers' namespace.
found="$(grep -E 'credential_attributes|(vtable|typeinfo) for .*EnrollmentLookup|node_config::testing::|FixedLookup' \
  "$symbols" || true)"
if [ -n "$found" ]; then
  echo "FAIL: $app links an enrollment lookup:"
  echo "$found"
  exit 1
fi
echo "PASS: nm -C finds no enrollment lookup in $app"
