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
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve as resolvePath } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from './playwright.mjs';
import { nsScript } from './veth_pair.mjs';

/** How long a step may take before the test counts the host or the page as hung. */
export const HUNG = { timeout: Number(process.env.TAVRIC_TEST_HUNG_MS ?? 120_000) };

// A host log line at warning level or above.
const WARNING = /^\S+ (warning|error) /;

const releaseEnvironments = new Map();
/**
 * The release profile's switch values as `appPath --release-environment`
 * prints them (NAME=VALUE lines), read once per binary.
 */
export function releaseEnvironment(appPath) {
  if (!releaseEnvironments.has(appPath)) {
    const out = execFileSync(appPath, ['--release-environment'], { encoding: 'utf8' });
    const values = {};
    for (const line of out.split('\n')) {
      const at = line.indexOf('=');
      if (at > 0) values[line.slice(0, at)] = line.slice(at + 1);
    }
    releaseEnvironments.set(appPath, values);
  }
  return releaseEnvironments.get(appPath);
}

/**
 * Starts tavric-app and resolves once it serves ("Press Ctrl-C to stop."),
 * with { child, password, port, out, err, warnings, exited }.
 *
 * - `work`: the test's scratch folder; the home and the password file go in it
 *   (`home` names another home folder, `passwordFile` another password file).
 * - `env`: switches added to (or overriding) the defaults below.
 * - `settings`: the desktop settings object, written to the home before start.
 * - `onLine`: called with every line the host writes, on either stream.
 * - `keepLog`: false keeps `out` to the lines before the host served and no
 *   `err` (a long run's log would grow without bound).
 * - `release`: start it as scripts/run.sh does, with the release profile's
 *   switch values under the test's own `env` (a value already in the
 *   environment wins, as it does for the launcher); on by default when
 *   TAVRIC_TEST_RELEASE_CONFIG=1.
 * `warnings` holds the host's lines at warning level or above, the newest 200.
 */
export function startHost(
  appPath,
  { work, home, passwordFile, env = {}, settings, onLine, keepLog = true, release } = {},
) {
  release ??= process.env.TAVRIC_TEST_RELEASE_CONFIG === '1';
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
      ...(release ? releaseEnvironment(appPath) : {}),
      ...process.env,
      HOME: home,
      TAVRIC_DEPLOYMENT: 'container',
      TAVRIC_SESSION_PASSWORD_FILE: passwordFile,
      TAVRIC_LOG: 'info',
      NO_COLOR: '1',
      ...env,
    },
  });
  const host = { child, password, out: '', err: '', warnings: [] };
  const line = (text) => {
    if (WARNING.test(text)) {
      host.warnings.push(text);
      if (host.warnings.length > 200) host.warnings.shift();
    }
    onLine?.(text);
  };
  host.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.stderr.setEncoding('utf8');
  createInterface({ input: child.stderr }).on('line', (text) => {
    if (keepLog) host.err += text + '\n';
    line(text);
  });
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (text) => {
      if (keepLog || !host.port) host.out += text + '\n';
      line(text);
      const m = /https:\/\/localhost:(\d+)\//.exec(text);
      if (m) host.port = Number(m[1]);
      if (text === 'Press Ctrl-C to stop.') resolve(host);
    });
    child.once('exit', (code) => reject(new Error(`tavric-app exited with ${code}: ${host.out}${host.err}`)));
  });
}

/**
 * Headless Chromium as the tests run it (TAVRIC_CHROMIUM names another binary); `args` are added. With `netns` it runs
 * in that network namespace (a veth pair's viewers' side, tests/browser/veth_pair.mjs).
 */
export async function launchChromium({ args = [], sandbox = false, netns } = {}) {
  const options = chromiumOptions({ args, sandbox });
  if (!netns) return chromium.launch(options);
  const dir = mkdtempSync(join(tmpdir(), 'tavric-chromium-ns-'));
  try {
    const browser = await chromium.launch({
      ...options,
      executablePath: nsScript(netns, options.executablePath, join(dir, 'chromium.sh')),
    });
    browser.once('disconnected', () => rmSync(dir, { recursive: true, force: true }));
    return browser;
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
}

/**
 * The same Chromium as a server of its own, for a test that must kill the
 * browser outright: { browser, server }, `server.process()` its process.
 */
export async function launchChromiumServer({ args = [], sandbox = false } = {}) {
  const server = await chromium.launchServer(chromiumOptions({ args, sandbox }));
  const browser = await chromium.connect(server.wsEndpoint());
  return { browser, server };
}

function chromiumOptions({ args, sandbox }) {
  return {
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
  };
}

/**
 * Opens the host's page in `tab` ("/", or `page` such as "webrtc") and signs in with the session password.
 * "webrtc" here is the data-channel page ("webrtc?transport=dc"): the page at "webrtc" alone starts at native RTP.
 */
export async function signIn(tab, host, wait = HUNG, page = '') {
  await tab.goto(`https://localhost:${host.port}/${dataChannelPage(page)}`);
  await tab.waitForSelector('body[data-state="signin"]', wait);
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
}

/** The page a test names: "webrtc" is the data-channel page. */
export function dataChannelPage(page) {
  return page === 'webrtc' ? 'webrtc?transport=dc' : page;
}

/** The host's log lines as they come, with a wait for the next one that matches. */
export function lineLog() {
  const lines = [];
  const waiters = [];
  return {
    lines,
    push(line) {
      lines.push(line);
      for (const w of waiters.splice(0)) {
        if (!w.check()) waiters.push(w);
      }
    },
    // Resolves with the index of the first line from `from` on that matches.
    waitFor(re, from = 0) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no line ${re} in:\n${lines.join('\n')}`)), HUNG.timeout);
        const w = {
          check() {
            const i = lines.findIndex((l, n) => n >= from && re.test(l));
            if (i < 0) return false;
            clearTimeout(timer);
            resolve(i);
            return true;
          },
        };
        if (!w.check()) waiters.push(w);
      });
    },
    // The lines from `from` on that match.
    since(re, from) {
      return lines.slice(from).filter((l) => re.test(l));
    },
  };
}

/**
 * Where a test keeps the screenshots a person looks at afterwards: TAVRIC_SCREENSHOTS, else
 * screenshots/<name> beside the program the test was given (`beside`). `shoot(tab, what)` saves one; a
 * screenshot that cannot be taken is said and does not fail the test; `shoot.folder` is the folder, for
 * other pictures the test keeps.
 *
 *   const shoot = screenshots('sharp_text', appPath);
 *   await shoot(tab, 'wt-sharp');
 */
export function screenshots(name, beside) {
  const folder = process.env.TAVRIC_SCREENSHOTS ?? join(dirname(resolvePath(beside)), 'screenshots', name);
  mkdirSync(folder, { recursive: true });
  const shoot = (tab, what) =>
    tab.screenshot({ path: join(folder, `${what}.png`) }).catch((e) => console.log(`no screenshot ${what}: ${e.message}`));
  shoot.folder = folder;
  return shoot;
}
