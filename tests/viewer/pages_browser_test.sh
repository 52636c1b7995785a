#!/usr/bin/env bash
# Headless Chromium loads the viewer pages from the viewer test server; the
# certificate hash the page carries must equal the SHA-256 of the served
# certificate's DER, computed here by openssl from the file in the state folder.
#   pages_browser_test.sh <viewer_test_server> [viewer|fixture]   (the embedded set; default fixture)
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/server.sh"
bash "$root/scripts/browser-deps.sh"
start_server "$1"
state="$HOME/Library/Application Support/com.ilvex.tavric-desktop"
der_sha="$(openssl x509 -in "$state/wt-cert.pem" -outform der | sha256sum | cut -d' ' -f1)"
[ "$der_sha" = "$cert_sha256" ] || fail "published hash $cert_sha256 is not the DER's $der_sha"
node "$root/tests/browser/viewer_pages_test.mjs" "$port" "$der_sha" "${2:-fixture}"
