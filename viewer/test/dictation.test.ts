import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import type { Outgoing } from '../src/control/codec.js';
import {
  DICTATION_MAX_CHUNKS,
  DictationRun,
  dictationFrame,
  pcmChunk,
} from '../src/media/dictation.js';

function rig() {
  const sent: Outgoing[] = [];
  const typed: string[] = [];
  const ends: Array<string | null> = [];
  const run = new DictationRun(7, (m) => sent.push(m), (t) => typed.push(t), (r) => ends.push(r));
  const actions = () => sent.map((m) => String(m.action));
  return { run, sent, typed, ends, actions };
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
});
