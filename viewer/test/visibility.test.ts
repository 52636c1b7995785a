import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { claim, encodeFrame, visible, type Outgoing } from '../src/control/codec.js';
import { VisibilityReport, type VisibilitySource } from '../src/ui/visibility.js';

/** A document whose visibility the test sets, firing "visibilitychange" as a browser does. */
class FakeDocument implements VisibilitySource {
  hidden = false;
  private listeners: Array<() => void> = [];
  addEventListener(_type: 'visibilitychange', listener: () => void): void {
    this.listeners.push(listener);
  }
  removeEventListener(_type: 'visibilitychange', listener: () => void): void {
    this.listeners = this.listeners.filter((l) => l !== listener);
  }
  set(hidden: boolean): void {
    this.hidden = hidden;
    for (const l of this.listeners) l();
  }
}

const dec = new TextDecoder();
const wire = (m: Outgoing) => dec.decode(encodeFrame(m).subarray(4));

describe('control messages', () => {
  test('"vis" and "claim" as the host reads them', () => {
    assert.equal(wire(visible(false)), '{"t":"vis","on":false}');
    assert.equal(wire(visible(true)), '{"t":"vis","on":true}');
    assert.equal(wire(claim()), '{"t":"claim"}');
  });
});

describe('VisibilityReport', () => {
  // Each step: what happens, then the "on" values sent by it.
  const cases: Array<{ name: string; steps: Array<['open' | 'hide' | 'show' | 'dispose', boolean[]]> }> = [
    { name: 'shown when the channel opens', steps: [['open', [true]]] },
    {
      name: 'once per change, not per event',
      steps: [
        ['open', [true]],
        ['hide', [false]],
        ['hide', []],
        ['show', [true]],
        ['show', []],
      ],
    },
    { name: 'hidden already when the channel opens', steps: [['hide', [false]], ['open', [false]]] },
    {
      name: 'a new channel hears the state again',
      steps: [
        ['open', [true]],
        ['hide', [false]],
        ['open', [false]],
        ['show', [true]],
      ],
    },
    { name: 'nothing after dispose', steps: [['open', [true]], ['dispose', []], ['hide', []]] },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const doc = new FakeDocument();
      const sent: Outgoing[] = [];
      const report = new VisibilityReport(doc, (m) => sent.push(m));
      for (const [step, expected] of c.steps) {
        sent.length = 0;
        if (step === 'open') report.opened();
        else if (step === 'dispose') report.dispose();
        else doc.set(step === 'hide');
        assert.deepEqual(sent, expected.map((on) => ({ t: 'vis', on })), `after ${step}`);
      }
    });
  }
});
