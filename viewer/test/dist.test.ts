// The built output, as the host will serve it: hashed names, integrity
// attributes, brotli forms, the asset configuration and the page shells.
// Reads the folder named by TAVRIC_VIEWER_DIST.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { brotliDecompressSync } from 'node:zlib';

const dist = process.env.TAVRIC_VIEWER_DIST ?? '';

interface Asset {
  name: string;
  stem: string;
  ext: string;
  hash: string;
  sri: string;
  contentType: string;
  bytes: number;
  file: string;
  brotli?: string;
  brotliBytes?: number;
}

// The host's table of viewer assets, in its order.
const TABLE: Array<[string, string, string]> = [
  ['nature-v1', 'avif', 'image/avif'],
  ['ocean-v1', 'avif', 'image/avif'],
  ['space-v1', 'avif', 'image/avif'],
  ['tavric-viewer-ui', 'js', 'text/javascript; charset=utf-8'],
  ['tavric-viewer-ui', 'woff2', 'font/woff2'],
  ['tavric-viewer-ui', 'css', 'text/css; charset=utf-8'],
  ['stream-shell', 'js', 'text/javascript; charset=utf-8'],
  ['viewer-boot', 'js', 'text/javascript; charset=utf-8'],
  ['viewer-early', 'js', 'text/javascript; charset=utf-8'],
  ['viewer-webrtc', 'js', 'text/javascript; charset=utf-8'],
  ['viewer-wt', 'js', 'text/javascript; charset=utf-8'],
  ['viewer-xr', 'js', 'text/javascript; charset=utf-8'],
  ['viewer', 'css', 'text/css; charset=utf-8'],
];

const read = (f: string) => readFileSync(join(dist, f));
const manifest = () => JSON.parse(read('assets.json').toString('utf8')) as { assets: Asset[]; pages: Array<{ page: string; file: string }>; icons: Array<{ file: string }> };

describe('built viewer assets', { skip: dist === '' ? 'TAVRIC_VIEWER_DIST is not set' : false }, () => {
  test('the thirteen assets carry the content hash in their names, their integrity and their brotli forms', () => {
    const { assets } = manifest();
    assert.deepEqual(assets.map((a) => [a.stem, a.ext, a.contentType]), TABLE);
    for (const a of assets) {
      const bytes = read(a.file);
      const hash = createHash('sha256').update(bytes).digest('hex').slice(0, 16);
      assert.equal(a.hash, hash, a.name);
      assert.equal(a.name, `${a.stem}.${hash}.${a.ext}`);
      assert.equal(a.file, `v/${a.name}`);
      assert.equal(a.bytes, bytes.length);
      assert.equal(a.sri, `sha384-${createHash('sha384').update(bytes).digest('base64')}`);
      if (a.contentType.startsWith('text/')) {
        assert.ok(a.brotli, `${a.name} has a brotli form`);
        const br = read(a.brotli);
        assert.equal(br.length, a.brotliBytes);
        assert.ok(brotliDecompressSync(br).equals(bytes), `${a.name}.br decompresses to the asset`);
      } else {
        assert.equal(a.brotli, undefined, `${a.name} is served as it is`);
      }
    }
    // Nothing stale lies beside them, and v/ holds only the hashed assets: the host embeds that folder whole
    // and refuses any other name in it.
    const listed = (dir: string, files: Array<string | undefined>) =>
      assert.deepEqual(readdirSync(join(dist, dir)).sort(), files.filter((f): f is string => !!f).map((f) => f.slice(dir.length + 1)).sort());
    listed('v', assets.map((a) => a.file));
    listed('br', assets.map((a) => a.brotli));
    for (const a of assets) if (a.brotli) assert.equal(a.brotli, `br/${a.name}.br`);
  });

  test('the asset configuration names built assets and their integrity, members in key order', () => {
    const text = read('asset-config.json').toString('utf8');
    const cfg = JSON.parse(text) as Record<string, unknown>;
    assert.deepEqual(Object.keys(cfg), ['environments', 'integrity', 'streamShell', 'uiScript', 'uiStyle']);
    const byPath = new Map(manifest().assets.map((a) => [`/v/${a.name}`, a]));
    const env = cfg.environments as Record<string, string>;
    assert.deepEqual(Object.keys(env), ['nature', 'ocean', 'space']);
    for (const [name, path] of Object.entries(env)) assert.equal(byPath.get(path)?.stem, `${name}-v1`);
    const integrity = cfg.integrity as Record<string, string>;
    assert.deepEqual(Object.keys(integrity), ['streamShell', 'uiScript', 'uiStyle']);
    for (const key of ['streamShell', 'uiScript', 'uiStyle']) {
      const a = byPath.get(cfg[key] as string);
      assert.ok(a, key);
      assert.equal(integrity[key], a.sri, key);
    }
    assert.equal(text, JSON.stringify(cfg), 'compact');
  });

  test('each page shell loads only deferred, integrity-checked assets, with each marker exactly once', () => {
    const { assets, pages } = manifest();
    const byPath = new Map(assets.map((a) => [`/v/${a.name}`, a]));
    assert.deepEqual(pages.map((p) => p.page), ['wt', 'webrtc', 'xr']);
    for (const p of pages) {
      const html = read(p.file).toString('utf8');
      assert.equal(html.split('<!--__TAVRIC_CONFIG__-->').length, 2, `${p.page}: configuration marker once`);
      assert.equal(html.split('__VERSION__').length, 2, `${p.page}: version marker once`);
      assert.match(html, /<span class="build-version">__VERSION__<\/span>/);
      assert.match(html, /<link rel="manifest" href="\/manifest.webmanifest">/);
      assert.match(html, /<meta name="theme-color" content="#101014">/);
      const scripts = [...html.matchAll(/<script\b([^>]*)>/g)].map((m) => m[1]!);
      const order = scripts.map((attrs) => {
        const src = /src="([^"]+)"/.exec(attrs)?.[1] ?? '';
        const a = byPath.get(src);
        assert.ok(a, `${p.page}: ${src} is a built asset`);
        assert.match(attrs, /\bdefer\b/);
        assert.equal(/integrity="([^"]+)"/.exec(attrs)?.[1], a.sri, `${p.page}: ${a.name} integrity`);
        return a.stem;
      });
      assert.deepEqual(order, ['viewer-early', 'tavric-viewer-ui', `viewer-${p.page}`, 'viewer-boot']);
      assert.match(html, new RegExp(`data-page="${p.page}"`));
      for (const m of html.matchAll(/<link rel="(stylesheet|preload)"[^>]*href="([^"]+)"[^>]*integrity="([^"]+)"/g)) {
        assert.equal(byPath.get(m[2]!)?.sri, m[3], `${p.page}: ${m[2]}`);
      }
      // The configuration block goes right before the page's own viewer script.
      assert.match(html, new RegExp(`<!--__TAVRIC_CONFIG__-->\\s*<script defer src="/v/viewer-${p.page}\\.`));
    }
  });

  test('the UI style names the built font, and the icons are PNG files', () => {
    const { assets, icons } = manifest();
    const css = assets.find((a) => a.stem === 'tavric-viewer-ui' && a.ext === 'css')!;
    const font = assets.find((a) => a.ext === 'woff2')!;
    assert.ok(read(css.file).toString('utf8').includes(`/v/${font.name}`));
    assert.equal(read(font.file).subarray(0, 4).toString('latin1'), 'wOF2');
    assert.deepEqual(icons.map((i) => i.file), ['icons/tavric-192.png', 'icons/tavric-512.png']);
    for (const i of icons) assert.ok(existsSync(join(dist, i.file)) && read(i.file).subarray(1, 4).toString('latin1') === 'PNG');
  });
});
