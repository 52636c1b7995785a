// The owner's consent and revocation where the system has no osascript (as on
// Linux): a remote viewer's sign-in asks in a question of the desktop shell,
// "No" there keeps the viewer out and "Allow once" lets it in, and the tray's
// "Remote viewers…" lists the approved account and revokes it, which ends the
// viewer's session. On the headless shell the control line answers
// ("pick <button>", once the "shell question" line is logged); under Xvfb
// (run under with_display.sh) the GTK dialogs are answered with xdotool and
// their screenshots kept where TAVRIC_TEST_SCREENSHOTS names a folder. An
// edge that offers a device link gets the owner's choice to link this
// computer (a ticked box beside "Always allow"), and the capability then
// carries the signed link; once linked, no further offer is made.
//
//   node tests/browser/remote_consent_test.mjs <tavric-app> <tavric_fake_edge>
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createPublicKey, verify } from 'node:crypto';
import { appendFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, lineLog } from './host.mjs';
import { field, mintWhenReady, newViewerKey, rwtConnect, startEdge, startRemoteHost } from './remote_edge.mjs';

const [appPath, edgePath] = process.argv.slice(2);
if (!appPath || !edgePath) {
  console.error('usage: node remote_consent_test.mjs <tavric-app> <tavric_fake_edge>');
  process.exit(2);
}

const ADMITTED = /\/rwt quarantine: admitted — session started/;
const REVOKED = /stop_source="authorization-revoked"/;
const ASKED = /consent asked in the shell/;
const CONSENT = 'Tavric Desktop — Remote access';
const VIEWERS = 'Tavric Desktop — Remote viewers';
const gtk = Boolean(process.env.TAVRIC_SHELL_DISPLAY && process.env.DISPLAY) && !spawnSync('which', ['xdotool']).status;

const work = mkdtempSync(join(tmpdir(), 'tavric-remote-consent-'));
let browser;

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/**
 * Whether a device link's signature verifies under the host key it names, over the bytes anyone who knows the key
 * checks: the label and a zero byte, then the four texts as JSON strings and the linking time in one JSON array.
 */
function deviceLinkVerifies(link) {
  const fields = [link.host_public_key, link.issuer, link.subject, link.email].map((t) => JSON.stringify(t));
  const signed = Buffer.concat([
    Buffer.from('Tavric Desktop device link v1\0', 'latin1'),
    Buffer.from(`[${fields.join(',')},${link.linked_at_unix}]`, 'utf8'),
  ]);
  const key = createPublicKey({
    key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(link.host_public_key, 'hex')]),
    format: 'der',
    type: 'spki',
  });
  return verify(null, signed, key, Buffer.from(link.signature, 'hex'));
}

/** Page: one "rwt" session with a good proof, held until the host ends it; answers { ready, closed }. */
async function holdSession({ cap, key }) {
  const r = window.__rwt;
  const frame = await r.popFrame(cap, key);
  const wt = new WebTransport(r.url(cap, `?cap=${cap.capability}`), r.options(cap));
  const closed = wt.closed.then(
    (info) => ({ code: info.closeCode, reason: info.reason }),
    (e) => ({ error: String(e) }),
  );
  try {
    await wt.ready;
  } catch {
    return { ready: false, closed: await closed };
  }
  const control = await wt.createBidirectionalStream();
  const writer = control.writable.getWriter();
  await writer.write(frame);
  const hello = new TextEncoder().encode(JSON.stringify({ t: 'hello', mode: 'b3', caps_pending: false }));
  const framed = new Uint8Array(4 + hello.length);
  new DataView(framed.buffer).setUint32(0, hello.length);
  framed.set(hello, 4);
  await writer.write(framed);
  // What the host sends is read, so its stream never holds the session up.
  const reader = control.readable.getReader();
  (async () => {
    while (!(await reader.read().catch(() => ({ done: true }))).done);
  })();
  return { ready: true, closed: await closed };
}

/** The screen as <name>.png in TAVRIC_TEST_SCREENSHOTS, when it names a folder (and ffmpeg is here). */
function screenshot(name) {
  const folder = process.env.TAVRIC_TEST_SCREENSHOTS;
  if (!folder || spawnSync('which', ['ffmpeg']).status) return;
  mkdirSync(folder, { recursive: true });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-draw_mouse', '0', '-i', process.env.DISPLAY,
    '-frames:v', '1', join(folder, `${name}.png`)]);
}

/** The geometry of the visible X window titled `title`, once it shows. */
function dialogBox(title) {
  const found = spawnSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', `^${title}$`], {
    encoding: 'utf8',
    timeout: HUNG.timeout,
  }).stdout.trim().split('\n').filter(Boolean);
  assert.ok(found.length, `no window titled ${title}`);
  return Object.fromEntries(
    execFileSync('xdotool', ['getwindowgeometry', '--shell', found[found.length - 1]], { encoding: 'utf8' })
      .trim()
      .split('\n')
      .map((line) => line.split('='))
      .map(([k, v]) => [k, Number(v)]),
  );
}

/** Clicks button `index` of `count` in the dialog's row of buttons, which shares the dialog's width evenly. */
function clickButton(box, index, count) {
  const x = box.X + Math.round((box.WIDTH * (2 * index + 1)) / (2 * count));
  execFileSync('xdotool', ['mousemove', '--sync', String(x), String(box.Y + box.HEIGHT - 16), 'click', '1']);
}

/**
 * One host against a fake edge, its consent asked by the shell. `owner.consent(choice)` and `owner.revoke(line)`
 * answer the open question as the owner does: the control line on the headless shell, the dialog under GTK.
 */
async function consentAndRevoke(name, env, owner) {
  const dir = join(work, name);
  mkdirSync(dir);
  const control = join(dir, 'control');
  execFileSync('mkfifo', [control]);
  const lines = lineLog();
  const edge = await startEdge(edgePath);
  const host = await startRemoteHost(appPath, edge, {
    work: dir,
    lines,
    shellConsent: true,
    env: { TAVRIC_SHELL_CONTROL: control, ...env },
  });
  const tell = (line) => appendFileSync(control, `${line}\n`);
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, bypassCSP: true });
    const tab = await context.newPage();
    await tab.goto(`https://localhost:${host.port}/`);

    // "No": the sign-in is refused.
    const declined = await tab.evaluate(newViewerKey);
    let from = lines.lines.length;
    const refused = mintWhenReady(edge, host.nodeId, declined.thumbprint).then(
      () => 'minted',
      (e) => e.message,
    );
    await lines.waitFor(ASKED, from);
    await owner.consent(tell, lines, from, 'No');
    assert.notEqual(await refused, 'minted', 'a viewer the owner declined got a capability');

    // "Allow once": the viewer is admitted.
    const key = await tab.evaluate(newViewerKey);
    from = lines.lines.length;
    const minting = edge.mint(host.nodeId, key.thumbprint);
    await lines.waitFor(ASKED, from);
    await owner.consent(tell, lines, from, 'Allow once');
    const cap = await minting;
    from = lines.lines.length;
    const session = tab.evaluate(holdSession, { cap, key: key.index });
    await lines.waitFor(ADMITTED, from);

    // The tray lists the account; revoking it ends the session.
    from = lines.lines.length;
    tell('click viewers');
    await owner.revoke(tell, lines, from);
    await lines.waitFor(REVOKED, from);
    const held = await session;
    assert.ok(held.ready && held.closed, `the revoked session: ${JSON.stringify(held)}`);
    await context.close();
  } finally {
    host.child.kill('SIGTERM');
    edge.stop();
  }
}

test('headless: the control line answers the consent question and revokes from the viewers list', async () => {
  const question = async (lines, from, title) =>
    lines.lines[await lines.waitFor(new RegExp(`shell question title="${title}"`), from)];
  await consentAndRevoke('headless', { DISPLAY: '', WAYLAND_DISPLAY: '' }, {
    async consent(tell, lines, from, choice) {
      const asked = await question(lines, from, CONSENT);
      assert.equal(field(asked, 'choices'), 'No | Allow once | Always allow');
      tell(`pick ${choice}`);
    },
    async revoke(tell, lines, from) {
      const choices = field(await question(lines, from, VIEWERS), 'choices').split(' | ');
      assert.equal(choices.length, 2, `one approved account and "Close": ${choices}`);
      assert.equal(choices[0], 'Close');
      assert.match(choices[1], /^Revoke /);
      tell(`pick ${choices[1]}`);
    },
  });
});

test('GTK: the owner answers the consent dialog and revokes from the viewers list', {
  skip: !gtk && 'needs Xvfb and a session bus (with_display.sh) and xdotool',
}, async () => {
  let shots = 0;
  await consentAndRevoke('gtk', {}, {
    async consent(tell, lines, from, choice) {
      const box = dialogBox(CONSENT);
      screenshot(`consent-dialog-${++shots}`);
      clickButton(box, ['No', 'Allow once', 'Always allow'].indexOf(choice), 3);
      await lines.waitFor(new RegExp(`consent answered in the shell choice="${choice}"`), from);
    },
    async revoke() {
      const box = dialogBox(VIEWERS);
      screenshot('remote-viewers');
      clickButton(box, 1, 2);
    },
  });
});

test('the edge offers a device link: the owner ticks "Link this computer" and the capability carries the signed link', async () => {
  const dir = join(work, 'link');
  mkdirSync(dir);
  const control = join(dir, 'control');
  execFileSync('mkfifo', [control]);
  const lines = lineLog();
  const edge = await startEdge(edgePath);
  const host = await startRemoteHost(appPath, edge, {
    work: dir,
    lines,
    shellConsent: true,
    env: { TAVRIC_SHELL_CONTROL: control, DISPLAY: '', WAYLAND_DISPLAY: '' },
  });
  const tell = (line) => appendFileSync(control, `${line}\n`);
  const question = async (from) =>
    lines.lines[await lines.waitFor(new RegExp(`shell question title="${CONSENT}"`), from)];
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, bypassCSP: true });
    const tab = await context.newPage();
    await tab.goto(`https://localhost:${host.port}/`);

    // No link yet: the owner is offered one, and "Always allow" with the box ticked links the computer.
    const key = await tab.evaluate(newViewerKey);
    let from = lines.lines.length;
    const minting = mintWhenReady(edge, host.nodeId, key.thumbprint, { link: true });
    const offered = await question(from);
    assert.equal(field(offered, 'option'), 'Link this computer');
    assert.match(field(offered, 'message'), /My Devices for viewer-1@example\.com\./);
    tell('pick Always allow');
    const cap = await minting;
    assert.ok(cap.device_link, 'the capability carries the device link');
    const link = JSON.parse(cap.device_link);
    assert.equal(link.subject, 'viewer-1');
    assert.equal(link.host_public_key, host.nodeId);
    assert.ok(deviceLinkVerifies(link), `the link is signed by the host's node key: ${cap.device_link}`);
    assert.ok(!deviceLinkVerifies({ ...link, subject: 'viewer-2' }), 'a link naming another account does not verify');
    from = lines.lines.length;
    const visit = await tab.evaluate(rwtConnect, { cap, key: key.index });
    assert.ok(visit.ready && visit.firstMs !== undefined, `the linked viewer's visit: ${JSON.stringify(visit)}`);
    await lines.waitFor(ADMITTED, from);

    // Linked and always allowed: the next offer asks nothing (no link is offered twice), and the capability still
    // names the account's link.
    const other = await tab.evaluate(newViewerKey);
    from = lines.lines.length;
    const second = await edge.mint(host.nodeId, other.thumbprint, { link: true });
    assert.ok(!lines.lines.slice(from).some((l) => ASKED.test(l)), 'the owner was asked again');
    assert.equal(JSON.parse(second.device_link).subject, 'viewer-1', 'the same account keeps its link');
    await context.close();
  } finally {
    host.child.kill('SIGTERM');
    edge.stop();
  }
});
