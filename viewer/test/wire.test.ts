// The wire a connection asks for, and when switching Sharp text mid-session
// needs a connection of its own: chroma comes only on the single-stream wire,
// the Screens panel only on the multistream one, and the host gives the
// multistream wire only where it has it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { Backoff, STEADY_MS } from '../src/session/shared.js';
import { rewireNotice, WireChoice } from '../src/session/wire.js';

type Step = ['ask', boolean] | ['saw', boolean] | ['ended'];

function after(steps: Step[]): WireChoice {
  const w = new WireChoice();
  for (const s of steps) {
    if (s[0] === 'ask') w.ask(s[1]);
    else if (s[0] === 'saw') w.saw(s[1]);
    else w.ended();
  }
  return w;
}

describe('Sharp text switched on an open connection', () => {
  // [name, what happened so far, Sharp text now wanted, a new connection needed]
  const cases: [string, Step[], boolean, boolean][] = [
    ['opened off on a multistream host, turned on', [['ask', false], ['saw', true]], true, true],
    ['opened off, turned on before the picture lane began', [['ask', false]], true, true],
    ['opened off on a host without multistream, turned on', [['ask', false], ['saw', false]], true, false],
    ['a host known without multistream, turned on before the lane', [['ask', false], ['saw', false], ['ended'], ['ask', false]], true, false],
    ['opened on, turned off on a host not yet known', [['ask', true], ['saw', false]], false, true],
    ['opened on, turned off on a multistream host', [['ask', false], ['saw', true], ['ended'], ['ask', true], ['saw', false]], false, true],
    ['opened on, turned off on a host known without multistream', [['ask', false], ['saw', false], ['ended'], ['ask', true], ['saw', false]], false, false],
    ['opened off, turned on and off again on the same wire', [['ask', false], ['saw', true]], false, false],
    ['opened on, the switch on again', [['ask', true], ['saw', false]], true, false],
    ['no connection open', [['ask', false], ['saw', true], ['ended']], true, false],
    ['nothing asked yet', [], true, false],
  ];
  for (const [name, steps, wanted, needed] of cases) {
    test(name, () => assert.equal(after(steps).mismatch(wanted), needed));
  }

  test('each connection asks for the wire the switch wants as it greets', () => {
    const w = new WireChoice();
    assert.equal(w.ask(false), true);
    assert.equal(w.ask(true), false);
  });

  test('only the first base lane of a connection says its wire', () => {
    const w = after([['ask', false], ['saw', true], ['saw', false]]);
    assert.equal(w.multistream, true);
    assert.equal(w.mismatch(true), true);
  });

  test('a connection that asked for the single-stream wire says nothing of the host', () => {
    // Asked single, given single: the host may still have multistream, so turning off reconnects.
    const w = after([['ask', true], ['saw', false], ['ended'], ['ask', true], ['saw', false]]);
    assert.equal(w.mismatch(false), true);
  });
});

describe('the words for a move', () => {
  test('turned on says why, and that extra screens close when there are any', () => {
    assert.match(rewireNotice(true, 0), /^Sharp text is on: reconnecting/);
    assert.doesNotMatch(rewireNotice(true, 0), /close/);
    assert.match(rewireNotice(true, 2), /Screens opened beside this one close while Sharp text is on/);
  });
  test('turned off says the other screens can be opened', () => {
    assert.match(rewireNotice(false, 0), /^Sharp text is off: reconnecting so other screens can be opened/);
  });
});

describe('a connection ended for another wire costs none of the waits', () => {
  test('the attempt after it has the number the ended one had', () => {
    const b = new Backoff();
    assert.equal(b.begin(), 1);
    b.live(0);
    b.rewired(1000);
    assert.equal(b.begin(), 1);
    assert.equal(b.attempt, 1);
  });
  test('failed tries before it are kept', () => {
    const b = new Backoff();
    b.begin();
    b.ended(0);
    b.begin();
    b.ended(0);
    assert.equal(b.begin(), 3);
    b.live(0);
    b.rewired(100);
    assert.equal(b.begin(), 3);
  });
  test('after a steady connection the next is the first again', () => {
    const b = new Backoff();
    b.begin();
    b.ended(0);
    b.begin();
    b.live(0);
    b.rewired(STEADY_MS);
    assert.equal(b.begin(), 1);
  });
});
