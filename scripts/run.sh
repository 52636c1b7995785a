#!/usr/bin/env bash
# Sets up, builds and runs the program. Arguments go to tavric-app; with none
# it starts the host serving its (scripted, on Linux) display and prints the
# address to open and how to sign in. Ctrl-C stops it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tavric-app
exec build/release/tavric-app/tavric-app "$@"
