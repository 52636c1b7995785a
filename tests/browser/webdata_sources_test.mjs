// The capture sources as web data, from headless Chromium on the "webrtc"
// page of the composed host (scripted display, workspaces on: displays 1 and
// 2 and window 1000). The page's control channel carries a "wd" read of the
// first page; the "wd_reply" is at most 32,768 bytes with its members body,
// id, status, t in that order, and python3's json reads its body: the
// displays, then the windows, each by id, `can_resize` true exactly for the
// windows. "$all" answers the same rows as one collection of every set. A
// skip token resumes the read it was made for and is refused on another. A
// second "wd" sent with the first is answered 429. A "/$query" target is
// refused 405 by the engine's intake, and a division by zero in a filter is
// answered 400 "EvaluationFailed". Catalog
// permission, not the controller role, lets a session read: a second viewer
// of the owner's, watching, reads the same rows (a session without the
// permission, answered 403, comes only through a bridged view-only grant).
// The Screens panel lists the sources by name and opens the listed window
// with a click, in a tile painting the window's size.
// The same read on a real X desktop (Xvfb, openbox and three titled
// terminals; skipped without them) lists the display, then the three windows
// by id with their titles, and the panel opens one of them.
//
//   node tests/browser/webdata_sources_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';
import { startXvfb } from './x_scene.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node webdata_sources_test.mjs <tavric-app>');
  process.exit(2);
}

const WINDOW = { kind: 'window', id: 1000, width: 288, height: 160 };
const FIRST_PAGE = '/CaptureSources?$select=kind,id,label,source_kind,can_resize&$orderby=kind,id&$skip=0&$top=32';
const RATE_LIMITED = 'Too many changes at once. Try again in a moment.';
const HEAVY = { timeout: 60_000 };

const X_TOOLS = ['Xvfb', 'openbox', 'xterm', 'xprop'];
const missingX = X_TOOLS.filter((t) => spawnSync('sh', ['-c', `command -v ${t}`]).status !== 0);
const TITLES = ['Tavric one', 'Tavric two', 'Tavric three'];

const work = mkdtempSync(join(tmpdir(), 'tavric-webdata-'));
let browser;

before(async () => {
  // Plain host candidates instead of mDNS names the host cannot resolve.
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/**
 * In the page: the "control" channel the page opens, kept as `window.__control`; every "wd_reply" frame the host
 * sends on it, in `window.__wd` as its size and JSON text; `window.__sendWd(texts)` sends frames in one message.
 */
function instrumentControl() {
  window.__wd = [];
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (label, init) {
    const ch = create.call(this, label, init);
    if (label !== 'control') return ch;
    window.__control = ch;
    let held = new Uint8Array(0);
    ch.addEventListener('message', (m) => {
      if (!(m.data instanceof ArrayBuffer)) return;
      const joined = new Uint8Array(held.length + m.data.byteLength);
      joined.set(held);
      joined.set(new Uint8Array(m.data), held.length);
      let at = 0;
      while (joined.length - at >= 4) {
        const len = new DataView(joined.buffer, at).getUint32(0);
        if (joined.length - at - 4 < len) break;
        const text = new TextDecoder().decode(joined.subarray(at + 4, at + 4 + len));
        if (text.includes('"wd_reply"')) window.__wd.push({ size: 4 + len, text });
        at += 4 + len;
      }
      held = joined.slice(at);
    });
    return ch;
  };
  window.__sendWd = (texts) => {
    const parts = texts.map((t) => new TextEncoder().encode(t));
    const out = new Uint8Array(parts.reduce((n, p) => n + 4 + p.length, 0));
    let at = 0;
    for (const p of parts) {
      new DataView(out.buffer).setUint32(at, p.length);
      out.set(p, at + 4);
      at += 4 + p.length;
    }
    window.__control.send(out);
  };
}

const wdFrame = (id, target) => JSON.stringify({ t: 'wd', id, method: 'GET', target });

/** Sends `frames` in one message and waits for a reply to each of `ids`. */
async function readWd(tab, frames, ids) {
  const before = await tab.evaluate(() => window.__wd.length);
  await tab.evaluate((texts) => window.__sendWd(texts), frames);
  await tab.waitForFunction(
    ([from, want]) => {
      const seen = window.__wd.slice(from).map((r) => JSON.parse(r.text).id);
      return want.every((id) => seen.includes(id));
    },
    [before, ids],
    HUNG,
  );
  const replies = await tab.evaluate((from) => window.__wd.slice(from), before);
  return new Map(replies.map((r) => [JSON.parse(r.text).id, r]));
}

/** An offset skip token ("1.skip.-.hash", base64url) bound to the request key `key` (FNV-1a 64 of its bytes). */
function offsetToken(key, skip) {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(key)) h = ((h ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
  return Buffer.from(`1.${skip}.-.${h.toString(16).padStart(16, '0')}`).toString('base64url');
}

/** The body as python3's json reads it. */
function pythonReads(body) {
  const out = execFileSync('python3', ['-c', 'import json, sys; print(json.dumps(json.loads(sys.stdin.read())["value"]))'], {
    input: body,
  });
  return JSON.parse(out.toString());
}

async function signedIn(context, host) {
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  await tab.addInitScript(instrument);
  await tab.addInitScript(instrumentControl);
  await signIn(tab, host, HUNG, 'webrtc');
  await tab.waitForFunction(() => window.__marks.paints.length > 0 && window.__control?.readyState === 'open', null, HUNG);
  return { tab, errors };
}

test('the sources read over "wd": bounded, ordered, refused while busy, opened from the panel', { timeout: 300_000 }, async () => {
  const host = await startHost(appPath, { work, env: { TAVRIC_MULTISTREAM: '1', TAVRIC_ICE_STUN: '' }, settings: { page_port: 0 } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const { tab, errors } = await signedIn(context, host);
    await tab.waitForFunction(() => document.getElementById('panel-role').textContent === 'Controller', null, HUNG);

    // Two reads at once: the first is answered, the second is busy.
    const replies = await readWd(tab, [wdFrame(7, FIRST_PAGE), wdFrame(8, FIRST_PAGE)], [7, 8]);
    const first = replies.get(7);
    assert.ok(first.size <= 32768, `a reply of ${first.size} bytes`);
    const reply = JSON.parse(first.text);
    assert.deepEqual(Object.keys(reply), ['body', 'id', 'status', 't']);
    assert.equal(reply.status, 200, reply.body);
    assert.equal(JSON.parse(replies.get(8).text).status, 429);

    const rows = pythonReads(reply.body);
    const displays = rows.filter((r) => r.kind === 'display');
    const windows = rows.filter((r) => r.kind === 'window');
    assert.ok(displays.length >= 1 && windows.length >= 1, JSON.stringify(rows));
    assert.deepEqual(rows, [...displays, ...windows], 'the displays come first');
    for (const group of [displays, windows]) {
      assert.deepEqual(group.map((r) => r.id), group.map((r) => r.id).sort((a, b) => a - b), 'each kind by id');
    }
    for (const r of rows) {
      assert.equal(r.can_resize, r.kind === 'window', JSON.stringify(r));
      assert.equal(r.source_kind, r.kind);
      assert.equal(typeof r.label, 'string');
    }
    assert.ok(windows.some((w) => w.id === WINDOW.id), JSON.stringify(rows));

    // $filter and $orderby texts go through the host's expression parser: the windows alone, newest id first; a
    // typed literal without its closing quote scans as its name, which the parser then refuses where it stands.
    const byFilter = '/CaptureSources?$select=kind,id&$filter=kind%20eq%20%27window%27&$orderby=id%20desc&$top=32';
    const filtered = JSON.parse((await readWd(tab, [wdFrame(10, byFilter)], [10])).get(10).text);
    assert.equal(filtered.status, 200, filtered.body);
    const filteredRows = pythonReads(filtered.body);
    assert.ok(filteredRows.length >= 1 && filteredRows.every((r) => r.kind === 'window'), filtered.body);
    assert.deepEqual(filteredRows.map((r) => r.id), filteredRows.map((r) => r.id).sort((a, b) => b - a), 'by id, descending');
    assert.ok(filteredRows.some((w) => w.id === WINDOW.id), filtered.body);
    const unclosed = '/CaptureSources?$select=id&$filter=kind%20eq%20Ns.Kind%27window';
    const refused = JSON.parse((await readWd(tab, [wdFrame(11, unclosed)], [11])).get(11).text);
    assert.equal(refused.status, 400, refused.body);
    assert.match(refused.body, /expected `\(` or `\/` after a qualified name/);
    // $apply groups in the host's engine: one row per kind, counting the rows the first page listed;
    // a grouped row is no entity of the set, so its id is null.
    const byKind = '/CaptureSources?$apply=groupby((kind),aggregate($count%20as%20n))&$orderby=kind';
    const grouped = JSON.parse((await readWd(tab, [wdFrame(12, byKind)], [12])).get(12).text);
    assert.equal(grouped.status, 200, grouped.body);
    assert.deepEqual(pythonReads(grouped.body), [
      { '@odata.id': null, kind: 'display', n: displays.length },
      { '@odata.id': null, kind: 'window', n: windows.length },
    ]);
    // A built-in function in $filter runs there too: the kinds that start with "win" are the windows.
    const byPrefix = '/CaptureSources?$select=kind,id&$filter=startswith(kind,%27win%27)&$orderby=kind,id';
    const prefixed = JSON.parse((await readWd(tab, [wdFrame(13, byPrefix)], [13])).get(13).text);
    assert.equal(prefixed.status, 200, prefixed.body);
    assert.deepEqual(pythonReads(prefixed.body), windows.map((r) => ({ kind: r.kind, id: r.id })));
    // The engine's intake comes first: a target ending in /$query is the POST form of a read, refused as the GET a
    // "wd" read is; and a failure while the rows run (a division by zero) is answered as the evaluation error it is.
    const asQuery = JSON.parse((await readWd(tab, [wdFrame(14, '/CaptureSources/$query?$top=1')], [14])).get(14).text);
    assert.equal(asQuery.status, 405, asQuery.body);
    assert.equal(JSON.parse(asQuery.body).error.message, '$query takes POST, with the query options in the body');
    const divided = '/CaptureSources?$select=id&$filter=id%20div%200%20eq%201';
    const failed = JSON.parse((await readWd(tab, [wdFrame(15, divided)], [15])).get(15).text);
    assert.equal(failed.status, 400, failed.body);
    assert.deepEqual(JSON.parse(failed.body).error, { code: 'EvaluationFailed', message: 'evaluation error: division by zero' });

    // "$all" reads every set of the host's engine as one collection: the one set's entities, in key order, whole.
    const all = JSON.parse((await readWd(tab, [wdFrame(16, '/$all')], [16])).get(16).text);
    assert.equal(all.status, 200, all.body);
    assert.equal(JSON.parse(all.body)['@odata.context'], 'tavric/$metadata#Collection(Edm.EntityType)');
    assert.deepEqual(pythonReads(all.body).map((r) => ({ kind: r.kind, id: r.id, label: r.label })),
      rows.map((r) => ({ kind: r.kind, id: r.id, label: r.label })));

    // A skip token resumes the read it was made for, past the first row; the same token on another read is refused.
    const byKindId = '$select=kind,id&$orderby=kind,id';
    const resumed = JSON.parse((await readWd(tab, [wdFrame(17, `/CaptureSources?${byKindId}&$skiptoken=${offsetToken(`CaptureSources?${byKindId}`, 1)}`)], [17])).get(17).text);
    assert.equal(resumed.status, 200, resumed.body);
    assert.deepEqual(pythonReads(resumed.body), rows.slice(1).map((r) => ({ kind: r.kind, id: r.id })));
    const foreign = `/CaptureSources?$select=id&$orderby=kind,id&$skiptoken=${offsetToken(`CaptureSources?${byKindId}`, 1)}`;
    const misused = JSON.parse((await readWd(tab, [wdFrame(18, foreign)], [18])).get(18).text);
    assert.equal(misused.status, 400, misused.body);
    assert.match(misused.body, /\$skiptoken is not valid for this request/);

    // A second viewer of the owner's watches: it still holds catalog permission.
    const watcher = await signedIn(await browser.newContext({ ignoreHTTPSErrors: true }), host);
    await watcher.tab.waitForFunction(() => document.getElementById('panel-role').textContent === 'Watching', null, HUNG);
    const watched = JSON.parse((await readWd(watcher.tab, [wdFrame(9, FIRST_PAGE)], [9])).get(9).text);
    assert.equal(watched.status, 200, watched.body);
    assert.deepEqual(pythonReads(watched.body), rows);
    assert.deepEqual(watcher.errors, []);
    await watcher.tab.context().close();

    // The panel lists the sources by name and opens the window with a click.
    await tab.click('#btn-streams');
    const row = `#sources-list button.source-open[data-kind="window"][data-id="${WINDOW.id}"]`;
    await tab.waitForSelector(row, HUNG);
    const listed = await tab.$$eval('#sources-list button.source-open', (bs) => bs.map((b) => `${b.dataset.kind} ${b.dataset.id}`));
    assert.deepEqual(listed, rows.map((r) => `${r.kind} ${r.id}`), 'the panel lists what the host answers, in order');
    for (let asked = 1; ; asked++) {
      await tab.click(row);
      const answer = await tab.waitForFunction(
        ([w, h, limited]) => {
          const painted = [...document.querySelectorAll('figure.stage-tile canvas')].some((c) => c.width === w && c.height === h);
          if (painted) return 'painted';
          const note = document.getElementById('streams-message');
          return note.dataset.kind === 'error' && note.textContent === limited ? 'limited' : false;
        },
        [WINDOW.width, WINDOW.height, RATE_LIMITED],
        HEAVY,
      );
      if ((await answer.jsonValue()) === 'painted') break;
      assert.ok(asked < 10, `the host kept refusing the window: rate limited ${asked} times`);
      await new Promise((r) => setTimeout(r, 1000));
    }
    await tab.waitForFunction(
      (id) => [...document.querySelectorAll('#streams-list li')].some((li) => li.textContent.includes(`window ${id}`)),
      WINDOW.id,
      HUNG,
    );
    assert.deepEqual(errors, []);
  } catch (e) {
    console.log(host.out.split('\n').filter((l) => /webdata|wd_|catalog|error|warn/i.test(l)).slice(-60).join('\n'));
    throw e;
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
});

/** A fresh Xvfb with openbox and three titled terminals; `stop` ends them all. */
async function startXDesktop() {
  const children = [];
  const { xvfb, display } = await startXvfb({ width: 1280, height: 720 });
  children.push(xvfb);
  const env = { ...process.env, DISPLAY: display };
  children.push(spawn('openbox', [], { env, stdio: 'ignore' }));
  // A window mapped while openbox is still starting can be lost: wait until it has announced itself.
  for (let i = 0; i < 100; i++) {
    const p = spawnSync('xprop', ['-display', display, '-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' });
    if (/window id/.test(p.stdout ?? '')) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  TITLES.forEach((title, i) => {
    children.push(spawn('xterm', ['-T', title, '-geometry', `40x10+${40 + i * 300}+${40 + i * 60}`], { env, stdio: 'ignore' }));
  });
  return {
    display,
    stop() {
      for (const c of children.reverse()) c.kill('SIGTERM');
    },
  };
}

test('on a real X desktop the read lists the display, then three windows by id, and the panel opens one', {
  timeout: 300_000,
  skip: missingX.length ? `missing ${missingX.join(', ')}` : false,
}, async () => {
  const desktop = await startXDesktop();
  const host = await startHost(appPath, {
    work,
    env: { TAVRIC_MULTISTREAM: '1', TAVRIC_ICE_STUN: '', TAVRIC_X11_DISPLAY: desktop.display, TAVRIC_SCRIPTED_DISPLAY: '1280x720' },
    settings: { page_port: 0 },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const { tab, errors } = await signedIn(context, host);
    await tab.waitForFunction(() => document.getElementById('panel-role').textContent === 'Controller', null, HUNG);
    // The terminals map while the page signs in: read until all three are listed.
    // The window's title is its subtitle (its application, the label).
    const titled = '/CaptureSources?$select=kind,id,label,subtitle,source_kind,can_resize&$orderby=kind,id&$skip=0&$top=32';
    let rows = [];
    for (let id = 20; ; id++) {
      const reply = JSON.parse((await readWd(tab, [wdFrame(id, titled)], [id])).get(id).text);
      assert.equal(reply.status, 200, reply.body);
      rows = pythonReads(reply.body);
      if (TITLES.every((t) => rows.some((r) => r.subtitle === t))) break;
      assert.ok(id < 80, `the terminals never showed: ${JSON.stringify(rows)}`);
      await new Promise((r) => setTimeout(r, 500));
    }
    const displays = rows.filter((r) => r.kind === 'display');
    const windows = rows.filter((r) => r.kind === 'window');
    assert.ok(displays.length >= 1, JSON.stringify(rows));
    assert.deepEqual(rows, [...displays, ...windows], 'the display comes first');
    assert.deepEqual(windows.map((r) => r.id), windows.map((r) => r.id).sort((a, b) => a - b), 'the windows by id');
    for (const r of rows) assert.equal(r.can_resize, r.kind === 'window', JSON.stringify(r));

    // The panel opens the second terminal with a click.
    const chosen = windows.find((r) => r.subtitle === TITLES[1]);
    await tab.click('#btn-streams');
    const button = `#sources-list button.source-open[data-kind="window"][data-id="${chosen.id}"]`;
    await tab.waitForSelector(button, HUNG);
    assert.match(await tab.textContent(button), new RegExp(TITLES[1]));
    for (let asked = 1; ; asked++) {
      await tab.click(button);
      const answer = await tab.waitForFunction(
        ([id, limited]) => {
          const listed = [...document.querySelectorAll('#streams-list li')].some((li) => li.textContent.includes(`window ${id}`));
          const painted = [...document.querySelectorAll('figure.stage-tile canvas')].some((c) => c.width > 0);
          if (listed && painted) return 'painted';
          const note = document.getElementById('streams-message');
          return note.dataset.kind === 'error' && note.textContent === limited ? 'limited' : false;
        },
        [chosen.id, RATE_LIMITED],
        HEAVY,
      );
      if ((await answer.jsonValue()) === 'painted') break;
      assert.ok(asked < 10, `the host kept refusing the window: rate limited ${asked} times`);
      await new Promise((r) => setTimeout(r, 1000));
    }
    assert.deepEqual(errors, []);
  } catch (e) {
    console.log(host.out.split('\n').filter((l) => /webdata|wd_|catalog|error|warn|x11/i.test(l)).slice(-60).join('\n'));
    throw e;
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
    desktop.stop();
  }
});
