import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { encodeFrame, readMessage, webData, type Outgoing } from '../src/control/codec.js';
import { SOURCES_PAGE, SourcePages, readSourcesReply, sourceText, sourcesTarget } from '../src/pages/sources.js';
import { StreamSet } from '../src/session/streams.js';
import { VideoPipeline } from '../src/session/video.js';
import { ViewerStats } from '../src/stats/stats.js';
import { parseJson } from '../src/wire/json.js';

const page = (rows: unknown[]) => JSON.stringify({ '@odata.context': 'tavric/$metadata#CaptureSources', value: rows });
const display = { kind: 'display', id: 1, label: 'Built-in', width: 2560, height: 1600 };
const windows = (n: number, from = 1) =>
  Array.from({ length: n }, (_, i) => ({ kind: 'window', id: from + i, label: `w${from + i}`, width: 640, height: 480 }));

describe('the source list read over "wd"', () => {
  test('a read is a "wd" GET of one page of 32, in the host\'s order', () => {
    assert.deepEqual(webData(7, sourcesTarget(64)), {
      t: 'wd',
      id: 7,
      method: 'GET',
      target: '/CaptureSources?$select=kind,id,label,subtitle,width,height&$orderby=kind,id&$skip=64&$top=32',
    });
  });

  test('a "wd_reply" frame reads back with its id, status and body text', () => {
    const cases: { frame: string; ok: boolean }[] = [
      { frame: '{"body":"{\\"value\\":[]}","id":7,"status":200,"t":"wd_reply"}', ok: true },
      { frame: '{"body":"x","id":4294967296,"status":200,"t":"wd_reply"}', ok: false },
      { frame: '{"body":{},"id":1,"status":200,"t":"wd_reply"}', ok: false },
      { frame: '{"body":"x","id":1,"t":"wd_reply"}', ok: false },
    ];
    for (const c of cases) {
      const parsed = parseJson(c.frame);
      assert.ok(parsed.ok && typeof parsed.value === 'object' && parsed.value !== null && !Array.isArray(parsed.value));
      const read = readMessage(parsed.value as never);
      assert.equal(read.ok, c.ok, c.frame);
      if (read.ok) assert.deepEqual(read.msg, { t: 'wd_reply', id: 7, status: 200, body: '{"value":[]}' });
    }
  });

  test('replies become rows or a sentence a person reads', () => {
    const cases: { status: number; body: string; want: ReturnType<typeof readSourcesReply> }[] = [
      {
        status: 200,
        body: page([display, { kind: 'window', id: 4294967295, label: 'Mail \uFFFD', subtitle: 'Inbox', width: 0, height: 0 }]),
        want: {
          ok: true,
          skip: 0,
          more: false,
          rows: [
            { kind: 'display', id: 1, label: 'Built-in', subtitle: '', width: 2560, height: 1600 },
            { kind: 'window', id: 4294967295, label: 'Mail \uFFFD', subtitle: 'Inbox', width: 0, height: 0 },
          ],
        },
      },
      { status: 429, body: '{"error":"busy"}', want: { ok: false, text: 'The host is still listing screens. Try again in a moment.' } },
      {
        status: 403,
        body: '{"error":"catalog permission required"}',
        want: { ok: false, text: 'Only the viewer in control can list the screens.' },
      },
      {
        status: 500,
        body: '{"error":{"message":"reply too large"}}',
        want: { ok: false, text: 'The host could not list the screens (reply too large).' },
      },
      {
        status: 500,
        body: '{"error":"web data unavailable"}',
        want: { ok: false, text: 'The host could not list the screens (web data unavailable).' },
      },
      { status: 504, body: 'not json', want: { ok: false, text: 'The host could not list the screens (status 504).' } },
    ];
    for (const c of cases) assert.deepEqual(readSourcesReply(c.status, c.body, 0), c.want, c.body);

    const unreadable = { ok: false, text: 'The host sent a list of screens this page cannot read.' };
    for (const body of [
      'not json',
      '{"value":{}}',
      page([{ ...display, kind: 'camera' }]),
      page([{ ...display, id: 4294967296 }]),
      page([{ ...display, id: -1 }]),
      page([{ ...display, label: 5 }]),
      page([{ ...display, width: 'wide' }]),
      page([{ ...display, subtitle: null }]),
      page(windows(SOURCES_PAGE + 1)),
      '{"value":[],"value":[]}',
    ]) {
      assert.deepEqual(readSourcesReply(200, body, 0), unreadable, body);
    }
  });

  test('a full page says more may follow; the text names the source, its kind and size', () => {
    const full = readSourcesReply(200, page(windows(SOURCES_PAGE)), 32);
    assert.ok(full.ok);
    assert.equal(full.more, true);
    assert.equal(full.skip, 32);
    assert.equal(
      sourceText({ kind: 'window', id: 9, label: 'Terminal', subtitle: 'make', width: 800, height: 600 }),
      'Terminal — make (window 9, 800 × 600)',
    );
    assert.equal(sourceText({ kind: 'display', id: 2, label: '', subtitle: '', width: 0, height: 0 }), 'display 2 (display 2)');
  });

  test('only the awaited read\'s reply counts; the page shown moves when its reply comes', () => {
    const pages = new SourcePages();
    const first = pages.ask(0);
    const second = pages.ask(32);
    assert.notEqual(first.id, second.id);
    assert.equal(pages.reply({ id: first.id, status: 200, body: page([display]) }), null, 'a late answer to an older read');
    assert.equal(pages.waiting, true);
    const r = pages.reply({ id: second.id, status: 200, body: page(windows(3, 40)) });
    assert.ok(r && r.ok);
    assert.deepEqual(r.rows.map((x) => x.id), [40, 41, 42]);
    assert.equal(pages.skip, 32);
    assert.equal(pages.reply({ id: second.id, status: 200, body: page([]) }), null, 'answered once');

    // A refusal leaves the page shown where it was; a negative skip reads the first page.
    const third = pages.ask(64);
    assert.deepEqual(pages.reply({ id: third.id, status: 429, body: '{"error":"busy"}' })?.ok, false);
    assert.equal(pages.skip, 32);
    assert.match(pages.ask(-32).target, /\$skip=0&/);
    pages.reset();
    assert.equal(pages.waiting, false);
    assert.equal(pages.skip, 0);
  });

  test('the stream set sends the read and hands the reply to the page until it closes', () => {
    const sent: Outgoing[] = [];
    const replies: { id: number; status: number; body: string }[] = [];
    const canvas = () => ({ getContext: () => null }) as unknown as HTMLCanvasElement;
    const primary = new VideoPipeline(canvas(), new ViewerStats(), {
      requestKeyframe: () => undefined,
      picture: () => undefined,
      problem: () => undefined,
    });
    const set = new StreamSet(primary, (m) => sent.push(m), { problem: () => undefined, webData: (r) => replies.push(r) });
    set.readWebData(3, sourcesTarget(0));
    assert.deepEqual(sent, [webData(3, sourcesTarget(0))]);
    assert.ok(encodeFrame(sent[0]!).length < 200);
    set.webDataReply({ id: 3, status: 200, body: page([]) });
    assert.deepEqual(replies, [{ id: 3, status: 200, body: page([]) }]);
    set.close();
    set.readWebData(4, sourcesTarget(0));
    set.webDataReply({ id: 4, status: 200, body: page([]) });
    assert.equal(sent.length, 1);
    assert.equal(replies.length, 1);
  });
});
