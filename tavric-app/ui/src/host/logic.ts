// What the host window's pages read off the host's snapshot, with no DOM:
// the status pill, the live links, the route states, the number checks of
// the dialogs, the appearance record and the in-page activity service.

export interface Route {
  enabled: boolean;
  ready: boolean;
  can_change: boolean;
  url: string;
}

export interface Routes {
  edge?: Route;
  lan?: Route;
  passkey_minutes?: number;
  loopback_url?: string | null;
  organisation: 'unavailable' | 'standalone' | 'root_configured';
}

export interface Status {
  text: string;
  running: boolean;
  error: boolean;
  sessions: number | null;
  streams: string[];
  host_public_key: string | null;
  linked_owner_email: string | null;
}

export interface ActivityEntry {
  id: number;
  title: string;
  detail: string;
  unix_seconds: number;
}

export interface Snapshot {
  access: { name: string | null; routes: Routes | null };
  status: Status | null;
  activity: ActivityEntry[];
  version: string;
  prevent_sleep: boolean | null;
  can_update: boolean;
}

export interface Permissions {
  screen: boolean;
  accessibility: boolean;
}

export type PageId = 'overview' | 'access' | 'help' | 'activity' | 'settings';
export type RouteKey = 'edge' | 'lan';
export type Tone = 'good' | 'warning' | 'quiet';

export interface PageEntry {
  id: PageId;
  label: string;
  icon: string;
}

export const PAGES: readonly PageEntry[] = [
  { id: 'overview', label: 'Overview', icon: 'overview' },
  { id: 'access', label: 'Access', icon: 'key' },
  { id: 'help', label: 'Get help', icon: 'help' },
  { id: 'activity', label: 'Activity', icon: 'activity' },
  { id: 'settings', label: 'Settings', icon: 'settings' },
];

export function isPageId(value: unknown): value is PageId {
  return typeof value === 'string' && PAGES.some((p) => p.id === value);
}

export function helpAvailable(snapshot: Snapshot | null | undefined): boolean {
  return snapshot?.access?.routes?.organisation === 'root_configured';
}

/** The rail's entries: all five while help is available, otherwise the four without it. */
export function railItems(snapshot: Snapshot | null | undefined): PageEntry[] {
  return PAGES.filter((p) => p.id !== 'help' || helpAvailable(snapshot));
}

const known = (n: number | null | undefined): n is number => typeof n === 'number';

export function serving(snapshot: Snapshot | null | undefined): boolean {
  const status = snapshot?.status;
  return Boolean(status) && status!.running === true && status!.error === false;
}

/** The route's link while it is enabled and ready; null otherwise. */
export function liveLink(route: Route | undefined): string | null {
  return route && route.enabled && route.ready ? route.url : null;
}

export function viewersText(count: number | null | undefined): string {
  if (!known(count) || count === 0) return 'No one is connected.';
  if (count === 1) return '1 viewer connected';
  return `${count} viewers connected`;
}

/** The Overview pill: the first rule that holds names the host state. */
export function statusPill(
  snapshot: Snapshot | null | undefined,
  permissions: Permissions | null | undefined,
): { text: string; tone: Tone } {
  const status = snapshot ? snapshot.status : null;
  const setup = Boolean(permissions) && permissions!.screen === false;
  const tone: Tone = (status && status.error) || setup ? 'warning' : status && status.running ? 'good' : 'quiet';
  if (status && (status.error || !known(status.sessions))) return { text: 'Host unavailable', tone };
  if (!status) return { text: 'Starting Tavric', tone };
  if (setup) return { text: 'Setup required', tone };
  if (!status.running) return { text: 'Access paused', tone };
  if (status.sessions! > 0) return { text: 'Sharing now', tone };
  return { text: 'Ready to connect', tone };
}

/** The Overview's access button: the opposite of the host state, usable only while it can be changed. */
export function accessButton(snapshot: Snapshot | null | undefined): { label: string; disabled: boolean } {
  const status = snapshot ? snapshot.status : null;
  const usable = Boolean(status) && known(status!.sessions) && !status!.error;
  return { label: status && status.running ? 'Pause access' : 'Resume access', disabled: !usable };
}

/** The link "Copy access link" offers: the edge route's, failing that the LAN route's, only while serving. */
export function accessLink(snapshot: Snapshot | null | undefined): string | null {
  if (!serving(snapshot)) return null;
  const routes = snapshot!.access.routes;
  return liveLink(routes?.edge) ?? liveLink(routes?.lan);
}

/** The Access page's "host unavailable": no status, no session count, or a failed host. */
export function hostUnavailable(snapshot: Snapshot | null | undefined): boolean {
  const status = snapshot?.status;
  return !status || !known(status.sessions) || status.error;
}

export const ROUTES: readonly { key: RouteKey; title: string; glyph: string; detail: string }[] = [
  { key: 'edge', title: 'From anywhere', glyph: 'globe', detail: 'Sign in and approve new users on this computer.' },
  {
    key: 'lan',
    title: 'On this network',
    glyph: 'wifi',
    detail: 'Connect directly from the same network using your computer account.',
  },
];

export const LAUNCH_CONFIGURATION_SENTENCE = ' This route was turned off in the host\u2019s launch configuration.';

/** The state text of a route row. */
export function routeStateText(snapshot: Snapshot | null | undefined, key: RouteKey, changing: boolean): string {
  if (changing) return 'Changing\u2026';
  const route = snapshot?.access?.routes?.[key];
  if (hostUnavailable(snapshot) || !route) return 'Host unavailable';
  if (!route.enabled) return 'Off';
  if (liveLink(route) !== null && serving(snapshot)) return 'Ready';
  return 'On \u00b7 Unavailable';
}

export function passkeyDetail(minutes: number): string {
  return `Connect with Velid requires a passkey verified within ${minutes} ${minutes === 1 ? 'minute' : 'minutes'}.`;
}

export function disconnectText(count: number): string {
  return count === 1
    ? '1 viewer using this route will be disconnected.'
    : `${count} viewers using this route will be disconnected.`;
}

/** The number a field's text stands for: blank counts as 0. */
export function numberOf(text: string | null | undefined): number {
  return text === null || text === undefined || text.trim() === '' ? 0 : Number(text);
}

/** A whole number within [min, max] whose distance from min is a multiple of step. */
export function inRange(value: number, min: number, max: number, step: number): boolean {
  return Number.isInteger(value) && value >= min && value <= max && (value - min) % step === 0;
}

export const PASSKEY_RANGE_TEXT = 'Enter a whole number between 1 and 65535.';

export interface NumberFieldSpec {
  field: 'page_port' | 'video_width' | 'base_mbps' | 'chroma_mbps';
  label: string;
  min: number;
  max: number;
  step: number;
}

export const SETTINGS_NUMBERS: readonly NumberFieldSpec[] = [
  { field: 'page_port', label: 'Viewer port', min: 1024, max: 65535, step: 1 },
  { field: 'video_width', label: 'Video width (px)', min: 640, max: 7680, step: 2 },
  { field: 'base_mbps', label: 'Base bitrate (Mbps)', min: 1, max: 200, step: 1 },
  { field: 'chroma_mbps', label: 'Chroma bitrate (Mbps)', min: 1, max: 200, step: 1 },
];

export type Identity = 'lamplight' | 'harbour';
export type Scheme = 'dark' | 'light';
export interface Appearance {
  identity: Identity;
  scheme: Scheme;
}

export const APPEARANCE_KEY = 'tavric-host-appearance';

/** The stored appearance record; anything unreadable counts as empty. */
export function parseAppearance(text: string | null | undefined): Appearance {
  let record: unknown = null;
  try {
    record = text ? JSON.parse(text) : null;
  } catch {
    record = null;
  }
  const r = record && typeof record === 'object' ? (record as Record<string, unknown>) : {};
  return { identity: r.identity === 'harbour' ? 'harbour' : 'lamplight', scheme: r.scheme === 'light' ? 'light' : 'dark' };
}

export function appearanceLabels(a: Appearance): { theme: string; lamp: string } {
  return {
    theme: a.identity === 'harbour' ? 'Switch to Lamplight' : 'Switch to Harbour',
    lamp: a.scheme === 'dark' ? 'Switch to Warm mode' : 'Switch to Dim mode',
  };
}

/** The time column: medium date and short time in the user's locale, empty when not a valid date. */
export function formatTime(value: unknown, locale?: string): string {
  if (typeof value !== 'string' && typeof value !== 'number') return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

export interface ActivityRow {
  id: number;
  title: string;
  detail: string;
  time: string;
}

export const ACTIVITY_METADATA = {
  $Version: '4.01',
  $EntityContainer: 'Tavric.Host',
  Tavric: {
    Event: {
      $Kind: 'EntityType',
      $Key: ['id'],
      id: { $Type: 'Edm.Int32' },
      title: { $Type: 'Edm.String' },
      detail: { $Type: 'Edm.String' },
      time: { $Type: 'Edm.String' },
    },
    Host: { $Kind: 'EntityContainer', Activity: { $Collection: true, $Type: 'Tavric.Event' } },
  },
} as const;

function activityRows(entries: readonly ActivityEntry[]): ActivityRow[] {
  return entries.map((e) => {
    const date = new Date(e.unix_seconds * 1000);
    return { id: e.id, title: e.title, detail: e.detail, time: Number.isNaN(date.getTime()) ? '' : date.toISOString() };
  });
}

const SORTABLE = new Set(['id', 'time', 'title', 'detail']);
const collator = new Intl.Collator();

function compareRows(a: ActivityRow, b: ActivityRow, terms: { field: keyof ActivityRow; desc: boolean }[]): number {
  for (const { field, desc } of terms) {
    const x = a[field];
    const y = b[field];
    const c = typeof x === 'number' && typeof y === 'number' ? x - y : collator.compare(String(x), String(y));
    if (c !== 0) return desc ? -c : c;
  }
  return b.id - a.id;
}

function wholeParam(params: URLSearchParams, name: string): number | null {
  const raw = params.get(name);
  if (raw === null) return null;
  const n = Number(raw);
  return Number.isInteger(n) && n >= 0 ? n : null;
}

/**
 * The Activity grid's OData service, answered from memory: entries are read
 * at query time. Only GET on /Activity is served; anything else is 405 "{}".
 */
export function activityService(entries: () => readonly ActivityEntry[]) {
  return async (request: Request): Promise<Response> => {
    if (request.signal?.aborted) throw request.signal.reason ?? new DOMException('Aborted', 'AbortError');
    const url = new URL(request.url, 'http://activity.invalid/');
    if (request.method !== 'GET' || url.pathname !== '/Activity') {
      return new Response('{}', { status: 405, headers: { 'content-type': 'application/json' } });
    }
    const terms = (url.searchParams.get('$orderby') ?? '')
      .split(',')
      .map((t) => t.trim())
      .filter((t) => t !== '')
      .map((t) => {
        const [field = '', dir] = t.split(' ');
        return { field: field as keyof ActivityRow, desc: dir === 'desc' };
      })
      .filter((t) => SORTABLE.has(t.field));
    const rows = activityRows(entries()).sort((a, b) => compareRows(a, b, terms));
    const skip = wholeParam(url.searchParams, '$skip') ?? 0;
    const top = wholeParam(url.searchParams, '$top');
    const value = rows.slice(skip, top === null ? undefined : skip + top);
    return new Response(JSON.stringify({ '@odata.count': rows.length, value }), {
      status: 200,
      headers: { 'content-type': 'application/json' },
    });
  };
}
