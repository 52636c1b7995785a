// The host window page's logic as the pages read the host's snapshot: the
// status pill and access button (the first rule that applies wins, so a
// failed host reads "Host unavailable" whatever else holds, and a paused one
// "Access paused" with "Resume access"), the routes, the number checks of the
// dialogs, the appearance record and the in-page Activity service.
//
//   node --test tavric-app/host_page_test.mjs   (TAVRIC_HOST_UI_TESTS: the bundled logic's folder)
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

const dir = process.env.TAVRIC_HOST_UI_TESTS;
if (!dir) throw new Error('TAVRIC_HOST_UI_TESTS names the folder of the bundled host-logic.mjs');
const logic = await import(pathToFileURL(join(dir, 'host-logic.mjs')).href);
const { statusPill, accessButton } = logic;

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

const route = (over) => ({ enabled: true, ready: true, can_change: true, url: 'https://x.example/', ...over });
const withRoutes = (statusOver, routes) => ({
  access: { name: null, routes: routes === null ? null : { organisation: 'standalone', ...routes } },
  status: statusOver === null ? null : status(statusOver),
  activity: [],
});

test('the access link prefers the edge route, falls back to the LAN and needs the host serving', () => {
  const edge = route({ url: 'https://edge/' });
  const lan = route({ url: 'https://lan/' });
  const cases = [
    ['both live', withRoutes({}, { edge, lan }), 'https://edge/'],
    ['edge not ready', withRoutes({}, { edge: { ...edge, ready: false }, lan }), 'https://lan/'],
    ['edge off', withRoutes({}, { edge: { ...edge, enabled: false }, lan }), 'https://lan/'],
    ['paused', withRoutes({ running: false }, { edge, lan }), null],
    ['failed', withRoutes({ error: true }, { edge, lan }), null],
    ['no status', withRoutes(null, { edge, lan }), null],
    ['no routes', withRoutes({}, null), null],
  ];
  for (const [what, snapshot, want] of cases) assert.equal(logic.accessLink(snapshot), want, what);
});

test('a route row states the first of changing, unavailable, off, ready and on-but-unavailable', () => {
  const cases = [
    ['changing wins', withRoutes({ error: true }, { lan: route() }), 'lan', true, 'Changing…'],
    ['no status', withRoutes(null, { lan: route() }), 'lan', false, 'Host unavailable'],
    ['no session count', withRoutes({ sessions: null }, { lan: route() }), 'lan', false, 'Host unavailable'],
    ['routes null', withRoutes({}, null), 'lan', false, 'Host unavailable'],
    ['route absent', withRoutes({}, { lan: route() }), 'edge', false, 'Host unavailable'],
    ['off', withRoutes({}, { lan: route({ enabled: false }) }), 'lan', false, 'Off'],
    ['ready', withRoutes({}, { lan: route() }), 'lan', false, 'Ready'],
    ['enabled, not ready', withRoutes({}, { lan: route({ ready: false }) }), 'lan', false, 'On · Unavailable'],
    ['ready while paused', withRoutes({ running: false }, { lan: route() }), 'lan', false, 'On · Unavailable'],
  ];
  for (const [what, snapshot, key, changing, want] of cases) assert.equal(logic.routeStateText(snapshot, key, changing), want, what);
});

test('counts read as people do', () => {
  const viewers = [[null, 'No one is connected.'], [undefined, 'No one is connected.'], [0, 'No one is connected.'],
    [1, '1 viewer connected'], [2, '2 viewers connected']];
  for (const [n, want] of viewers) assert.equal(logic.viewersText(n), want, String(n));
  assert.equal(logic.disconnectText(1), '1 viewer using this route will be disconnected.');
  assert.equal(logic.disconnectText(2), '2 viewers using this route will be disconnected.');
  assert.equal(logic.passkeyDetail(1), 'Connect with Velid requires a passkey verified within 1 minute.');
  assert.equal(logic.passkeyDetail(15), 'Connect with Velid requires a passkey verified within 15 minutes.');
});

test('entered numbers are whole, in range and on the step from the minimum; blank is 0', () => {
  const fields = Object.fromEntries(logic.SETTINGS_NUMBERS.map((f) => [f.field, f]));
  const passkey = { min: 1, max: 65535, step: 1 };
  const cases = [
    [passkey, '0', false], [passkey, '65536', false], [passkey, '2.5', false], [passkey, '', false],
    [passkey, 'abc', false], [passkey, '1', true], [passkey, '65535', true],
    [fields.video_width, '641', false], [fields.video_width, '642', true], [fields.video_width, '638', false],
    [fields.video_width, '7680', true], [fields.page_port, '1023', false], [fields.page_port, '65536', false],
    [fields.page_port, '1024', true], [fields.page_port, '65535', true], [fields.base_mbps, '201', false],
    [fields.chroma_mbps, '1', true],
  ];
  for (const [f, text, want] of cases) {
    assert.equal(logic.inRange(logic.numberOf(text), f.min, f.max, f.step), want, `${text} in [${f.min}, ${f.max}] step ${f.step}`);
  }
});

test('the appearance record falls back to lamplight and dark for anything unreadable', () => {
  const cases = [
    [null, 'lamplight', 'dark'], ['not json', 'lamplight', 'dark'], ['[1]', 'lamplight', 'dark'], ['null', 'lamplight', 'dark'],
    ['{"identity":"harbour","scheme":"light"}', 'harbour', 'light'], ['{"identity":"Harbour","scheme":"dim"}', 'lamplight', 'dark'],
  ];
  for (const [text, identity, scheme] of cases) assert.deepEqual(logic.parseAppearance(text), { identity, scheme }, String(text));
  assert.deepEqual(logic.appearanceLabels({ identity: 'harbour', scheme: 'dark' }), { theme: 'Switch to Lamplight', lamp: 'Switch to Warm mode' });
  assert.deepEqual(logic.appearanceLabels({ identity: 'lamplight', scheme: 'light' }), { theme: 'Switch to Harbour', lamp: 'Switch to Dim mode' });
});

test('the help page and its rail entry exist only for a root-configured organisation', () => {
  const ids = (organisation) => logic.railItems({ access: { routes: { organisation } } }).map((p) => p.id);
  assert.deepEqual(ids('root_configured'), ['overview', 'access', 'help', 'activity', 'settings']);
  assert.deepEqual(ids('standalone'), ['overview', 'access', 'activity', 'settings']);
  assert.deepEqual(logic.railItems(null).map((p) => p.id), ['overview', 'access', 'activity', 'settings']);
  for (const id of ['overview', 'help', 'settings']) assert.ok(logic.isPageId(id), id);
  for (const id of ['status', '', null, 'Overview', 'constructor']) assert.ok(!logic.isPageId(id), String(id));
});

test('the Activity service answers GET /Activity from memory, sorted, and 405 to anything else', async () => {
  const entries = [
    { id: 1, title: 'Viewer connected', detail: 'a', unix_seconds: 1_700_000_000 },
    { id: 2, title: 'Access paused', detail: 'b', unix_seconds: 1_700_000_060 },
    { id: 3, title: 'Viewer connected', detail: 'c', unix_seconds: 1_700_000_030 },
    { id: 4, title: 'Viewer connected', detail: 'd', unix_seconds: 1_700_000_030 },
  ];
  let reads = 0;
  const serve = logic.activityService(() => (reads++, entries));
  const get = async (query, init) => {
    const response = await serve(new Request(`http://placeholder/Activity${query}`, init));
    return { status: response.status, body: await response.text() };
  };
  const ids = async (query) => JSON.parse((await get(query)).body).value.map((e) => e.id);

  const all = JSON.parse((await get('')).body);
  assert.equal(all['@odata.count'], 4);
  assert.deepEqual(all.value[0], { id: 4, title: 'Viewer connected', detail: 'd', time: '2023-11-14T22:13:50.000Z' });
  // Equal titles keep the highest id first; an unknown field is dropped; "desc" is the only descending word.
  assert.deepEqual(await ids('?$orderby=title'), [2, 4, 3, 1]);
  assert.deepEqual(await ids('?$orderby=time desc'), [2, 4, 3, 1]);
  assert.deepEqual(await ids('?$orderby=time'), [1, 4, 3, 2]);
  assert.deepEqual(await ids('?$orderby=time DESC'), [1, 4, 3, 2]);
  assert.deepEqual(await ids('?$orderby=secret desc,id'), [1, 2, 3, 4]);
  assert.deepEqual(await ids('?$orderby=id desc&$skip=1&$top=2'), [3, 2]);
  const paged = JSON.parse((await get('?$top=1')).body);
  assert.equal(paged['@odata.count'], 4, 'the count is the total, not the page');

  for (const [method, path] of [['POST', '/Activity'], ['DELETE', '/Activity'], ['GET', '/Other'], ['GET', '/Activity/1']]) {
    const response = await serve(new Request(`http://placeholder${path}`, { method }));
    assert.equal(response.status, 405, `${method} ${path}`);
    assert.equal(await response.text(), '{}');
  }
  const before = reads;
  const aborted = new AbortController();
  aborted.abort();
  await assert.rejects(serve(new Request('http://placeholder/Activity', { signal: aborted.signal })));
  assert.equal(reads, before, 'an aborted request reads nothing');
});

test('the time column is the locale form of a valid instant, and empty otherwise', () => {
  assert.equal(logic.formatTime('not a date', 'en-US'), '');
  assert.equal(logic.formatTime(undefined, 'en-US'), '');
  assert.match(logic.formatTime('2023-11-14T22:13:20.000Z', 'en-US'), /^Nov 1[45], 2023, \d{1,2}:\d{2}\s?[AP]M$/);
});
