// The host window page's status pill and access button, read from the
// snapshot and permissions as the Overview names them: the first rule that
// applies wins, so a failed host reads "Host unavailable" whatever else
// holds, and a paused one "Access paused" with "Resume access".
//
//   node tavric-app/host_page_test.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';

const { statusPill, accessButton } = createRequire(import.meta.url)('./ui/host-ui.js');

const status = (over) => ({ text: 'Remote access is on', running: true, error: false, sessions: 0, streams: [], ...over });
const snap = (over) => ({ status: over === null ? null : status(over) });
const granted = { screen: true, accessibility: true };

test('the pill names the host state by the first rule that holds', () => {
  const cases = [
    ['before the first status', { status: null }, granted, 'Starting Tavric', 'quiet'],
    ['before the first status, no screen recording', { status: null }, { screen: false }, 'Starting Tavric', 'warning'],
    ['failed', snap({ error: true, running: false, text: 'port in use' }), granted, 'Host unavailable', 'warning'],
    ['no session count', snap({ sessions: null }), granted, 'Host unavailable', 'good'],
    ['failed while paused', snap({ error: true, running: false }), granted, 'Host unavailable', 'warning'],
    ['screen recording missing', snap({}), { screen: false }, 'Setup required', 'warning'],
    ['paused', snap({ running: false, text: 'Remote access is paused' }), granted, 'Access paused', 'quiet'],
    ['paused, permissions unknown', snap({ running: false }), null, 'Access paused', 'quiet'],
    ['viewers', snap({ sessions: 2 }), granted, 'Sharing now', 'good'],
    ['serving, nobody there', snap({}), granted, 'Ready to connect', 'good'],
  ];
  for (const [what, snapshot, permissions, text, tone] of cases) {
    const got = statusPill(snapshot, permissions);
    assert.equal(got.text, text, what);
    assert.equal(got.tone, tone, what);
  }
});

test('the access button offers the opposite of the host state, and only while it can be changed', () => {
  assert.deepEqual(accessButton(snap({})), { label: 'Pause access', disabled: false });
  assert.deepEqual(accessButton(snap({ running: false })), { label: 'Resume access', disabled: false });
  assert.deepEqual(accessButton({ status: null }), { label: 'Resume access', disabled: true });
  assert.deepEqual(accessButton(snap({ sessions: null })), { label: 'Pause access', disabled: true });
  assert.deepEqual(accessButton(snap({ error: true, running: false })), { label: 'Resume access', disabled: true });
});
