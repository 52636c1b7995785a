// docs/remote-access.md's journey, run from its own fenced blocks (those whose
// info string is "sh remote-access <step>"), in the document's order: the
// test edge from `edge`, the host from `host` with the switches the edge
// wrote, the viewer's address from `viewer`, then headless Chromium opens it,
// signs in at the test issuer, the stand-in dialog allows it once, and the
// page paints the host's screen. The `build` step is not run: the test is
// given its builds, and "build/release/" in the commands becomes their build
// folder (a command naming another program than the ones given fails). The
// host, started as the document starts it, says nothing at warning level
// about its remote-access switches.
//
//   node tests/browser/remote_access_doc_test.mjs <tavric-app> <tavric_fake_edge>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { instrument } from '../../viewer/test/page/picture_probe.mjs';
import { HUNG, launchChromium, lineLog } from './host.mjs';

const [appArg, edgeArg] = process.argv.slice(2);
if (!appArg || !edgeArg) {
  console.error('usage: node remote_access_doc_test.mjs <tavric-app> <tavric_fake_edge>');
  process.exit(2);
}
const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const appPath = resolve(appArg);
const edgePath = resolve(edgeArg);
const buildDir = appPath.slice(0, appPath.length - '/tavric-app/tavric-app'.length);
assert.ok(appPath.endsWith('/tavric-app/tavric-app'), `${appPath} is not a build's tavric-app`);

/** The document's marked blocks, in order: [{ step, text }]. */
function journey() {
  const doc = readFileSync(join(root, 'docs', 'remote-access.md'), 'utf8');
  const blocks = [];
  for (const m of doc.matchAll(/^```sh remote-access (\S+)\n(.*?)^```$/gms)) blocks.push({ step: m[1], text: m[2] });
  return blocks;
}

/** A step's commands with the document's build folder made the test's. */
function commands(text) {
  const rel = relative(root, buildDir);
  return text.replaceAll('build/release/', (rel.startsWith('..') ? buildDir : rel) + '/');
}

const work = mkdtempSync(join(tmpdir(), 'tavric-remote-doc-'));
const home = join(work, 'home');
mkdirSync(home);
const env = { ...process.env, TMPDIR: work, HOME: home, NO_COLOR: '1' };
const running = [];

/** Runs a step that keeps running, in a process group of its own; its output lines go to `lines`. */
function start(text, lines) {
  const child = spawn('bash', ['-c', text], { cwd: root, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  for (const stream of [child.stdout, child.stderr]) createInterface({ input: stream }).on('line', (l) => lines.push(l));
  const run = { child, exited, lines };
  running.push(run);
  return run;
}

async function stop(run) {
  try {
    process.kill(-run.child.pid, 'SIGINT');
  } catch {
    // already ended
  }
  return run.exited;
}

let browser;
after(async () => {
  await browser?.close();
  for (const run of running.reverse()) await stop(run);
  rmSync(work, { recursive: true, force: true });
});

test("the document's commands, in its order, sign a remote viewer in and paint", async () => {
  const steps = journey();
  assert.deepEqual(
    steps.map((s) => s.step),
    ['build', 'edge', 'host', 'viewer'],
    'the journey: build, edge, host, viewer',
  );
  const [, edgeStep, hostStep, viewerStep] = steps.map((s) => ({ ...s, text: commands(s.text) }));
  assert.ok(edgeStep.text.includes(edgePath) || edgeStep.text.includes(relative(root, edgePath)), `the edge step runs ${edgePath}`);
  assert.ok(hostStep.text.includes(appPath) || hostStep.text.includes(relative(root, appPath)), `the host step runs ${appPath}`);

  const edgeLines = lineLog();
  const edge = start(edgeStep.text, edgeLines);
  const at = await edgeLines.waitFor(/^switches /);
  const folder = dirname(edgeLines.lines[at].slice('switches '.length));
  assert.ok(folder.startsWith(work), `the edge's folder ${folder} is under TMPDIR`);

  const hostLines = lineLog();
  const host = start(hostStep.text, hostLines);
  const failure = (what) => `${what}\n--- edge\n${edgeLines.lines.join('\n')}\n--- host\n${hostLines.lines.slice(-80).join('\n')}`;
  const shown = await Promise.race([
    edgeLines.waitFor(/^viewer http:\/\//),
    host.exited.then((e) => {
      throw new Error(failure(`the host ended: ${JSON.stringify(e)}`));
    }),
  ]);
  const url = edgeLines.lines[shown].slice('viewer '.length);
  assert.equal(execFileSync('bash', ['-c', viewerStep.text], { cwd: root, env, encoding: 'utf8' }).trim(), url);

  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(instrument);
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  await tab.goto(url);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  await tab.click('#signin-submit');
  await tab.waitForFunction(() => window.__marks.paints.length >= 1, null, HUNG).catch((e) => {
    throw new Error(failure(e.message));
  });
  assert.deepEqual(errors, []);
  const dialogs = join(folder, 'dialogs.log');
  assert.ok(existsSync(dialogs), 'the owner was asked');
  assert.equal(readFileSync(dialogs, 'utf8').split('\n').filter(Boolean).length, 1, 'the owner was asked once');
  // The document's switches are the whole set: the host named none as missing or unusable.
  const complaints = hostLines.lines.filter((l) => /^\S+ (warning|error) /.test(l) && /TAVRIC_(VELID|EDGE_|TEST_)/.test(l));
  assert.deepEqual(complaints, []);

  await context.close();
  assert.deepEqual(await stop(host), { code: 0, signal: null }, failure('the host did not stop cleanly'));
  await stop(edge);
});
