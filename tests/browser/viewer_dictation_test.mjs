// Dictation as the person at the page sees it, against tavric-app with a
// scripted stand-in for its helper (TAVRIC_TEST_TOOL_ROOT): Chromium's fake
// microphone feeds the page's Dictate, the stand-in answers "ready", then
// what it heard so far after the first and the third chunk, then stops in
// the middle of the utterance. The page shows "one", then "one two" under
// the picture while the person is still speaking, and then "Dictation
// unavailable or interrupted". With no helper at all the page says the same
// at once. Neither stand-in's words are typed on the Mac (they were never
// final).
//
// Screenshots go to <cwd>/screenshots/viewer_dictation/.
//
//   node tests/browser/viewer_dictation_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node viewer_dictation_test.mjs <tavric-app>');
  process.exit(2);
}

const INTERRUPTED = 'Dictation unavailable or interrupted';
const shots = join(process.cwd(), 'screenshots', 'viewer_dictation');
const work = mkdtempSync(join(tmpdir(), 'tavric-viewer-dictation-'));
let browser;

before(async () => {
  mkdirSync(shots, { recursive: true });
  browser = await launchChromium({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

// Listens, says what it heard so far twice, and stops after 3 s of audio
// without a final result, as a helper that crashed would.
const STOPPING_HELPER = `#!/bin/sh
echo '{"state":"ready"}'
n=0
while IFS= read -r line; do
  n=$((n + 1))
  case $n in
    1) echo '{"state":"result","text":"one","final":false}' ;;
    3) echo '{"state":"result","text":"one two","final":false}' ;;
    30) exit 3 ;;
  esac
done
`;

// Records every text the page shows under the picture while dictating.
function recordHeard() {
  window.__heard = [];
  document.addEventListener('DOMContentLoaded', () => {
    const el = document.getElementById('dictation');
    new MutationObserver(() => {
      if (window.__heard.at(-1) !== el.textContent) window.__heard.push(el.textContent);
    }).observe(el, { childList: true, characterData: true, subtree: true });
  });
}

async function dictate(tools, name, check) {
  const host = await startHost(appPath, {
    work,
    home: join(work, `home-${name}`),
    settings: { page_port: 0 },
    env: { TAVRIC_TEST_TOOL_ROOT: tools },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(recordHeard);
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await signIn(tab, host);
    await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
    await tab.waitForSelector('body[data-state="picture"]', HUNG);
    await tab.evaluate(() => document.getElementById('btn-dictate').click());
    await check(tab);
    await tab
      .waitForFunction((t) => document.getElementById('dictation')?.textContent === t, INTERRUPTED, HUNG)
      .catch(async (e) => {
        throw new Error(`${e.message}: the page showed ${JSON.stringify(await tab.evaluate(() => window.__heard))}`);
      });
    await tab.screenshot({ path: join(shots, `${name}-stopped.png`) });
    assert.equal(await tab.evaluate(() => document.getElementById('dictation').dataset.state), 'error');
    assert.equal(await tab.evaluate(() => document.getElementById('btn-dictate').getAttribute('aria-pressed')), 'false', 'Dictate is up again');
    assert.deepEqual(errors, []);
    return await tab.evaluate(() => window.__heard);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

test('what the helper heard so far shows while speaking, and a helper that stops is said in words', HUNG, async () => {
  const tools = join(work, 'stopping');
  mkdirSync(tools);
  writeFileSync(join(tools, 'tavric-dictation'), STOPPING_HELPER);
  chmodSync(join(tools, 'tavric-dictation'), 0o755);
  const heard = await dictate(tools, 'stopping', async (tab) => {
    await tab.waitForFunction(() => document.getElementById('dictation')?.textContent === 'one two', null, HUNG);
    await tab.screenshot({ path: join(shots, 'stopping-interim.png') });
  });
  assert.deepEqual(heard, ['Listening…', 'one', 'one two', INTERRUPTED]);
});

test('no helper on the Mac: the page says dictation is unavailable', HUNG, async () => {
  const tools = join(work, 'none');
  mkdirSync(tools);
  const heard = await dictate(tools, 'missing', async () => undefined);
  assert.deepEqual(heard, ['Listening…', INTERRUPTED]);
});
