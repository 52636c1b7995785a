#!/usr/bin/env bash
# Installs the npm packages the browser tests use (playwright-core). They come
# from the repository's one npm root, viewer/, through the viewer's installer:
# idempotent, and only a changed lock file or a fresh clone reaches the registry.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec bash "$root/viewer/tools/deps.sh"
