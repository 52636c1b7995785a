// Dictation from the page into a real X desktop: Chromium's fake microphone
// plays espeak-ng saying "one two three"; the page's Dictate button records
// it through the host's dictation worklet, tavric-app runs tavric-dictation
// (PocketSphinx) for the utterance, the helper's ready, result and done come
// back to the page, and the recognised text is typed into the xterm, whose
// shell then runs it as a line (read back from its history file). What the
// recogniser makes of the synthetic voice varies with where the looping
// recording is caught ("want to three", "what do we"): the test asks only that
// words arrive (tavric-app/dictation's own test checks the recognition).
//
//   node tests/browser/dictation_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';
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
const children = [];
let browser;

// The words, with a little silence around them, as Chromium's fake microphone wants them.
const speech = join(work, 'speech.wav');
execFileSync('espeak-ng', ['-s', '130', '-w', join(work, 'raw.wav'), 'one two three']);
execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', join(work, 'raw.wav'), '-af', 'adelay=400,apad=pad_dur=1.5', '-ar', '48000', '-ac', '1', speech]);
const SPEECH_MS = 400 + 1500 + Math.round(Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', join(work, 'raw.wav')]).toString()) * 1000);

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

// Records every state the page's Dictate button shows (the host's dictation frames).
function recordDictation() {
  window.__dictation = [];
  document.addEventListener('DOMContentLoaded', () => {
    const button = document.getElementById('btn-dictate');
    new MutationObserver(() => window.__dictation.push(button.dataset.state)).observe(button, { attributeFilter: ['data-state'] });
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
    await tab.evaluate(() => document.getElementById('btn-dictate').click());
    await tab.waitForFunction(() => window.__dictation.includes('ready'), null, HUNG);
    // Let the fake microphone say its words, then stop dictating.
    await new Promise((r) => setTimeout(r, SPEECH_MS));
    await tab.evaluate(() => document.getElementById('btn-dictate').click());
    await tab.waitForFunction(() => window.__dictation.includes('done'), null, HUNG).catch(async (e) => {
      throw new Error(`${e.message}: the button showed ${JSON.stringify(await tab.evaluate(() => window.__dictation))}`);
    });
    assert.ok((await tab.evaluate(() => window.__dictation)).includes('result'));
    assert.equal(await tab.evaluate(() => document.getElementById('btn-dictate').getAttribute('aria-pressed')), 'false');
    await tab.keyboard.press('Enter');
    await until(() => existsSync(history) && /^echo \S/m.test(readFileSync(history, 'utf8')),
      `the shell's history to hold the dictated words: ${existsSync(history) ? readFileSync(history, 'utf8') : '(none)'}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
  }
  assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
});
