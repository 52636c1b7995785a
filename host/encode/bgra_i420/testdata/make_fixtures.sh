#!/bin/sh
# Regenerates the converter fixtures: BGRA frames and FFmpeg's BT.709
# limited-range I420 conversion of each (2 x 2 area chroma, exact rounding).
set -eu
cd "$(dirname "$0")"
python3 make_frames.py .
for f in frame_*.bgra; do
  size=${f#frame_}; size=${size%.bgra}
  ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s "$size" -i "$f" \
    -vf "scale=out_color_matrix=bt709:out_range=tv:flags=area+accurate_rnd+full_chroma_inp" \
    -pix_fmt yuv420p -f rawvideo "${f%.bgra}.ffmpeg.yuv"
done
