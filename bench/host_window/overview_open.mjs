// The host window's Overview against a static page of the same size, both in
// one headless Chromium (Debian's, through the viewer's playwright-core):
// the time from navigation to the page heading being drawn, median of 30
// loads each, interleaved, served from a loopback server. The host page's bridge answers at once, so what is
// measured is the page's own parsing, bundle start-up and first render.
//
//   node bench/host_window/overview_open.mjs <folder with the bundled host-ui.js>
//     (the bundle: build/ci/tavric-app/shell/ui, or node tavric-app/ui/build.mjs --out <dir>)
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(join(repo, 'viewer/package.json'))('playwright-core');
const bundle = process.argv[2];
if (!bundle) {
  console.error('usage: node overview_open.mjs <folder with host-ui.js>');
  process.exit(2);
}
const ui = join(repo, 'tavric-app/ui');
const files = {
  '/host.html': [readFileSync(join(ui, 'host.html')), 'text/html'],
  '/host-ui.css': [readFileSync(join(ui, 'host-ui.css')), 'text/css'],
  '/app-icon.png': [readFileSync(join(ui, 'app-icon.png')), 'image/png'],
  '/host-ui.js': [readFileSync(join(bundle, 'host-ui.js')), 'text/javascript'],
};
const size = ['/host.html', '/host-ui.css', '/host-ui.js'].reduce((n, p) => n + files[p][0].length, 0);
// The static page: a heading and filler text up to the same byte count.
const head = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Static</title></head><body><h1>This computer</h1><p>';
files['/static.html'] = [Buffer.from(head + 'x'.repeat(Math.max(0, size - head.length - 18)) + '</p></body></html>'), 'text/html'];

const snapshot = {
  access: { name: 'Studio Mac', routes: { organisation: 'standalone', lan: { enabled: true, ready: true, can_change: true, url: 'https://192.0.2.10:7443/' } } },
  status: { text: 'Remote access is on', running: true, error: false, sessions: 1, streams: [], host_public_key: 'k', linked_owner_email: null },
  activity: [],
  version: '1.4.0',
  prevent_sleep: false,
  can_update: false,
};

const browser = await chromium.launch({
  executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const context = await browser.newContext({ viewport: { width: 885, height: 630 } });
// A loopback server, so both pages pay the same per-request cost a shell's own scheme would.
const server = createServer((req, res) => {
  const file = files[new URL(req.url, 'http://x').pathname];
  if (!file) return res.writeHead(404).end();
  res.writeHead(200, { 'content-type': file[1], 'cache-control': 'no-store' }).end(file[0]);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;
await context.addInitScript((s) => {
  const answers = { host_ui_snapshot: s, permissions: { screen: true, accessibility: true }, host_ui_page: 'overview' };
  window.__TAVRIC__ = { invoke: (c) => Promise.resolve(answers[c] ?? null), listen() {} };
  // The heading's first paint after it appears.
  window.__drawn = new Promise((resolve) => {
    const seen = () => document.querySelector('h1') && requestAnimationFrame(() => resolve(performance.now()));
    new MutationObserver((_, o) => seen() && o.disconnect()).observe(document, { childList: true, subtree: true });
  });
}, snapshot);
const tab = await context.newPage();

async function load(path) {
  await tab.goto(`${origin}${path}`);
  return tab.evaluate(() => window.__drawn);
}

const runs = { host: [], static: [] };
for (let i = 0; i < 33; i++) {
  const h = await load('/host.html');
  const s = await load('/static.html');
  if (i >= 3) {
    runs.host.push(h);
    runs.static.push(s);
  }
}
await browser.close();
server.close();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const h = median(runs.host);
const s = median(runs.static);
console.log(`bytes: ${size} (host.html + host-ui.css + host-ui.js) and the static page the same`);
console.log(`overview drawn: median ${h.toFixed(1)} ms; static page: median ${s.toFixed(1)} ms; ratio ${(h / s).toFixed(2)} (goal <= 1.30)`);
