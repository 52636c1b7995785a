import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fitRect } from '../src/ui/layout.js';

test('the picture fills the stage as far as its aspect allows, centred', () => {
  const cases: Array<[[number, number, number, number], { x: number; y: number; width: number; height: number }]> = [
    [[1920, 1080, 1920, 1080], { x: 0, y: 0, width: 1920, height: 1080 }],
    [[1000, 1000, 1920, 1080], { x: 0, y: 218, width: 1000, height: 563 }],
    [[1600, 900, 1280, 1024], { x: 237, y: 0, width: 1125, height: 900 }],
    [[800, 600, 3840, 2160], { x: 0, y: 75, width: 800, height: 450 }],
    [[3840, 2160, 1280, 720], { x: 0, y: 0, width: 3840, height: 2160 }],
    [[0, 600, 1920, 1080], { x: 0, y: 0, width: 0, height: 0 }],
    [[800, 600, 0, 0], { x: 0, y: 0, width: 0, height: 0 }],
  ];
  for (const [[bw, bh, pw, ph], want] of cases) assert.deepEqual(fitRect(bw, bh, pw, ph), want, `${pw}x${ph} in ${bw}x${bh}`);
});

test('held to a largest scale, a picture that fits keeps its size and a larger one still shrinks to fit', () => {
  const cases: Array<[[number, number, number, number, number], { x: number; y: number; width: number; height: number }]> = [
    [[1280, 800, 640, 352, 1], { x: 320, y: 224, width: 640, height: 352 }],
    [[1280, 800, 1920, 1080, 1], { x: 0, y: 40, width: 1280, height: 720 }],
    [[1920, 1080, 1920, 1080, 1], { x: 0, y: 0, width: 1920, height: 1080 }],
    // Two device pixels a CSS pixel: 1:1 on the device is half the size in CSS pixels.
    [[1440, 900, 1920, 1080, 0.5], { x: 240, y: 180, width: 960, height: 540 }],
    [[1440, 900, 3840, 2160, 0.5], { x: 0, y: 45, width: 1440, height: 810 }],
  ];
  for (const [[bw, bh, pw, ph, most], want] of cases) assert.deepEqual(fitRect(bw, bh, pw, ph, most), want, `${pw}x${ph} in ${bw}x${bh} at most ${most}`);
});
