// Dictation from the page into a real X desktop: Chromium's fake microphone
// plays espeak-ng saying "one two three"; the page's Dictate button records
// it through the host's dictation worklet, tavric-app runs tavric-dictation
// (PocketSphinx) for the utterance, the helper's ready, result and done come
// back to the page, and the recognised words are typed into the xterm (the
// spoken digits written as the number "123", as dictation shows them), whose
// shell then runs them as a line (read back from its history file).
//
// Chromium plays the file from its start when the page opens the microphone
// and loops it: the words come after 1.2 s of silence (the page's capture is
// set up by then) and are followed by 4 s of it, and the page stops
// dictating once they have been said, so the recording holds them once,
// whole. The recogniser's general English model is particular about a
// synthetic voice: espeak-ng's US voice at 210 words a minute is heard as
// "one two three" in most runs (slower voices mostly as "want to three"),
// but where the recogniser's 10 ms frames fall on the words still changes
// what it hears now and then ("want to freak"), which is why the test is
// out of the default pass.
//
// A screenshot of the page with the typed line in the terminal is saved to
// look at: TAVRIC_SCREENSHOTS, else screenshots/dictation beside the
// tavric-app given.
//
//   node tests/browser/dictation_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, screenshots, signIn, startHost } from './host.mjs';
import { startXvfb } from './x_scene.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node dictation_test.mjs <tavric-app>');
  process.exit(2);
}
for (const tool of ['Xvfb', 'xterm', 'xdotool', 'espeak-ng', 'ffmpeg']) {
  if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
    console.error(`${tool} is needed`);
    process.exit(77);
  }
}
if (!existsSync(join(dirname(appPath), 'tavric-dictation'))) {
  console.error('tavric-dictation is not built beside tavric-app');
  process.exit(77);
}

const WIDTH = 640;
const HEIGHT = 352;
const work = mkdtempSync(join(tmpdir(), 'tavric-dictation-'));
const shoot = screenshots('dictation', appPath);
const children = [];
let browser;

// The words, with silence around them, as Chromium's fake microphone wants them.
const LEAD_MS = 1200;
const speech = join(work, 'speech.wav');
execFileSync('espeak-ng', ['-v', 'en-us', '-s', '210', '-w', join(work, 'raw.wav'), 'one two three']);
execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', join(work, 'raw.wav'), '-af', `adelay=${LEAD_MS},apad=pad_dur=4`, '-ar', '48000', '-ac', '1', speech]);
const WORDS_MS = Math.round(Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', join(work, 'raw.wav')]).toString()) * 1000);
// From the press of Dictate until the words have been said, with a little to spare.
const SPEECH_MS = LEAD_MS + WORDS_MS + 800;

before(async () => {
  browser = await launchChromium({
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${speech}`],
  });
});

after(async () => {
  await browser?.close();
  for (const c of children) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

async function until(check, what, ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function terminalMapped(display) {
  return spawnSync('xdotool', ['search', '--onlyvisible', '--class', 'xterm'], { env: { ...process.env, DISPLAY: display } }).status === 0;
}

// Records every state the page's Dictate button shows (the host's dictation
// frames). States set in one task reach the observer together: each record's
// old value is the state the one before it set.
function recordDictation() {
  window.__dictation = [];
  document.addEventListener('DOMContentLoaded', () => {
    const button = document.getElementById('btn-dictate');
    new MutationObserver((records) => {
      for (const r of records.slice(1)) window.__dictation.push(r.oldValue);
      window.__dictation.push(button.dataset.state);
    }).observe(button, { attributeFilter: ['data-state'], attributeOldValue: true });
  });
}

test('spoken words are typed into the X terminal', async () => {
  const { xvfb, display } = await startXvfb({ width: WIDTH, height: HEIGHT });
  children.push(xvfb);
  execFileSync('xsetroot', ['-display', display, '-solid', '#404040']);
  const history = join(work, 'history');
  const rc = join(work, 'bashrc');
  writeFileSync(rc, `HISTFILE=${history}\nPROMPT_COMMAND='history -a'\nPS1='$ '\n`);
  children.push(spawn('xterm', ['-geometry', '80x20+0+0', '-e', 'bash', '--rcfile', rc, '-i'], { stdio: 'ignore', env: { ...process.env, DISPLAY: display } }));
  await until(() => terminalMapped(display), 'the terminal window');
  const host = await startHost(appPath, { work, env: { TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`, TAVRIC_X11_DISPLAY: display } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(recordDictation);
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await signIn(tab, host);
    await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
    await tab.waitForSelector('body[data-state="picture"]', HUNG);
    const box = await tab.locator('#screen').boundingBox();
    // Focus the terminal (a click on it) and begin a line there; the dictated words end it.
    await tab.mouse.click(box.x + box.width / 4, box.y + box.height / 4);
    await tab.keyboard.type('echo ');
    const pressed = Date.now();
    await tab.evaluate(() => document.getElementById('btn-dictate').click());
    await tab.waitForFunction(() => window.__dictation.includes('ready'), null, HUNG);
    // Let the fake microphone say its words (the page holds what it records
    // until the helper listens), then stop dictating.
    await new Promise((r) => setTimeout(r, Math.max(0, pressed + SPEECH_MS - Date.now())));
    await tab.evaluate(() => document.getElementById('btn-dictate').click());
    await tab.waitForFunction(() => window.__dictation.includes('done'), null, HUNG).catch(async (e) => {
      throw new Error(`${e.message}: the button showed ${JSON.stringify(await tab.evaluate(() => window.__dictation))}`);
    });
    const states = await tab.evaluate(() => window.__dictation);
    assert.deepEqual(states.slice(states.indexOf('ready')), ['ready', 'result', 'done'], JSON.stringify(states));
    assert.equal(await tab.evaluate(() => document.getElementById('btn-dictate').getAttribute('aria-pressed')), 'false');
    await tab.keyboard.press('Enter');
    const heard = () => (existsSync(history) ? readFileSync(history, 'utf8') : '');
    await until(() => /^echo \S/m.test(heard()), "the shell's history to hold the dictated line");
    // The shell's answer on the picture too, for the screenshot.
    await tab.waitForTimeout(500);
    await shoot(tab, 'typed');
    assert.match(heard(), /^echo 123$/m, 'the digits typed on the Mac');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
  }
  assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
});
