#!/usr/bin/env bash
# curl against the viewer server: the sign-in lock-out, the session cookie,
# a WebTransport ticket, a malformed body that is not counted, brotli with
# entity tags and 304s, the security headers of every page answer, the
# certificate as openssl sees it and its reuse across a restart, and no
# password, cookie, token or ticket in any line of the server's log.
#   signin_curl_test.sh <viewer_test_server>
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/server.sh"
start_server "$1"
base="https://127.0.0.1:$port"

# post <source address> <body>: prints "<status> <body>"
post() {
  curl -sk --interface "$1" -o "$work/body" -w '%{http_code}' -H 'content-type: application/json' \
    --data-binary "$2" "$base/auth" >"$work/status"
  echo "$(cat "$work/status") $(cat "$work/body")"
}

# Four wrong passwords count down, the fifth blocks for 900 s.
for left in 4 3 2 1; do
  got="$(post 127.0.0.1 '{"password":"wrong-guess"}')"
  [ "$got" = "401 {\"error\":\"bad_password\",\"attemptsLeft\":$left}" ] || fail "attempt with $left left: $got"
done
got="$(post 127.0.0.1 '{"password":"wrong-guess"}')"
[ "$got" = '429 {"error":"blocked","retryAfter":900}' ] || fail "fifth attempt: $got"
got="$(post 127.0.0.1 "{\"password\":\"$TAVRIC_TEST_PASSWORD\"}")"
case "$got" in '429 {"error":"blocked","retryAfter":'*) ;; *) fail "right password while blocked: $got" ;; esac
echo "ok: 401 x4 (attemptsLeft 4..1), then 429 retryAfter 900"

# A malformed body is refused without counting: the next wrong password still has 4 left.
for body in 'not json' '{"password":"a","password":"b"}' '{"password":""}'; do
  got="$(post 127.0.0.3 "$body")"
  [ "$got" = '400 {"error":"bad_request"}' ] || fail "malformed body $body: $got"
done
got="$(post 127.0.0.3 '{"password":"wrong-guess"}')"
[ "$got" = '401 {"error":"bad_password","attemptsLeft":4}' ] || fail "after malformed bodies: $got"
echo "ok: malformed bodies answer 400 and are not counted"

# The right password from another address: the exact cookie.
curl -sk --interface 127.0.0.2 -D "$work/headers" -o "$work/body" -H 'content-type: application/json' \
  --data-binary "{\"password\":\"$TAVRIC_TEST_PASSWORD\"}" "$base/auth"
grep -q '^HTTP/[0-9.]* 200' "$work/headers" || fail "sign-in: $(head -1 "$work/headers")"
cookie_line="$(grep -i '^set-cookie:' "$work/headers" | tr -d '\r')"
[[ "$cookie_line" =~ ^set-cookie:\ tavric_session=([0-9a-f]{64})\;\ HttpOnly\;\ Secure\;\ SameSite=Strict\;\ Max-Age=43200\;\ Path=/$ ]] ||
  fail "cookie: $cookie_line"
token="${BASH_REMATCH[1]}"
[ "$(cat "$work/body")" = '{"user":"viewer","fullName":"Viewer Test","os":"mac","host":"'"$(cat "$work/body" | sed -e 's/.*"host":"\([^"]*\)".*/\1/')"'","ecoDefault":false}' ] ||
  fail "sign-in body: $(cat "$work/body")"
echo "ok: the right password sets tavric_session=<64 hex>; HttpOnly; Secure; SameSite=Strict; Max-Age=43200; Path=/"

# A WebTransport ticket: 64 lowercase hex characters.
ticket_body="$(curl -sk -H "cookie: tavric_session=$token" "$base/wt-ticket?resume=resume-demo-1")"
[[ "$ticket_body" =~ ^\{\"ticket\":\"([0-9a-f]{64})\"\}$ ]] || fail "wt-ticket: $ticket_body"
ticket="${BASH_REMATCH[1]}"
[ "$(curl -sk -o /dev/null -w '%{http_code}' "$base/wt-ticket")" = 401 ] || fail "wt-ticket without cookie"
echo "ok: wt-ticket mints 64 hex characters; without the cookie 401"

info="$(curl -sk -H "cookie: tavric_session=$token" "$base/session-info")"
case "$info" in *'"authed":true}') ;; *) fail "session-info: $info" ;; esac

# Pages: brotli with an entity tag, 304 on If-None-Match, security headers on both.
check_page_headers() {
  local h="$1"
  grep -qi '^cache-control: no-cache' "$h" || fail "page cache-control"
  grep -qi "^content-security-policy: default-src 'self'; connect-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'" "$h" || fail "page CSP"
  grep -qi '^x-content-type-options: nosniff' "$h" || fail "page nosniff"
  grep -qi '^referrer-policy: no-referrer' "$h" || fail "page referrer-policy"
  grep -qi '^vary: Accept-Encoding' "$h" || fail "page vary"
}
for path in / /webrtc /webrtc.html /xr /xr.html; do
  curl -sk --compressed -D "$work/headers" -o "$work/page.html" "$base$path"
  grep -qi '^content-encoding: br' "$work/headers" || fail "$path not brotli"
  etag="$(grep -i '^etag:' "$work/headers" | sed -e 's/^[^:]*: *//' | tr -d '\r')"
  [[ "$etag" =~ ^\"[0-9a-f]{16}-br\"$ ]] || fail "$path etag $etag"
  check_page_headers "$work/headers"
  grep -q "\"certHash\":\"$cert_sha256\"" "$work/page.html" || fail "$path lacks the certificate hash"
  curl -sk --compressed -D "$work/headers304" -o /dev/null -H "if-none-match: $etag" "$base$path"
  grep -q '^HTTP/[0-9.]* 304' "$work/headers304" || fail "$path If-None-Match: $(head -1 "$work/headers304")"
  check_page_headers "$work/headers304"
done
echo "ok: pages come brotli-compressed with an entity tag, 304 on If-None-Match, security headers on every answer"

asset="$(grep -o '/v/viewer-boot\.[0-9a-f]*\.js' "$work/page.html" | head -1)"
curl -sk --compressed -D "$work/headers" -o /dev/null "$base$asset"
grep -qi '^content-encoding: br' "$work/headers" || fail "asset not brotli"
grep -qi '^cache-control: public, max-age=31536000, immutable' "$work/headers" || fail "asset cache-control"
etag="$(grep -i '^etag:' "$work/headers" | sed -e 's/^[^:]*: *//' | tr -d '\r')"
[ "$(curl -sk --compressed -o /dev/null -w '%{http_code}' -H "if-none-match: $etag" "$base$asset")" = 304 ] || fail "asset 304"
echo "ok: hashed asset $asset: brotli, immutable, 304 on its tag"

# Logout revokes the token.
curl -sk -o /dev/null -X POST -H "cookie: tavric_session=$token" "$base/logout"
info="$(curl -sk -H "cookie: tavric_session=$token" "$base/session-info")"
[ "$info" = '{"user":null,"fullName":null,"os":"mac","authed":false}' ] || fail "after logout: $info"

# The certificate as openssl sees it, and its reuse after a restart.
state="$HOME/Library/Application Support/com.ilvex.tavric-desktop"
openssl x509 -in "$state/wt-cert.pem" -noout -text >"$work/x509.txt"
grep -q 'NIST CURVE: P-256' "$work/x509.txt" || fail "not P-256"
grep -q 'Subject: CN = velid-node/tavric-desktop' "$work/x509.txt" || fail "subject"
start="$(openssl x509 -in "$state/wt-cert.pem" -noout -startdate | cut -d= -f2)"
end="$(openssl x509 -in "$state/wt-cert.pem" -noout -enddate | cut -d= -f2)"
span=$(($(date -d "$end" +%s) - $(date -d "$start" +%s)))
[ "$span" = $((13 * 86400 + 3600)) ] || fail "validity span $span s"
der_sha="$(openssl x509 -in "$state/wt-cert.pem" -outform der | sha256sum | cut -d' ' -f1)"
[ "$der_sha" = "$cert_sha256" ] || fail "published hash $cert_sha256 is not the DER's $der_sha"
[ "$(stat -c %a "$state/wt-key.pem")" = 600 ] || fail "key mode $(stat -c %a "$state/wt-key.pem")"
first_hash="$cert_sha256"
stop_server
start_server "$1"
[ "$cert_sha256" = "$first_hash" ] || fail "restart made a new certificate"
grep -q 'reusing persisted WebTransport cert' "$log" || fail "no reuse line"
echo "ok: P-256 certificate valid 13 days + 1 hour, hash = SHA-256 of its DER, key 0600, reused after a restart"
stop_server

# No secret in any log line (server log and audit log).
for secret in "$TAVRIC_TEST_PASSWORD" "$token" "$ticket" wrong-guess resume-demo-1; do
  if grep -qF -- "$secret" "$log" "$HOME/Library/Logs/tavric-desktop-auth.log"; then fail "a secret reached the log"; fi
done
grep -q 'auth: bad password' "$log" || fail "the log was not captured"
grep -q 'Actor WT ticket ledger event' "$log" || fail "the ticket trace was not captured"
echo "ok: no password, cookie, token or ticket in $(wc -l <"$log") log lines"
