import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MAX_STREAMS, readMessage, type Outgoing, type WorkspaceRow } from '../src/control/codec.js';
import { StreamSet } from '../src/session/streams.js';
import { VideoPipeline } from '../src/session/video.js';
import { ViewerStats } from '../src/stats/stats.js';

// A canvas without a 2D context: the pipelines are made and closed, never painted here.
const canvas = () => ({ getContext: () => null }) as unknown as HTMLCanvasElement;

function world() {
  const sent: Outgoing[] = [];
  const feedback: Outgoing[] = [];
  const log: string[] = [];
  const primary = new VideoPipeline(canvas(), new ViewerStats(), {
    requestKeyframe: () => undefined,
    picture: () => undefined,
    problem: () => undefined,
  });
  const set = new StreamSet(
    primary,
    (m) => sent.push(m),
    {
      canvas: (sid) => (log.push(`canvas ${sid}`), canvas()),
      closed: (sid) => log.push(`closed ${sid}`),
      refused: (what, reason) => log.push(`refused ${what} ${reason}`),
      problem: (t) => log.push(`problem ${t}`),
    },
    (m) => feedback.push(m),
  );
  return { set, sent, feedback, log, primary };
}

const row = (sid: number, over: Partial<WorkspaceRow> = {}): WorkspaceRow => ({
  sid,
  gen: 1,
  state: 'active',
  kind: 'display',
  id: sid + 1,
  label: `Display ${sid + 1}`,
  ...over,
});

describe('streams opened beside the primary', () => {
  test('an add answered with its sid is subscribed, shown, then closed by a remove', () => {
    const { set, sent, log } = world();
    assert.equal(set.video(3), null, 'no lane is shown before the page opened its stream');
    assert.equal(set.add({ kind: 'display', id: 2 }), true);
    assert.deepEqual(sent.shift(), { t: 'stream_add', op: 'workspace-2', kind: 'display', id: 2 });
    assert.equal(set.answer({ op: 'workspace-2', ok: true, sids: [3], reason: '' }), true);
    assert.deepEqual(sent.shift(), { t: 'stream_sub', op: 'workspace-3', sids: [0, 3] });
    assert.deepEqual(set.subscribed, [0, 3]);
    const video = set.video(3);
    assert.ok(video);
    assert.equal(set.video(3), video, 'one pipeline a stream');
    assert.equal(set.video(0), set.primary);
    set.swap(3, { kind: 'window', id: 1000 });
    assert.deepEqual(sent.shift(), { t: 'stream_swap', op: 'workspace-4', sid: 3, kind: 'window', id: 1000 });
    set.remove(3);
    // The page stops asking for its lanes before the host closes the stream.
    assert.deepEqual(sent.splice(0), [
      { t: 'stream_sub', op: 'workspace-5', sids: [0] },
      { t: 'stream_remove', op: 'workspace-6', sid: 3 },
    ]);
    assert.deepEqual(log, ['canvas 3', 'closed 3']);
    assert.equal(set.video(3), null);
  });

  test('refusals reach the page; answers to nothing of ours and repeated answers change nothing', () => {
    const { set, sent, log } = world();
    set.add({ kind: 'window', id: 77 });
    sent.length = 0;
    assert.equal(set.answer({ op: 'workspace-2', ok: false, sids: [], reason: 'capture_failed' }), true);
    assert.equal(set.answer({ op: 'workspace-2', ok: true, sids: [5], reason: '' }), false, 'answered once');
    assert.equal(set.answer({ op: 'resume-1', ok: true, sids: [0], reason: '' }), false);
    assert.deepEqual(log, ['refused add capture_failed']);
    assert.deepEqual(set.subscribed, [0]);
    assert.deepEqual(sent, []);
    set.remove(0);
    assert.deepEqual(sent, [], 'the primary is not the page\'s to close');
  });

  test('at most MAX_STREAMS are shown: the page asks for no more', () => {
    const { set, sent } = world();
    for (let i = 1; i < MAX_STREAMS; i++) {
      assert.equal(set.add({ kind: 'display', id: i }), true);
      set.answer({ op: String(sent.at(-1)?.op), ok: true, sids: [i * 10], reason: '' });
    }
    assert.equal(set.subscribed.length, MAX_STREAMS);
    const before = sent.length;
    assert.equal(set.add({ kind: 'display', id: 99 }), false);
    assert.equal(sent.length, before);
  });

  test('a stream the host no longer lists is closed here, without asking the host again', () => {
    const { set, sent, log } = world();
    set.add({ kind: 'display', id: 2 });
    set.answer({ op: 'workspace-2', ok: true, sids: [3], reason: '' });
    set.video(3);
    sent.length = 0;
    set.workspace([row(0), row(3)]);
    assert.deepEqual(set.subscribed, [0, 3]);
    set.workspace([row(0)]);
    assert.deepEqual(set.subscribed, [0]);
    assert.deepEqual(log, ['canvas 3', 'closed 3']);
    assert.deepEqual(sent, []);
  });

  test('a refused subscription closes the streams it would have shown', () => {
    const { set, sent, log } = world();
    set.add({ kind: 'display', id: 2 });
    set.answer({ op: 'workspace-2', ok: true, sids: [3], reason: '' });
    sent.length = 0;
    set.answer({ op: 'workspace-3', ok: false, sids: [], reason: 'no_multistream_wire' });
    assert.deepEqual(log, ['refused subscribe no_multistream_wire']);
    assert.deepEqual(set.subscribed, [0]);
    assert.deepEqual(sent, [
      { t: 'stream_sub', op: 'workspace-4', sids: [0] },
      { t: 'stream_remove', op: 'workspace-5', sid: 3 },
    ]);
  });

  test('a subscription refused for the rate goes again shortly, closing nothing', async () => {
    const { set, sent, log } = world();
    set.add({ kind: 'display', id: 2 });
    set.answer({ op: 'workspace-2', ok: true, sids: [3], reason: '' });
    sent.length = 0;
    set.answer({ op: 'workspace-3', ok: false, sids: [], reason: 'rate_limited' });
    assert.deepEqual(sent, []);
    await new Promise((r) => setTimeout(r, 900));
    assert.deepEqual(sent, [{ t: 'stream_sub', op: 'workspace-4', sids: [0, 3] }]);
    assert.deepEqual(log, []);
    set.close();
  });

  test("a control channel's subscription is booked: its refusal is handled as a later one's", () => {
    // The session's first subscription, a resumed channel's, and one the page sends later on its own.
    const ways: { name: string; ask: (set: StreamSet) => void; op: string; sids: number[] }[] = [
      { name: 'first', ask: (set) => set.subscribeOnOpen(false), op: 'workspace-1', sids: [0] },
      { name: 'resumed', ask: (set) => set.subscribeOnOpen(true, 1234), op: 'resume-1234', sids: [0] },
      {
        name: 'later',
        ask: (set) => {
          set.add({ kind: 'display', id: 2 });
          set.answer({ op: 'workspace-2', ok: true, sids: [3], reason: '' });
        },
        op: 'workspace-3',
        sids: [0, 3],
      },
    ];
    for (const reason of ['no_multistream_wire', 'unsupported', 'over_cap', 'reconcile_failed']) {
      for (const way of ways) {
        const { set, sent, log } = world();
        way.ask(set);
        assert.deepEqual(sent.at(-1), { t: 'stream_sub', op: way.op, sids: way.sids }, way.name);
        assert.equal(set.answer({ op: way.op, ok: false, sids: [], reason }), true, `${way.name} ${reason}`);
        assert.deepEqual(log, [`refused subscribe ${reason}`], `${way.name} ${reason}`);
      }
    }
  });

  test("a resumed channel's refused subscription closes the streams it would have shown", () => {
    const { set, sent, log } = world();
    set.add({ kind: 'display', id: 2 });
    set.answer({ op: 'workspace-2', ok: true, sids: [3], reason: '' });
    sent.length = 0;
    set.subscribeOnOpen(true, 77);
    assert.deepEqual(sent.splice(0), [{ t: 'stream_sub', op: 'resume-77', sids: [0, 3] }]);
    set.answer({ op: 'resume-77', ok: false, sids: [], reason: 'no_multistream_wire' });
    assert.deepEqual(log, ['refused subscribe no_multistream_wire']);
    assert.deepEqual(sent, [
      { t: 'stream_sub', op: 'workspace-4', sids: [0] },
      { t: 'stream_remove', op: 'workspace-5', sid: 3 },
    ]);
  });

  test("the session's first subscription refused for the rate goes again, as a later one does", (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const { set, sent, log } = world();
    set.subscribeOnOpen(false);
    sent.length = 0;
    assert.equal(set.answer({ op: 'workspace-1', ok: false, sids: [], reason: 'rate_limited' }), true);
    assert.deepEqual(sent, []);
    t.mock.timers.tick(700);
    assert.deepEqual(sent, [{ t: 'stream_sub', op: 'workspace-2', sids: [0] }]);
    assert.deepEqual(log, []);
    set.close();
  });

  test('link reports: the primary alone without the multistream wire, every stream with its epoch with it', () => {
    const { set, primary } = world();
    set.add({ kind: 'display', id: 2 });
    set.answer({ op: 'workspace-2', ok: true, sids: [3], reason: '' });
    const second = set.video(3)!;
    primary.lastReceived = { fid: 10, tsUs: 1000 };
    second.lastReceived = { fid: 4, tsUs: 2000 };
    assert.deepEqual(set.linkReports(900), [{ t: 'link_fb', pts: 900, rfid: 10, rcts: 1000, dgen: 0 }]);
    set.multistream = true;
    // Neither lane's INIT has come: no epoch, so nothing the host would take.
    assert.deepEqual(set.linkReports(900), []);
    (primary as unknown as { inited: boolean; epoch: number }).inited = true;
    (primary as unknown as { epoch: number }).epoch = 7;
    (second as unknown as { inited: boolean; epoch: number }).inited = true;
    (second as unknown as { epoch: number }).epoch = 2;
    assert.deepEqual(set.linkReports(900), [
      { t: 'link_fb', epoch: 7, pts: 900, rfid: 10, rcts: 1000, dgen: 0 },
      { t: 'link_fb', sid: 3, epoch: 2, pts: 0, rfid: 4, rcts: 2000, dgen: 0 },
    ]);
  });
});

describe("the host's workspace and stream answers", () => {
  test('rows and answers read as the host writes them; bad ones are errors', () => {
    assert.deepEqual(
      readMessage({
        t: 'workspace',
        streams: [
          { sid: 0, gen: 1, state: 'active', kind: 'display', id: 1, label: 'Main display' },
          { sid: 2, gen: 3, state: 'paused', reason: 'minimized', kind: 'window', id: 1000, label: 'Notes' },
        ],
      }),
      {
        ok: true,
        msg: {
          t: 'workspace',
          streams: [
            { sid: 0, gen: 1, state: 'active', kind: 'display', id: 1, label: 'Main display' },
            { sid: 2, gen: 3, state: 'paused', reason: 'minimized', kind: 'window', id: 1000, label: 'Notes' },
          ],
        },
      },
    );
    assert.deepEqual(readMessage({ t: 'workspace', streams: [] }), { ok: true, msg: { t: 'workspace', streams: [] } });
    assert.deepEqual(readMessage({ t: 'stream_ack', op: 'workspace-2', ok: false, sids: [4], reason: 'already_open' }), {
      ok: true,
      msg: { t: 'stream_ack', op: 'workspace-2', ok: false, sids: [4], reason: 'already_open' },
    });
    for (const bad of [
      { t: 'workspace' },
      { t: 'workspace', streams: [{ sid: -1, gen: 1, state: 'active', kind: 'display', id: 1, label: '' }] },
      { t: 'workspace', streams: [{ sid: 1, gen: 1, state: 'gone', kind: 'display', id: 1, label: '' }] },
      { t: 'workspace', streams: [{ sid: 1, gen: 1, state: 'active', kind: 'screen', id: 1, label: '' }] },
      { t: 'stream_ack', op: 'a', ok: true, sids: [1.5], reason: '' },
      { t: 'stream_ack', op: 'a', sids: [], reason: '' },
    ]) {
      assert.equal(readMessage(bad as never).ok, false, JSON.stringify(bad));
    }
  });
});
