#!/usr/bin/env node
// Builds the viewer into the folder the host embeds:
//
//   node tools/build.mjs --out <dist> [--tests <dir>]
//
//   <dist>/v/<stem>.<hash16>.<ext>     the thirteen hashed assets (nothing else: the host embeds v/ whole)
//   <dist>/br/<stem>.<hash16>.<ext>.br brotli forms of the text assets
//   <dist>/pages/{wt,webrtc,xr}.html   page shells (SRI filled in, markers left for the host)
//   <dist>/icons/tavric-{192,512}.png  app icons
//   <dist>/asset-config.json           the asset configuration the page configuration embeds
//   <dist>/assets.json                 the manifest of all of the above (README.md describes it)
//
// With --tests, the unit tests are bundled for Node into <dir> as well.
// Output is byte-for-byte reproducible: names hash the content, nothing reads the clock.

import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants as zc, deflateSync } from 'node:zlib';
import * as esbuild from 'esbuild';

const viewer = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repo = resolve(viewer, '..');

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}
const out = resolve(arg('--out') ?? join(viewer, 'dist'));
const testsOut = arg('--tests') ? resolve(arg('--tests')) : null;

const JS = 'text/javascript; charset=utf-8';
const CSS = 'text/css; charset=utf-8';

// The host's asset table: stem, extension, content type, and where the bytes come from.
const TABLE = [
  ['nature-v1', 'avif', 'image/avif', { file: 'assets/nature-v1.avif' }],
  ['ocean-v1', 'avif', 'image/avif', { file: 'assets/ocean-v1.avif' }],
  ['space-v1', 'avif', 'image/avif', { file: 'assets/space-v1.avif' }],
  ['tavric-viewer-ui', 'js', JS, { entry: 'src/ui-kit.ts' }],
  ['tavric-viewer-ui', 'woff2', 'font/woff2', { file: 'node_modules/@fontsource/inter/files/inter-latin-400-normal.woff2' }],
  ['tavric-viewer-ui', 'css', CSS, { css: 'styles/ui.css' }],
  ['stream-shell', 'js', JS, { entry: 'src/stream-shell.ts' }],
  ['viewer-boot', 'js', JS, { entry: 'src/boot.ts' }],
  ['viewer-early', 'js', JS, { entry: 'src/early.ts' }],
  ['viewer-webrtc', 'js', JS, { entry: 'src/pages/webrtc.ts' }],
  ['viewer-wt', 'js', JS, { entry: 'src/pages/wt.ts' }],
  ['viewer-xr', 'js', JS, { entry: 'src/pages/xr.ts' }],
  ['viewer', 'css', CSS, { css: 'styles/viewer.css' }],
];

// Every page's shell opens with @@head@@, the head they share
// (shells/head.html), which names the page's script and title as @@page@@ and
// @@title@@. The WebTransport, WebRTC and XR viewers are one page (the XR
// one draws the picture in an environment over the same stage): they share
// a shell too.
const PAGES = [
  { index: 0, page: 'wt', shell: 'shells/stream.html', title: 'Tavric', routes: ['/'] },
  { index: 1, page: 'webrtc', shell: 'shells/stream.html', title: 'Tavric — WebRTC viewer', routes: ['/webrtc', '/webrtc.html'] },
  { index: 2, page: 'xr', shell: 'shells/stream.html', title: 'Tavric — XR viewer', routes: ['/xr', '/xr.html'] },
];

const CONFIG_MARKER = '<!--__TAVRIC_CONFIG__-->';
const VERSION_MARKER = '__VERSION__';

function fail(message) {
  console.error(`viewer build: ${message}`);
  process.exit(1);
}

const sha256hex = (b) => createHash('sha256').update(b).digest('hex');
const sri = (b) => `sha384-${createHash('sha384').update(b).digest('base64')}`;
const isText = (type) => type.startsWith('text/');

function brotli(bytes) {
  return brotliCompressSync(bytes, {
    params: {
      [zc.BROTLI_PARAM_QUALITY]: 11,
      [zc.BROTLI_PARAM_LGWIN]: 22,
      [zc.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

const built = new Map(); // "stem.ext" -> entry

const HEAD_MARKER = '@@head@@\n';

// A shell made one page's: the shared head in place of @@head@@, then the
// page's name and title in place of @@page@@ and @@title@@.
function pageShell(text, p) {
  if (!text.startsWith(HEAD_MARKER)) fail(`${p.shell} must open with ${HEAD_MARKER.trim()}`);
  const head = readFileSync(join(viewer, 'shells/head.html'), 'utf8');
  return (head + text.slice(HEAD_MARKER.length)).replaceAll('@@page@@', p.page).replaceAll('@@title@@', p.title);
}

function substitute(text, where) {
  const done = text.replace(/@@(src|sri):([a-z0-9.-]+)@@/g, (_m, what, key) => {
    const a = built.get(key);
    if (!a) fail(`${where} refers to ${key}, which is not built before it`);
    return what === 'src' ? `/v/${a.name}` : a.sri;
  });
  if (done.includes('@@')) fail(`${where} holds a placeholder the build does not know`);
  return done;
}

async function bundle(entry) {
  const r = await esbuild.build({
    entryPoints: [join(viewer, entry)],
    bundle: true,
    minify: true,
    format: 'iife',
    target: ['chrome114', 'firefox115', 'safari16'],
    legalComments: 'none',
    charset: 'utf8',
    write: false,
    logLevel: 'warning',
  });
  return Buffer.from(r.outputFiles[0].contents);
}

async function css(file) {
  const text = substitute(readFileSync(join(viewer, file), 'utf8'), file);
  const r = await esbuild.transform(text, { loader: 'css', minify: true, charset: 'utf8', target: ['chrome114'] });
  return Buffer.from(r.code);
}

function add(stem, ext, type, bytes) {
  const hash = sha256hex(bytes).slice(0, 16);
  const name = `${stem}.${hash}.${ext}`;
  const entry = { name, stem, ext, hash, sri: sri(bytes), contentType: type, bytes: bytes.length, file: `v/${name}` };
  writeFileSync(join(out, entry.file), bytes);
  if (isText(type)) {
    const br = brotli(bytes);
    entry.brotli = `br/${name}.br`;
    entry.brotliBytes = br.length;
    writeFileSync(join(out, entry.brotli), br);
  }
  built.set(`${stem}.${ext}`, entry);
}

// --- Icons: a rounded square with a bar, drawn here so no image tool is needed.

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
function icon(size) {
  const raw = Buffer.alloc(size * (size * 4 + 1));
  const r = size * 0.22;
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const dx = Math.max(r - x, x - (size - 1 - r), 0);
      const dy = Math.max(r - y, y - (size - 1 - r), 0);
      const inside = dx * dx + dy * dy <= r * r;
      const u = x / size;
      const v = y / size;
      const bar = (v > 0.24 && v < 0.36 && u > 0.22 && u < 0.78) || (u > 0.44 && u < 0.56 && v >= 0.36 && v < 0.78);
      const at = y * (size * 4 + 1) + 1 + x * 4;
      const [cr, cg, cb] = bar ? [236, 236, 241] : [Math.round(40 + 51 * v), Math.round(60 + 80 * v), 255 - Math.round(40 * u)];
      raw[at] = cr;
      raw[at + 1] = cg;
      raw[at + 2] = cb;
      raw[at + 3] = inside ? 255 : 0;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', deflateSync(raw, { level: 9 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// --- Shell checks: what the host's page rendering relies on.

function checkShell(page, html) {
  const count = (s) => html.split(s).length - 1;
  if (count(CONFIG_MARKER) !== 1) fail(`${page} shell must hold the configuration marker exactly once`);
  if (count(VERSION_MARKER) !== 1) fail(`${page} shell must hold the version marker exactly once`);
  const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  for (const tag of scripts) {
    if (!/\bsrc="\/v\//.test(tag) || !/\bdefer\b/.test(tag) || !/\bintegrity="sha384-/.test(tag)) {
      fail(`${page} shell has a script that is not external, deferred and integrity-checked: ${tag}`);
    }
  }
  const configAt = html.indexOf(CONFIG_MARKER);
  const viewerAt = html.indexOf(`<script defer src="/v/viewer-${page}.`);
  if (viewerAt < 0 || html.slice(configAt + CONFIG_MARKER.length, viewerAt).trim() !== '') {
    fail(`${page} shell must place the configuration marker just before the page's viewer script`);
  }
}

// The link-feedback module as one script, between the marker lines that the host's
// self-test looks for: it runs the text between them as a function body given a
// `window` object, on which the script puts `TavricFeedback`. The file lives in
// the source tree, where the self-test reads it; it is rewritten only when it
// changes, so a build leaves a checked-out tree as it was.
async function linkFeedbackScript() {
  const dir = join(viewer, 'shared');
  const r = await esbuild.build({
    stdin: {
      contents: "import { buildLinkFeedback } from './link_reports.ts';\nwindow.TavricFeedback = { buildLinkFeedback };\n",
      resolveDir: dir,
      sourcefile: 'link_feedback_entry.ts',
      loader: 'ts',
    },
    bundle: true,
    format: 'iife',
    target: 'es2020',
    legalComments: 'none',
    charset: 'utf8',
    write: false,
    // Paths in the output's comments are the viewer folder's, whatever the build's own folder.
    absWorkingDir: viewer,
    logLevel: 'warning',
  });
  const body = r.outputFiles[0].text;
  const text =
    '// Built by viewer/tools/build.mjs from link_reports.ts: edit that file, not this one.\n' +
    '// TAVRIC_FEEDBACK_MODULE_BEGIN\n' +
    body +
    '// TAVRIC_FEEDBACK_MODULE_END\n';
  const file = join(dir, 'link_feedback.js');
  let old = null;
  try {
    old = readFileSync(file, 'utf8');
  } catch {
    // not built yet
  }
  if (old !== text) writeFileSync(file, text);
}

async function main() {
  await linkFeedbackScript();
  rmSync(out, { recursive: true, force: true });
  for (const d of ['v', 'br', 'pages', 'icons']) mkdirSync(join(out, d), { recursive: true });

  // Files first, then styles (they name the font), then scripts.
  const order = [...TABLE.filter((t) => t[3].file), ...TABLE.filter((t) => t[3].css), ...TABLE.filter((t) => t[3].entry)];
  for (const [stem, ext, type, src] of order) {
    let bytes;
    if (src.file) bytes = readFileSync(join(viewer, src.file));
    else if (src.css) bytes = await css(src.css);
    else bytes = await bundle(src.entry);
    add(stem, ext, type, bytes);
  }

  const pages = [];
  for (const p of PAGES) {
    const html = substitute(pageShell(readFileSync(join(viewer, p.shell), 'utf8'), p), p.shell);
    checkShell(p.page, html);
    const file = `pages/${p.page}.html`;
    writeFileSync(join(out, file), html);
    pages.push({ index: p.index, page: p.page, routes: p.routes, file, bytes: Buffer.byteLength(html) });
  }

  const icons = [];
  for (const size of [192, 512]) {
    const file = `icons/tavric-${size}.png`;
    const bytes = icon(size);
    writeFileSync(join(out, file), bytes);
    icons.push({ route: `/${file}`, file, contentType: 'image/png', bytes: bytes.length });
  }

  const path = (key) => `/v/${built.get(key).name}`;
  // Members in key order: the host embeds this text as it stands.
  const assetConfig = {
    environments: { nature: path('nature-v1.avif'), ocean: path('ocean-v1.avif'), space: path('space-v1.avif') },
    integrity: {
      streamShell: built.get('stream-shell.js').sri,
      uiScript: built.get('tavric-viewer-ui.js').sri,
      uiStyle: built.get('tavric-viewer-ui.css').sri,
    },
    streamShell: path('stream-shell.js'),
    uiScript: path('tavric-viewer-ui.js'),
    uiStyle: path('tavric-viewer-ui.css'),
  };
  writeFileSync(join(out, 'asset-config.json'), JSON.stringify(assetConfig));

  const manifest = {
    format: 1,
    assetConfig: 'asset-config.json',
    pages,
    assets: TABLE.map(([stem, ext]) => built.get(`${stem}.${ext}`)),
    icons,
  };
  // Written last: the build step's output stamp, present only after a whole build.
  if (testsOut) await buildTests();
  writeFileSync(join(out, 'assets.json'), `${JSON.stringify(manifest, null, 2)}\n`);
  console.log(`viewer build: ${built.size} assets, ${pages.length} pages in ${out}`);
}

async function buildTests() {
  rmSync(testsOut, { recursive: true, force: true });
  const dir = join(viewer, 'test');
  const entries = readdirSync(dir).filter((f) => f.endsWith('.test.ts'));
  await esbuild.build({
    entryPoints: entries.map((f) => join(dir, f)),
    outdir: testsOut,
    outExtension: { '.js': '.mjs' },
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node18',
    packages: 'external',
    define: { __REPO_ROOT__: JSON.stringify(repo) },
    logLevel: 'warning',
  });
  // The harnesses run in the browser.
  const harnesses = readdirSync(join(dir, 'page')).filter((f) => f.endsWith('_harness.ts'));
  await esbuild.build({
    entryPoints: harnesses.map((f) => join(dir, 'page', f)),
    outdir: testsOut,
    bundle: true,
    format: 'iife',
    target: ['chrome114'],
    logLevel: 'warning',
  });
}

await main();
