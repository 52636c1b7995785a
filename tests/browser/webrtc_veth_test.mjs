// The data-channel page on a host whose only link is a veth pair, as in a
// container: tavric-app runs in a network namespace this test makes, which
// holds loopback and one end of a pair named `veth*`; headless Chromium in
// the viewers' namespace, on the other end (tests/browser/veth_pair.mjs), opens the "webrtc" page, signs in,
// and the host's answer must carry a host candidate on the veth address (the
// ICE agent gathered there) and the page must paint the picture. It runs once
// with the default switches and once with the release profile's.
// Needs root (ip netns); exits 77 (skipped) where no namespace can be made.
//
//   node tests/browser/webrtc_veth_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';
import { vethPair } from './veth_pair.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node webrtc_veth_test.mjs <tavric-app>');
  process.exit(2);
}

const NS = `tavric-veth-${process.pid}`;
const NS_IF = `vethh${process.pid % 100000}`;
const OUT_IF = `vethv${process.pid % 100000}`;
const NS_IP = '10.79.0.2';
const OUT_IP = '10.79.0.1';

const link = vethPair({ ns: NS, nsIf: NS_IF, outIf: OUT_IF, nsIp: NS_IP, outIp: OUT_IP });
const { inNs } = link;

const dropLink = () => link.drop();

const makeLink = () => link.make();

if (process.getuid?.() !== 0) {
  console.log('skipped: needs root for ip netns');
  process.exit(77);
}
try {
  makeLink();
} catch (e) {
  dropLink();
  console.log(`skipped: no network namespace with a veth pair can be made here (${e.message.split('\n')[0]})`);
  process.exit(77);
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    dropLink();
    process.exit(130);
  });
}

const work = mkdtempSync(join(tmpdir(), 'tavric-veth-'));
let browser;

before(async () => {
  browser = await launchChromium({ netns: link.viewNs });
});

after(async () => {
  await browser?.close();
  dropLink();
  rmSync(work, { recursive: true, force: true });
});

/** The interfaces the namespace's host sees: loopback and the veth end only. */
function namespaceInterfaces() {
  return inNs('ip', '-o', 'link', 'show')
    .split('\n')
    .map((l) => /^\d+:\s+([^:@]+)/.exec(l)?.[1])
    .filter(Boolean);
}

async function servesOverVeth(release) {
  assert.deepEqual(namespaceInterfaces().sort(), ['lo', NS_IF].sort(), 'the host sees loopback and the veth end only');
  const host = await startHost(link.wrap(appPath, work), {
    work,
    home: join(work, `home-${release ? 'release' : 'default'}`),
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '' },
    release,
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.addInitScript(instrument);
    await tab.goto(`https://${NS_IP}:${host.port}/webrtc?transport=dc`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    const answered = tab.waitForResponse((r) => new URL(r.url()).pathname === '/webrtc/offer', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    const response = await answered;
    const sdp = await response.text();
    assert.equal(response.status(), 200, `the offer is answered: ${sdp.slice(0, 400)}`);
    const candidates = sdp.split(/\r?\n/).filter((l) => l.startsWith('a=candidate:'));
    assert.ok(
      candidates.some((c) => c.includes(` ${NS_IP} `) && c.includes(' typ host')),
      `a host candidate on the veth address ${NS_IP}: ${JSON.stringify(candidates)}`,
    );
    try {
      await tab.waitForFunction(() => window.__marks.paints.length >= 5, null, HUNG);
    } catch (e) {
      const tail = (host.out + host.err).split('\n').slice(-60).join('\n');
      throw new Error(`no picture over the veth pair (${e.message})\n${tail}`);
    }
    assert.ok(
      !/could not start gathering candidates/.test(host.out + host.err),
      'the ICE agent started gathering on the veth end',
    );
    assert.deepEqual(errors, [], 'no page error');
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

test('the data-channel page starts a session on a host whose only link is a veth pair', () => servesOverVeth(false));

test('so it does with the release profile switches', () => servesOverVeth(true));
