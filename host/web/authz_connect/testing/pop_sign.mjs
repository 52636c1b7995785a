// Headless Chromium makes a viewer's proof of possession the way the viewer
// page does: a WebCrypto P-256 key, its RFC 7638 thumbprint, and an ECDSA
// SHA-256 signature over the connect transcript. Prints one JSON line:
// {"x","y","thumbprint","signature","transcript_length"} (base64url).
//
//   node pop_sign.mjs <capability id> <challenge hex> <host node id> <attempt id>
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../../../tests/browser/playwright.mjs';

const [capability, challengeHex, host, attempt] = process.argv.slice(2);
if (attempt === undefined) {
  console.error('usage: node pop_sign.mjs <capability> <challenge hex> <host> <attempt>');
  process.exit(2);
}

// WebCrypto needs a secure context; http://localhost is one.
const server = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>pop</title>');
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const userDir = mkdtempSync(join(tmpdir(), 'tavric-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(userDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const tab = await context.newPage();
  await tab.goto(`http://localhost:${server.address().port}/`);
  const out = await tab.evaluate(async (args) => {
    const enc = new TextEncoder();
    const b64url = (bytes) => btoa(String.fromCharCode(...bytes))
      .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    const pair = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
    const jwk = await crypto.subtle.exportKey('jwk', pair.publicKey);
    const canonical = `{"crv":"P-256","kty":"EC","x":"${jwk.x}","y":"${jwk.y}"}`;
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', enc.encode(canonical)));
    const label = enc.encode('tavric-connect-pop-v1');
    const cap = enc.encode(args.capability);
    const hostBytes = enc.encode(args.host);
    const challenge = Uint8Array.from(args.challengeHex.match(/../g).map((h) => parseInt(h, 16)));
    const total = 4 + label.length + 4 + cap.length + 4 + challenge.length + 4 + hostBytes.length + 8;
    const buf = new Uint8Array(total);
    const view = new DataView(buf.buffer);
    let at = 0;
    const part = (bytes) => {
      view.setUint32(at, bytes.length);
      at += 4;
      buf.set(bytes, at);
      at += bytes.length;
    };
    part(label);
    part(cap);
    part(challenge);
    part(hostBytes);
    view.setBigUint64(at, BigInt(args.attempt));
    const signature = new Uint8Array(
      await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, pair.privateKey, buf));
    return { x: jwk.x, y: jwk.y, thumbprint: b64url(digest), signature: b64url(signature), transcript_length: total };
  }, { capability, challengeHex, host, attempt });
  console.log(JSON.stringify(out));
} finally {
  if (context) await context.close();
  server.close();
  rmSync(userDir, { recursive: true, force: true });
}
