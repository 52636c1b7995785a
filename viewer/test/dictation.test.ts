import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import type { Outgoing } from '../src/control/codec.js';
import {
  DICTATION_INTERRUPTED,
  DICTATION_MAX_CHUNKS,
  DICTATION_MAX_SHOWN,
  DictationRun,
  dictationFrame,
  pcmChunk,
} from '../src/media/dictation.js';

function rig() {
  const sent: Outgoing[] = [];
  const typed: string[] = [];
  const ends: Array<string | null> = [];
  const heard: Array<[string, boolean]> = [];
  const run = new DictationRun(
    7,
    (m) => sent.push(m),
    (t) => typed.push(t),
    (r) => ends.push(r),
    (text, final) => heard.push([text, final]),
  );
  const actions = () => sent.map((m) => String(m.action));
  return { run, sent, typed, ends, heard, actions };
}

describe('dictation', () => {
  test('a chunk is base64 of little-endian 16-bit samples', () => {
    assert.equal(pcmChunk(new Int16Array([1, -2])), Buffer.from([1, 0, 0xfe, 0xff]).toString('base64'));
    assert.equal(pcmChunk(new Int16Array(1600)).length, 4268, 'a full chunk is the most the host takes');
  });

  test('audio waits for ready, finish follows it, the final text is typed once', () => {
    const { run, typed, ends, actions } = rig();
    run.start();
    run.audio(new Int16Array([1, 2]));
    run.finish();
    assert.deepEqual(actions(), ['start'], 'nothing before the host listens');
    run.frame({ id: 8, state: 'ready' });
    assert.deepEqual(actions(), ['start'], 'another attempt is not this one');
    run.frame({ id: 7, state: 'ready' });
    assert.deepEqual(actions(), ['start', 'audio', 'finish']);
    run.frame({ id: 7, state: 'result', text: 'one two', final: false });
    run.frame({ id: 7, state: 'result', text: 'one two three', final: true });
    run.frame({ id: 7, state: 'done' });
    assert.deepEqual(typed, ['one two three']);
    assert.deepEqual(ends, [null]);
    assert.equal(run.active, false);
  });

  test('the host refusing ends the run with its reason; 300 chunks finish it', () => {
    const a = rig();
    a.run.start();
    a.run.frame({ id: 7, state: 'error', reason: 'Dictation unavailable or interrupted' });
    assert.deepEqual(a.ends, ['Dictation unavailable or interrupted']);

    const b = rig();
    b.run.start();
    b.run.frame({ id: 7, state: 'ready' });
    for (let i = 0; i < DICTATION_MAX_CHUNKS + 5; i++) b.run.audio(new Int16Array(1600));
    const acts = b.actions();
    assert.equal(acts.filter((x) => x === 'audio').length, DICTATION_MAX_CHUNKS);
    assert.equal(acts.at(-1), 'finish');
  });

  test('a frame needs an id and a state', () => {
    assert.deepEqual(dictationFrame({ t: 'dictation', id: 3, state: 'result', text: 'hi', final: true }), {
      id: 3,
      state: 'result',
      text: 'hi',
      final: true,
    });
    assert.equal(dictationFrame({ id: -1, state: 'ready' }), null);
    assert.equal(dictationFrame({ id: 1 }), null);
  });

  test('interim results are shown as heard and only the final one is typed', () => {
    const { run, typed, heard } = rig();
    run.start();
    run.frame({ id: 7, state: 'ready' });
    run.frame({ id: 7, state: 'result', text: 'one', final: false });
    run.frame({ id: 7, state: 'result', text: 'one two', final: false });
    run.frame({ id: 8, state: 'result', text: 'another attempt', final: false });
    run.frame({ id: 7, state: 'result', text: 'one two three', final: true });
    assert.deepEqual(heard, [
      ['one', false],
      ['one two', false],
      ['one two three', true],
    ]);
    assert.deepEqual(typed, ['one two three'], 'interim text is never typed on the Mac');
  });

  test('what the host sends is shown as plain, bounded text', () => {
    const cases: Array<{ name: string; text: string; shown: string }> = [
      { name: 'control characters', text: 'one\ntwo\u0007three', shown: 'one two three' },
      { name: 'markup stays text', text: '<img src=x onerror=alert(1)>', shown: '<img src=x onerror=alert(1)>' },
      { name: 'long', text: 'x'.repeat(100_000), shown: `${'x'.repeat(DICTATION_MAX_SHOWN - 1)}…` },
    ];
    for (const c of cases) {
      const { run, heard } = rig();
      run.start();
      run.frame({ id: 7, state: 'result', text: c.text, final: false });
      assert.equal(heard[0]?.[0], c.shown, c.name);
    }
  });

  test('a helper that stopped, is missing or gave no words ends in words', () => {
    const cases: Array<{ name: string; frame: Record<string, unknown>; said: string }> = [
      { name: 'the host says the helper stopped', frame: { id: 7, state: 'error', reason: DICTATION_INTERRUPTED }, said: DICTATION_INTERRUPTED },
      { name: 'no reason', frame: { id: 7, state: 'error' }, said: DICTATION_INTERRUPTED },
      { name: 'an empty reason', frame: { id: 7, state: 'error', reason: ' \n' }, said: DICTATION_INTERRUPTED },
      { name: 'a reason that is not text', frame: { id: 7, state: 'error', reason: 42 }, said: DICTATION_INTERRUPTED },
      {
        name: 'the host needs control first',
        frame: { id: 7, state: 'error', reason: 'Dictation needs an active input target and microphone permission' },
        said: 'Dictation needs an active input target and microphone permission',
      },
    ];
    for (const c of cases) {
      const { run, ends } = rig();
      run.start();
      const f = dictationFrame(c.frame);
      assert.ok(f, c.name);
      run.frame(f);
      assert.deepEqual(ends, [c.said], c.name);
      assert.equal(run.active, false, c.name);
    }
  });

  test('an attempt cut off by the page says why, once; one the person stops says nothing', () => {
    const cut = rig();
    cut.run.start();
    cut.run.cancel(DICTATION_INTERRUPTED);
    cut.run.cancel(DICTATION_INTERRUPTED);
    cut.run.frame({ id: 7, state: 'error', reason: 'late' });
    assert.deepEqual(cut.ends, [DICTATION_INTERRUPTED]);
    assert.deepEqual(cut.actions(), ['start', 'cancel']);

    const stopped = rig();
    stopped.run.start();
    stopped.run.cancel();
    assert.deepEqual(stopped.ends, [null]);
  });

  test('garbage frames change nothing', () => {
    const { run, ends, heard, typed } = rig();
    run.start();
    for (const raw of [{}, { id: '7', state: 'ready' }, { id: 7.5, state: 'done' }, { id: 7, state: 7 }, { id: 7, state: 'result', text: 5, final: true }, { id: 7, state: 'bogus' }]) {
      const f = dictationFrame(raw);
      if (f) run.frame(f);
    }
    assert.deepEqual([ends, heard, typed], [[], [], []]);
    assert.equal(run.active, true);
  });
});
