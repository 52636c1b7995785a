#!/usr/bin/env python3
"""Writes the BGRA test frames: desktop-like content (gradients, window edges,
text strokes, a photo-like noise patch, saturated colour bars), deterministic.

Usage: make_frames.py OUT_DIR   (see make_fixtures.sh)
"""
import math
import random
import sys

SIZES = [(64, 36), (130, 74), (66, 38), (34, 18), (8, 8), (4, 4)]


def pixel(x, y, w, h, rnd):
    # Background gradient.
    r = int(40 + 180 * x / max(w - 1, 1))
    g = int(60 + 150 * y / max(h - 1, 1))
    b = int(200 - 120 * (x + y) / max(w + h - 2, 1))
    # A window with a title bar.
    if w // 6 <= x < w * 5 // 6 and h // 5 <= y < h * 4 // 5:
        r, g, b = (236, 236, 236) if y > h // 5 + 3 else (52, 120, 246)
        # Black text strokes.
        if y > h // 5 + 5 and (x * 7 + y * 3) % 11 < 2 and (y % 4) < 2:
            r, g, b = 10, 10, 12
    # Colour bars along the bottom.
    if y >= h - max(h // 8, 1):
        bars = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255), (255, 255, 255), (0, 0, 0)]
        r, g, b = bars[(x * len(bars)) // w]
    # A photo-like patch.
    if x < w // 4 and y < h // 3:
        base = 128 + 60 * math.sin(x * 0.7) * math.cos(y * 0.5)
        r = max(0, min(255, int(base + rnd.randint(-40, 40))))
        g = max(0, min(255, int(base * 0.8 + rnd.randint(-40, 40))))
        b = max(0, min(255, int(base * 0.6 + rnd.randint(-40, 40))))
    return b, g, r, 255


def main():
    out = sys.argv[1]
    for w, h in SIZES:
        rnd = random.Random(w * 1000 + h)
        data = bytearray()
        for y in range(h):
            for x in range(w):
                data.extend(pixel(x, y, w, h, rnd))
        with open(f"{out}/frame_{w}x{h}.bgra", "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
