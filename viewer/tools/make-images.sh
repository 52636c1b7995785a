#!/usr/bin/env bash
# Makes the three environment images (assets/*.avif) from ffmpeg's gradient
# source. Run by hand when they should change; the build takes the committed
# files, so their hashed names stay stable across machines.
set -euo pipefail
cd "$(dirname "$0")/../assets"
make() { # name colours seed
  ffmpeg -hide_banner -loglevel error -f lavfi \
    -i "gradients=s=1920x1080:c0=$2:c1=$3:c2=$4:n=3:seed=$5,format=yuv420p" \
    -frames:v 1 -c:v libaom-av1 -still-picture 1 -crf 38 -y "$1.avif"
}
make nature-v1 0x1f4d2b 0x9bc46a 0x2f6b3a 11
make ocean-v1 0x0b2545 0x13315c 0x8da9c4 23
make space-v1 0x05050f 0x1b1035 0x3a1c71 37
