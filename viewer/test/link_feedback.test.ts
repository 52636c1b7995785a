import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { buildLinkFeedback, type LinkFeedbackInput, type StreamState } from '../shared/link_reports.js';
import { readRepoFile } from './support.js';

const state = (over: Partial<StreamState> = {}): StreamState => ({ isPrimary: false, recvFid: 0, recvTs: 0, ...over });

describe('link feedback reports', () => {
  const cases: Array<{ name: string; input: LinkFeedbackInput; want: Array<Record<string, number | string>> }> = [
    {
      name: 'single stream: stream 0 without sid or epoch, other streams left out',
      input: {
        states: new Map([
          [4, state({ recvFid: 9 })],
          [0, state({ isPrimary: true, recvFid: 12, recvTs: 1000, decodedFid: 11, dgen: 2 })],
        ]),
        epochOf: () => 3,
        negotiated: false,
        paintTs: 900,
      },
      want: [{ t: 'link_fb', pts: 900, rfid: 12, rcts: 1000, dfid: 11, dgen: 2 }],
    },
    {
      name: 'multistream: every stream with its epoch, in stream order, paint time on the primary only',
      input: {
        states: new Map([
          [7, state({ isPrimary: true, recvFid: 5001, recvTs: 1, decodedFid: 5000 })],
          [0, state({ recvFid: 10, recvTs: 2, decodedFid: 10 })],
        ]),
        epochOf: (sid) => (sid === 7 ? 2 : 1),
        negotiated: true,
        paintTs: 77,
      },
      want: [
        { t: 'link_fb', epoch: 1, pts: 0, rfid: 10, rcts: 2, dfid: 10 },
        { t: 'link_fb', sid: 7, epoch: 2, pts: 77, rfid: 5001, rcts: 1, dfid: 5000 },
      ],
    },
    {
      name: 'multistream: a stream without a lane epoch has nothing to report',
      input: {
        states: new Map([
          [0, state({ isPrimary: true, recvFid: 3 })],
          [2, state({ recvFid: 4 })],
        ]),
        epochOf: (sid) => (sid === 2 ? 5 : null),
        negotiated: true,
        paintTs: 1,
      },
      want: [{ t: 'link_fb', sid: 2, epoch: 5, pts: 0, rfid: 4, rcts: 0 }],
    },
    {
      name: 'zero is a value (epoch 0, decoded frame 0, generation 0, count 0); null and absent are not',
      input: {
        states: new Map([
          [0, state({ isPrimary: true, decodedFid: 0, dgen: 0, dcount: 0 })],
          [1, state({ decodedFid: null, dgen: null, dcount: null })],
        ]),
        epochOf: () => 0,
        negotiated: true,
        paintTs: 0,
      },
      want: [
        { t: 'link_fb', epoch: 0, pts: 0, rfid: 0, rcts: 0, dfid: 0, dcount: 0, dgen: 0 },
        { t: 'link_fb', sid: 1, epoch: 0, pts: 0, rfid: 0, rcts: 0 },
      ],
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const got = buildLinkFeedback(c.input);
      assert.deepEqual(got, c.want);
      // The host's self-test numbers a report by inserting right after its "t" member.
      for (const m of got) assert.ok(JSON.stringify(m).startsWith('{"t":"link_fb",'), JSON.stringify(m));
    });
  }

  test('the page never numbers its reports', () => {
    const [m] = buildLinkFeedback({ states: new Map([[0, state()]]), epochOf: () => null, negotiated: false, paintTs: 0 });
    assert.ok(m !== undefined && !('seq' in m));
  });
});

// The built script, run the way the host's self-test runs it: the text between
// the marker lines as the body of a function of `window`, then
// `window.TavricFeedback.buildLinkFeedback` with a map of one stream.
describe('the built link-feedback script', () => {
  const text = readRepoFile('viewer/shared/link_feedback.js');

  function load(): { buildLinkFeedback: (o: LinkFeedbackInput) => unknown[] } {
    const begin = text.indexOf('// TAVRIC_FEEDBACK_MODULE_BEGIN');
    const end = text.indexOf('// TAVRIC_FEEDBACK_MODULE_END');
    assert.ok(begin >= 0 && end > begin, 'both marker lines, the end after the begin');
    const body = text.slice(text.indexOf('\n', begin) + 1, end);
    const window: { TavricFeedback?: { buildLinkFeedback: (o: LinkFeedbackInput) => unknown[] } } = {};
    new Function('window', body)(window);
    assert.ok(window.TavricFeedback, 'the body puts TavricFeedback on the window it is given');
    return window.TavricFeedback;
  }

  const probe = (sid: number, fid: number, isPrimary: boolean): LinkFeedbackInput => ({
    states: new Map([[sid, { isPrimary, recvFid: fid, decodedFid: fid, recvTs: 1 }]]),
    epochOf: (s) => (s === sid ? 1 : null),
    negotiated: true,
    paintTs: isPrimary ? 1 : 0,
  });

  test("answers the self-test's two viewers as the page's own code does", () => {
    const built = load();
    const inputs = [probe(0, 10, true), probe(3, 5000, false), probe(3, 5159, false)];
    for (const input of inputs) assert.deepEqual(built.buildLinkFeedback(input), buildLinkFeedback(input));
    assert.deepEqual(
      built.buildLinkFeedback(probe(0, 10, true)).map((m) => JSON.stringify(m)),
      ['{"t":"link_fb","epoch":1,"pts":1,"rfid":10,"rcts":1,"dfid":10}'],
    );
    assert.deepEqual(
      built.buildLinkFeedback(probe(3, 5000, false)).map((m) => JSON.stringify(m)),
      ['{"t":"link_fb","sid":3,"epoch":1,"pts":0,"rfid":5000,"rcts":1,"dfid":5000}'],
    );
  });

  test('is a plain script: no module syntax, nothing required from outside', () => {
    const body = text.slice(text.indexOf('// TAVRIC_FEEDBACK_MODULE_BEGIN'), text.indexOf('// TAVRIC_FEEDBACK_MODULE_END'));
    assert.doesNotMatch(body, /^\s*(import|export)\b/m);
    assert.doesNotMatch(body, /\brequire\(/);
  });
});
