// What the browser tests against a real tavric-app share: starting the host
// in a private home with a fresh session password, launching headless
// Chromium, and signing a page in.
//
//   const host = await startHost(appPath, { work, env: { TAVRIC_WEB_WT: '0' } });
//   const browser = await launchChromium();
//   await signIn(tab, host);
//   ...
//   host.child.kill('SIGINT');
//   assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from './playwright.mjs';

/** How long a step may take before the test counts the host or the page as hung. */
export const HUNG = { timeout: Number(process.env.TAVRIC_TEST_HUNG_MS ?? 120_000) };

/**
 * Starts tavric-app and resolves once it serves ("Press Ctrl-C to stop."),
 * with { child, password, port, out, err, exited }.
 *
 * - `work`: the test's scratch folder; the home and the password file go in it
 *   (`home` names another home folder, `passwordFile` another password file).
 * - `env`: switches added to (or overriding) the defaults below.
 * - `settings`: the desktop settings object, written to the home before start.
 * - `onLine`: called with every line the host writes, on either stream.
 * - `keepLog`: false keeps `out` to the lines before the host served and no
 *   `err` (a long run's log would grow without bound).
 */
export function startHost(appPath, { work, home, passwordFile, env = {}, settings, onLine, keepLog = true } = {}) {
  home ??= join(work, 'home');
  passwordFile ??= join(work, 'session-password');
  mkdirSync(home, { recursive: true });
  if (settings) {
    const settingsDir = join(home, 'Library', 'Application Support', 'com.ilvex.tavric-desktop');
    mkdirSync(settingsDir, { recursive: true });
    writeFileSync(join(settingsDir, 'settings.json'), JSON.stringify(settings));
  }
  const password = 'pw-' + randomBytes(12).toString('hex');
  writeFileSync(passwordFile, password + '\n', { mode: 0o600 });
  const child = spawn(appPath, [], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      HOME: home,
      TAVRIC_DEPLOYMENT: 'container',
      TAVRIC_SESSION_PASSWORD_FILE: passwordFile,
      TAVRIC_LOG: 'info',
      NO_COLOR: '1',
      ...env,
    },
  });
  const host = { child, password, out: '', err: '' };
  host.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.stderr.setEncoding('utf8');
  createInterface({ input: child.stderr }).on('line', (line) => {
    if (keepLog) host.err += line + '\n';
    onLine?.(line);
  });
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (keepLog || !host.port) host.out += line + '\n';
      onLine?.(line);
      const m = /https:\/\/localhost:(\d+)\//.exec(line);
      if (m) host.port = Number(m[1]);
      if (line === 'Press Ctrl-C to stop.') resolve(host);
    });
    child.once('exit', (code) => reject(new Error(`tavric-app exited with ${code}: ${host.out}${host.err}`)));
  });
}

/** Headless Chromium as the tests run it (TAVRIC_CHROMIUM names another binary); `args` are added. */
export function launchChromium({ args = [], sandbox = false } = {}) {
  return chromium.launch({
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      ...(sandbox ? [] : ['--no-sandbox']),
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...args,
    ],
  });
}

/** Opens the host's page in `tab` ("/", or `page` such as "webrtc") and signs in with the session password. */
export async function signIn(tab, host, wait = HUNG, page = '') {
  await tab.goto(`https://localhost:${host.port}/${page}`);
  await tab.waitForSelector('body[data-state="signin"]', wait);
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
}
