import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PictureFeed } from '../src/xr/feed.js';

/** A scene that logs what it is asked to do, and a fake animation-frame clock. */
function fixture(copies = () => true) {
  const log: string[] = [];
  const frames: (() => void)[] = [];
  const feed = new PictureFeed(
    {
      upload: (rows) => {
        const ok = copies();
        log.push(`${ok ? 'upload' : 'upload failed'}${rows.bottom === Infinity ? '' : ` ${rows.top}-${rows.bottom}`}`);
        return ok;
      },
      draw: (rows) => log.push(rows === null ? 'draw view' : `draw${rows.bottom === Infinity ? '' : ` ${rows.top}-${rows.bottom}`}`),
    },
    (cb) => frames.push(cb),
  );
  /** One animation frame of the browser's. */
  const tick = () => {
    for (const cb of frames.splice(0)) cb();
  };
  return { log, frames, feed, tick };
}

describe("the XR scene's picture feed", () => {
  test('inline, a painted picture is copied and its quad drawn at once, with no animation frame waited for; idle frames draw nothing', () => {
    const { log, frames, feed, tick } = fixture();
    feed.painted();
    assert.deepEqual(log, ['upload', 'draw'], 'drawn as it was painted');
    assert.equal(frames.length, 0, 'no animation frame asked for');
    for (let i = 0; i < 5; i++) tick();
    assert.deepEqual(log, ['upload', 'draw'], 'nothing while nothing changes');
    // Pictures faster than the display: each one copied once, each drawn as it comes.
    feed.painted();
    feed.painted();
    assert.deepEqual(log.slice(2), ['upload', 'draw', 'upload', 'draw']);
  });

  test('a change of the view (its size, the sky) is one whole draw at the next animation frame, without copying the picture again', () => {
    const { log, feed, tick } = fixture();
    feed.painted();
    log.length = 0;
    feed.invalidate();
    feed.invalidate();
    assert.deepEqual(log, [], 'not before the frame');
    tick();
    assert.deepEqual(log, ['draw view'], 'one whole draw for the changes of one frame');
    tick();
    assert.deepEqual(log, ['draw view']);
    // A picture painted before the frame is drawn at once, and the view at the frame.
    log.length = 0;
    feed.invalidate();
    feed.painted();
    tick();
    assert.deepEqual(log, ['upload', 'draw', 'draw view']);
  });

  test('immersive, the session draws on its own frames and copies only a picture painted since the last copy', () => {
    const { log, frames, feed, tick } = fixture();
    feed.painted();
    feed.setImmersive(true);
    log.length = 0;
    feed.painted();
    feed.painted();
    feed.invalidate();
    assert.deepEqual(log, [], 'no inline drawing under an immersive session');
    assert.equal(frames.length, 0);
    const cases: [string, boolean, string[]][] = [
      ['two pictures painted before the frame', false, ['upload']],
      ['no new picture', false, []],
      ['a new picture', true, ['upload']],
      ['none again', false, []],
    ];
    for (const [name, paint, want] of cases) {
      log.length = 0;
      if (paint) feed.painted();
      feed.xrFrame();
      assert.deepEqual(log, want, name);
    }
    // Back inline: one draw at the next frame, with the picture painted meanwhile.
    feed.painted();
    log.length = 0;
    feed.setImmersive(false);
    tick();
    assert.deepEqual(log, ['upload', 'draw view']);
  });

  test('a paint that changed some rows copies and draws those rows; rows painted between copies are copied together; a paint that changed nothing does nothing', () => {
    const { log, feed } = fixture();
    feed.painted({ top: 10, bottom: 20 });
    feed.painted({ top: 5, bottom: 5 });
    assert.deepEqual(log, ['upload 10-20', 'draw 10-20']);
    feed.setImmersive(true);
    log.length = 0;
    feed.painted({ top: 100, bottom: 120 });
    feed.painted({ top: 30, bottom: 40 });
    feed.xrFrame();
    feed.xrFrame();
    assert.deepEqual(log, ['upload 30-120']);
  });

  test('a picture that could not be copied stays new: the next paint or frame copies it', () => {
    let ready = false;
    const { log, feed } = fixture(() => ready);
    feed.painted();
    assert.deepEqual(log, ['upload failed'], 'nothing new to draw');
    ready = true;
    feed.setImmersive(true);
    feed.xrFrame();
    feed.xrFrame();
    assert.deepEqual(log.slice(1), ['upload'], 'copied once when it could be');
  });
});
