#!/usr/bin/env bash
# Sets up, builds and runs the program. Arguments go to tavric-app;
# with none it prints the build information line.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tavric-app
if [ $# -eq 0 ]; then set -- --build-info; fi
exec build/release/tavric-app/tavric-app "$@"
