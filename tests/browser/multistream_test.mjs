// Screens beside the main picture, from the viewer page itself: with
// workspaces on (TAVRIC_MULTISTREAM=1) the composed host has a second
// scripted display (id 2, 320x192) and a scripted window (id 1000, 288x160).
// A signed-in page opens display 2 from its "Screens" panel, which paints in
// a tile of its own; opening it again is refused "already open"; the tile is
// switched to the window (same stream, generation + 1, the window's size);
// display 2, free again, opens beside it; closing the tiles removes their
// streams from the host's list and (in the actor modes) retires their capture
// runs' quality ladders and lets their capture chains go. The main picture
// keeps painting throughout.
// With "webrtc" the same runs on the data-channel page: every lane carries
// the stream envelope, and each opened stream paints over a lane of its own.
// With "reference" the host runs in reference mode
// (TAVRIC_HOST_CONTROL_MODE=reference): every session decided in process,
// the streams opened through the host's own stream manager, over the
// WebTransport page; "reference-webrtc" the same on the data-channel page.
//
//   node tests/browser/multistream_test.mjs <tavric-app> [webrtc|reference|reference-webrtc]
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, lineLog, signIn, startHost } from './host.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
const mode = process.argv[3];
const overWebRtc = mode === 'webrtc' || mode === 'reference-webrtc';
const reference = mode === 'reference' || mode === 'reference-webrtc';
if (!appPath || (mode !== undefined && !overWebRtc && !reference)) {
  console.error('usage: node multistream_test.mjs <tavric-app> [webrtc|reference|reference-webrtc]');
  process.exit(2);
}

const SECOND = { kind: 'display', id: 2, width: 320, height: 192 };
const WINDOW = { kind: 'window', id: 1000, width: 288, height: 160 };
const HEAVY = { timeout: 60_000 };

const work = mkdtempSync(join(tmpdir(), 'tavric-multistream-'));
let browser;

before(async () => {
  // Plain host candidates instead of mDNS names the host cannot resolve.
  browser = await launchChromium({ args: overWebRtc ? ['--disable-features=WebRtcHideLocalIpsWithMdns'] : [] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/**
 * Data-channel instrumentation: for every lane the host opened, the streams its units name in their envelopes
 * (read from each unit's first chunk), and how many units carried none.
 */
function instrumentLanes() {
  const lanes = {};
  window.__lanes = lanes;
  const Real = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Real {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', (e) => {
        const ch = e.channel;
        if (!/^video-\d+$/.test(ch.label)) return;
        const seen = (lanes[ch.label] ??= { sids: [], bare: 0 });
        // The chunk head, and on a "tavric-dc-chunks-v2" lane the repair header behind it.
        const head = ch.protocol === 'tavric-dc-chunks-v2' ? 36 : 8;
        ch.addEventListener('message', (m) => {
          if (!(m.data instanceof ArrayBuffer) || m.data.byteLength < head + 14) return;
          const v = new DataView(m.data);
          if (v.getUint16(4) !== 0) return; // not a unit's first chunk
          if (v.getUint8(head) !== 0xfc || v.getUint8(head + 1) !== 0) {
            seen.bare++;
            return;
          }
          const sid = v.getUint32(head + 2);
          if (!seen.sids.includes(sid)) seen.sids.push(sid);
        });
      });
    }
  };
}

/** Each tile's stream, canvas size and whether its picture has anything but black in it. */
function readTiles() {
  return [...document.querySelectorAll('figure.stage-tile')].map((box) => {
    const c = box.querySelector('canvas');
    let lit = false;
    if (c.width > 0) {
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 0; i < data.length && !lit; i += 4 * 97) lit = data[i] + data[i + 1] + data[i + 2] > 90;
    }
    return { sid: Number(box.dataset.sid), width: c.width, height: c.height, lit };
  });
}

/** The host's list as the panel shows it. */
function readRows() {
  return [...document.querySelectorAll('#streams-list li')].map((li) => ({
    sid: Number(li.dataset.sid),
    gen: Number(li.dataset.gen),
    state: li.dataset.state,
    text: li.textContent,
  }));
}

const RATE_LIMITED = 'Too many changes at once. Try again in a moment.';

async function open(tab, source, into = 'new') {
  await tab.selectOption('#add-kind', source.kind);
  await tab.fill('#add-id', String(source.id));
  await tab.selectOption('#add-into', into);
  await tab.click('#streams-add button[type="submit"]');
}

const STEP = { timeout: 300_000 };

test('a second display opens, switches to a window, another opens beside it, and both close from the Screens panel', STEP, async () => {
  // Over WebRTC the host gathers no server-reflexive candidates: nothing is sent beyond this machine.
  const env = {
    TAVRIC_MULTISTREAM: '1',
    ...(overWebRtc ? { TAVRIC_ICE_STUN: '' } : {}),
    ...(reference ? { TAVRIC_HOST_CONTROL_MODE: 'reference' } : { TAVRIC_ACTOR_LOCAL_DUMP: '1' }),
  };
  const log = lineLog();
  const host = await startHost(appPath, { work, env, settings: { page_port: 0 }, onLine: (line) => log.push(line) });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.addInitScript(instrument);
    if (overWebRtc) await tab.addInitScript(instrumentLanes);
    await signIn(tab, host, HUNG, overWebRtc ? 'webrtc' : '');
    await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
    const paints = () => tab.evaluate(() => window.__marks.paints.length);
    const mainPaintsOn = async (what) => {
      const n = await paints();
      await tab.waitForFunction((at) => window.__marks.paints.length >= at + 5, n, HUNG).catch(() => {
        throw new Error(`the main picture stopped painting ${what}`);
      });
    };

    await tab.click('#btn-streams');
    await tab.waitForFunction(() => document.querySelector('#streams-list li[data-sid="0"]') !== null, null, HUNG);
    // The panel lists the host's sources from its "wd" read, in either mode.
    await tab.waitForSelector(`#sources-list button.source-open[data-kind="display"][data-id="${SECOND.id}"]`, HUNG);

    // A tile painting a picture of this size. The host takes a few stream requests a second: told to try again in
    // a moment, the test does, as a person would, and asks again for `source` (opened `into`).
    const tilePaints = async (source, into = 'new') => {
      for (let asked = 1; ; asked++) {
        const answer = await tab.waitForFunction(
          ([w, h, limited]) => {
            const lit = [...document.querySelectorAll('figure.stage-tile canvas')].some((c) => c.width === w && c.height === h);
            if (lit) return 'painted';
            const note = document.getElementById('streams-message');
            return note.dataset.kind === 'error' && note.textContent === limited ? 'limited' : false;
          },
          [source.width, source.height, RATE_LIMITED],
          HEAVY,
        );
        if ((await answer.jsonValue()) === 'painted') return;
        assert.ok(asked < 10, `the host kept refusing ${JSON.stringify(source)}: rate limited ${asked} times`);
        await new Promise((r) => setTimeout(r, 1000));
        await open(tab, source, into);
      }
    };
    await open(tab, SECOND);
    await tilePaints(SECOND);
    const [tile] = await tab.evaluate(readTiles);
    assert.ok(tile.sid > 0, `the tile shows a stream of its own (${tile.sid})`);
    assert.ok(tile.lit, 'the second display paints in its tile');
    const row = (await tab.evaluate(readRows)).find((r) => r.sid === tile.sid);
    assert.ok(row, 'the host lists the stream');
    assert.match(row.text, /display 2/);
    await mainPaintsOn('after the second display opened');
    if (overWebRtc) {
      // Every unit behind its envelope, each lane carrying one stream: the second display has a lane of its own.
      const lanes = await tab.evaluate(() => window.__lanes);
      const of = (sid) => Object.keys(lanes).filter((l) => lanes[l].sids.includes(sid));
      assert.ok(Object.values(lanes).every((l) => l.bare === 0 && l.sids.length <= 1), JSON.stringify(lanes));
      assert.equal(of(tile.sid).length, 1, `one lane carries stream ${tile.sid}: ${JSON.stringify(lanes)}`);
      assert.ok(of(0).length >= 1 && !of(0).includes(of(tile.sid)[0]), JSON.stringify(lanes));
    }

    // The same display again: the host already shows it.
    for (let asked = 1; ; asked++) {
      await open(tab, SECOND);
      await tab.waitForFunction(() => document.getElementById('streams-message').dataset.kind === 'error', null, HUNG);
      if ((await tab.textContent('#streams-message')) !== RATE_LIMITED) break;
      assert.ok(asked < 10, `the host kept refusing the same display: rate limited ${asked} times`);
      await new Promise((r) => setTimeout(r, 1000));
    }
    assert.equal(await tab.textContent('#streams-message'), 'That screen is already open.');
    assert.equal((await tab.evaluate(readTiles)).length, 1, 'still one tile');

    // Switched to the window: the same stream at its next generation, painting the window.
    await open(tab, WINDOW, String(tile.sid));
    await tilePaints(WINDOW, String(tile.sid));
    await tab.waitForFunction(
      ([sid, gen]) => document.querySelector(`#streams-list li[data-sid="${sid}"][data-gen="${gen}"][data-state="active"]`) !== null,
      [tile.sid, row.gen + 1],
      HEAVY,
    );
    const swapped = await tab.evaluate(readTiles);
    assert.deepEqual(swapped.map((t) => t.sid), [tile.sid], 'the tile keeps its stream');
    assert.match((await tab.evaluate(readRows)).find((r) => r.sid === tile.sid).text, /window 1000/);
    await mainPaintsOn('after the swap');

    // Display 2 is free again: it opens beside, in a tile of its own.
    await open(tab, SECOND);
    await tilePaints(SECOND);
    const tiles = await tab.evaluate(readTiles);
    assert.equal(tiles.length, 2);
    const win = tiles.find((t) => t.sid !== tile.sid);
    assert.ok(win.lit, 'the display paints in its new tile');
    assert.match((await tab.evaluate(readRows)).find((r) => r.sid === win.sid).text, /display 2/);
    await mainPaintsOn('after a second screen opened');

    // Closed from their tiles: gone from the page and from the host's list.
    await tab.click(`figure.stage-tile[data-sid="${tile.sid}"] button`);
    await tab.click(`figure.stage-tile[data-sid="${win.sid}"] button`);
    await tab.waitForFunction(() => document.querySelector('figure.stage-tile') === null, null, HUNG);
    await tab.waitForFunction(
      () => [...document.querySelectorAll('#streams-list li')].every((li) => li.dataset.sid === '0'),
      null,
      HUNG,
    );
    await mainPaintsOn('after the tile closed');
    if (!reference) {
      // Each closed stream's capture run took its quality ladder with it.
      for (const sid of [tile.sid, win.sid]) await log.waitFor(new RegExp(`chain ladder retired.*\\bsid=${sid}\\b`));
      // And the actor let their chains go: its state dump (asked with
      // SIGUSR1) soon lists the primary's chain alone, so the slots and
      // mailboxes of closed streams are not held for the host's lifetime.
      const chainsInDump = async () => {
        const from = log.lines.length;
        host.child.kill('SIGUSR1');
        const at = await log.waitFor(/Actor local state dump/, from);
        const chains = log.lines[at].match(/chains\\":\[([^\]]*)\]/)?.[1] ?? '';
        return (chains.match(/lease/g) ?? []).length;
      };
      let chains = await chainsInDump();
      for (const until = Date.now() + HUNG.timeout; chains !== 1 && Date.now() < until; ) chains = await chainsInDump();
      assert.equal(chains, 1, 'the closed streams\' chains were retired');
    }
    assert.deepEqual(errors, []);
  } catch (e) {
    const tab = context.pages()[0];
    const page = tab ? await tab.evaluate(() => ({ rows: document.getElementById('streams-list')?.textContent, note: document.getElementById('streams-message')?.textContent, tiles: document.querySelectorAll('figure.stage-tile').length, button: !document.getElementById('btn-streams')?.hidden })).catch(() => null) : null;
    console.log('page:', JSON.stringify(page));
    const lines = host.out.split('\n');
    const from = Math.max(0, lines.findIndex((l) => l.includes('source switch requested')) - 5);
    console.log(lines.slice(from).filter((l) => !/zc_chroma_run|zc_base_run|VT encoder output|lane stats|link_tick|frame-stream unit sent|KEY transport acked/.test(l)).slice(0, 80).join('\n'));
    throw e;
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
});
