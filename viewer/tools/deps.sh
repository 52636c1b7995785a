#!/usr/bin/env bash
# Installs the viewer's npm packages (esbuild, TypeScript, playwright-core, the
# UI font, and lit-html and @preact/signals-core for the host window's pages)
# from the committed lock file. Idempotent: does nothing while
# node_modules matches package-lock.json, so only a changed lock file or a
# fresh clone reaches the registry.
set -euo pipefail
dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stamp="$dir/node_modules/.tavric-lock.sha256"
want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
# Serialise concurrent builds (two presets building at once).
exec 9>"$dir/.npm-install.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
echo "$want" > "$stamp"
