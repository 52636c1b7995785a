import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ControlReader, MAX_CONTROL_PAYLOAD, type FocusRect } from '../src/control/codec.js';
import { areaOf, fieldAt, liftFor, onPicture } from '../src/input/onscreen.js';

const enc = new TextEncoder();

function frame(json: string | Uint8Array): Uint8Array {
  const body = typeof json === 'string' ? enc.encode(json) : json;
  const out = new Uint8Array(4 + body.length);
  new DataView(out.buffer).setUint32(0, body.length);
  out.set(body, 4);
  return out;
}

function readOne(json: string | Uint8Array) {
  const reader = new ControlReader();
  const items = reader.push(frame(json));
  assert.equal(reader.fatal, null);
  assert.equal(items.length, 1);
  return items[0]!;
}

describe('"textfocus" frames', () => {
  test('the frames the host writes read as its record', () => {
    const cases: Array<[string, unknown]> = [
      ['{"t":"textfocus","active":false,"rects":[],"scroll":[]}', { t: 'textfocus', active: false, rects: [], scroll: [] }],
      [
        '{"t":"textfocus","active":true,"rects":[[0.1000,0.2000,0.3000,0.4000],[0.5000,12.0000,-0.2500,0.0000]],' +
          '"scroll":[],"focused":[0.1,0.2,0.3,0.4]}',
        {
          t: 'textfocus',
          active: true,
          rects: [
            [0.1, 0.2, 0.3, 0.4],
            [0.5, 12, -0.25, 0],
          ],
          scroll: [],
          focused: [0.1, 0.2, 0.3, 0.4],
        },
      ],
      [
        '{"t":"textfocus","active":false,"rects":[],"scroll":[[1.0000,2.0000,3.0000,4.0000]],' +
          '"focused":[1.0,2.0,3.0,4.0],"window":{"id":77,"rect":[12.0,0.5,3e+20,1.0]}}',
        { t: 'textfocus', active: false, rects: [], scroll: [[1, 2, 3, 4]], focused: [1, 2, 3, 4] },
      ],
      // A coordinate the host had no number for: that rectangle cannot be placed, the others can.
      [
        '{"t":"textfocus","active":true,"rects":[[null,null,null,1.0000],[0,0,1,1]],"scroll":[],"focused":[null,0.0,0.0,null]}',
        { t: 'textfocus', active: true, rects: [[0, 0, 1, 1]], scroll: [] },
      ],
    ];
    for (const [json, want] of cases) {
      const item = readOne(json);
      assert.ok(item.ok, json);
      assert.deepEqual(item.msg, want, json);
    }
  });

  test('a frame of the wrong shape is refused, and the frames after it still read', () => {
    const bad = [
      '{"t":"textfocus","rects":[],"scroll":[]}',
      '{"t":"textfocus","active":1,"rects":[],"scroll":[]}',
      '{"t":"textfocus","active":true,"scroll":[]}',
      '{"t":"textfocus","active":true,"rects":{},"scroll":[]}',
      '{"t":"textfocus","active":true,"rects":[[0,0,1]],"scroll":[]}',
      '{"t":"textfocus","active":true,"rects":[[0,0,1,1,1]],"scroll":[]}',
      '{"t":"textfocus","active":true,"rects":[[0,"0",1,1]],"scroll":[]}',
      '{"t":"textfocus","active":true,"rects":[],"scroll":[[[0],0,1,1]]}',
      '{"t":"textfocus","active":true,"rects":[],"scroll":[],"focused":"here"}',
      '{"t":"textfocus","active":true,"rects":[],"scroll":[],"focused":[0,0,1]}',
      '{"t":"textfocus","active":true,"active":false,"rects":[],"scroll":[]}',
    ];
    const good = '{"t":"textfocus","active":true,"rects":[],"scroll":[]}';
    for (const json of bad) {
      const reader = new ControlReader();
      const items = reader.push(new Uint8Array([...frame(json), ...frame(good)]));
      assert.equal(items.length, 2, json);
      assert.equal(items[0]!.ok, false, json);
      assert.match(items[0]!.ok ? '' : items[0]!.error, /textfocus|repeated|duplicate|member/i, json);
      assert.deepEqual(items[1], { ok: true, msg: { t: 'textfocus', active: true, rects: [], scroll: [] } });
    }
  });

  test('hostile frames are refused inside the reader', () => {
    const many = (n: number) => Array.from({ length: n }, () => '[0.5,0.5,0.1,0.1]').join(',');
    const prefix = '{"t":"textfocus","active":true,"rects":[';
    const suffix = '],"scroll":[]}';
    // As many rectangles as the largest frame holds: all of them read.
    const fits = Math.floor((MAX_CONTROL_PAYLOAD - prefix.length - suffix.length + 1) / 18);
    const biggest = readOne(prefix + many(fits) + suffix);
    assert.ok(biggest.ok && biggest.msg.t === 'textfocus' && biggest.msg.rects.length === fits);

    const hostile: Array<string | Uint8Array> = [
      '{"t":"textfocus","active":true,"rects":' + '['.repeat(5000) + ']'.repeat(5000) + ',"scroll":[]}',
      '{"t":"textfocus","active":true,"rects":[[1e999,0,1,1]],"scroll":[]}'.replace('1e999', '9'.repeat(400)),
      '{"t":"textfocus","active":true,"rects":[[0,0,1,1]],"scroll":[]',
      new Uint8Array([0x7b, 0x22, 0x74, 0x22, 0x3a, 0xff, 0xfe, 0x7d]),
    ];
    for (const json of hostile) {
      const item = readOne(json);
      if (item.ok) {
        // A number too large for a double reads as no number: never as a rectangle to place.
        assert.equal(item.msg.t, 'textfocus');
        if (item.msg.t === 'textfocus') assert.deepEqual(item.msg.rects, []);
      }
    }
    // A frame longer than the host may send ends the stream without a throw.
    const reader = new ControlReader();
    const head = new Uint8Array(4);
    new DataView(head.buffer).setUint32(0, MAX_CONTROL_PAYLOAD + 1);
    assert.deepEqual(reader.push(head), []);
    assert.match(reader.fatal ?? '', /out of range/);
  });
});

describe('placing the on-screen keyboard', () => {
  const field: FocusRect = [0.4, 0.5, 0.2, 0.05];

  test('a tap counts on a text field widened by its margin, and nowhere else', () => {
    const cases: Array<[number, number, FocusRect | null]> = [
      [0.5, 0.52, field],
      [0.4 - 0.011, 0.5, field],
      [0.6 + 0.011, 0.55 + 0.011, field],
      [0.4 - 0.013, 0.52, null],
      [0.5, 0.55 + 0.013, null],
      [0.1, 0.1, null],
    ];
    for (const [fx, fy, want] of cases) assert.deepEqual(fieldAt([[0, 0, 0.05, 0.05], field], fx, fy), want, `${fx},${fy}`);
  });

  test('the picture lifts the field above the keyboard, never past the top of its scroll area', () => {
    const picture = { left: 0, top: 0, width: 1000, height: 1000 };
    const box = onPicture(field, picture); // 500..550 down
    const cases: Array<[string, { top: number; height: number }, FocusRect | null, number]> = [
      ['the field already shows', { top: 0, height: 800 }, null, 0],
      ['below the keyboard: lifted to a margin above it', { top: 0, height: 400 }, null, 550 - 400 + 12],
      ['inside a scroll area starting lower than the lift', { top: 0, height: 400 }, [0, 0.3, 1, 0.7], 162],
      ['a scroll area whose top is near the view top limits the lift', { top: 0, height: 200 }, [0, 0.3, 1, 0.7], 300],
      ['no scroll area: the field itself stays in view', { top: 0, height: 30 }, null, 500],
      ['a visual viewport scrolled down already', { top: 100, height: 400 }, null, 62],
    ];
    for (const [name, visible, area, want] of cases) {
      assert.equal(liftFor(box, area ? onPicture(area, picture) : null, visible), want, name);
    }
  });

  test("a field's scroll area is the one holding its centre", () => {
    const scroll: FocusRect[] = [
      [0, 0, 0.3, 1],
      [0.3, 0.4, 0.7, 0.6],
    ];
    assert.deepEqual(areaOf(field, scroll), scroll[1]);
    assert.equal(areaOf([0.9, 0.1, 0.05, 0.05], scroll), null);
  });
});
