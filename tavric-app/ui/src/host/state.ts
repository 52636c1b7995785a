// The host window's state for the window's lifetime, the shell bridge, the
// refresh cycle, navigation, and the dialog and toast every page shares.
import { signal } from '@preact/signals-core';
import { nothing, type TemplateResult } from 'lit-html';
import type { VelidDialog, ShowOptions } from '../velid/overlays.js';
import type { VelidToast } from '../velid/overlays.js';
import type { VelidGrid } from '../velid/grid.js';
import { helpAvailable, isPageId, type PageId, type Permissions, type Snapshot } from './logic.js';

interface PageApi {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (record: unknown) => void): unknown;
}

function api(): PageApi {
  const bridge = (window as unknown as { __TAVRIC__?: PageApi }).__TAVRIC__;
  if (!bridge) throw new Error('The page API is not available.');
  return bridge;
}

/** Calls a page command with its arguments, sent exactly as given. */
export function call<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return api().invoke(command, args) as Promise<T>;
}

/** Subscribes to a page event; the handler gets the event's payload (the bridge hands over {event, payload}). */
export function listen(event: string, handler: (payload: unknown) => void): void {
  api().listen(event, (record: unknown) => {
    const payload = typeof record === 'object' && record !== null ? (record as { payload?: unknown }).payload : undefined;
    handler(payload);
  });
}

/** A failure's text form: the command's own text, or "Error: " and the message for the page's own. */
export function errorText(e: unknown): string {
  return String(e);
}

export const snapshot = signal<Snapshot | null>(null);
export const permissions = signal<Permissions | null>(null);
export const refreshError = signal('');
export const currentPage = signal<PageId>('overview');
export const compact = signal(false);
export const logSending = signal(false);
export const logReference = signal<string | null>(null);

let lastActivityId = 0;
let inFlight: Promise<void> | null = null;

/** The Activity grid while it is on screen. */
export let activityGrid: VelidGrid | null = null;
export function setActivityGrid(grid: VelidGrid | null): void {
  activityGrid = grid;
}

/** Re-reads the snapshot and permissions; a refresh already running is joined. */
export function refresh(): Promise<void> {
  if (inFlight) return inFlight;
  inFlight = (async () => {
    try {
      const [s, p] = await Promise.all([call<Snapshot>('host_ui_snapshot'), call<Permissions>('permissions')]);
      snapshot.value = s;
      permissions.value = p;
      const newest = s.activity?.length ? s.activity[s.activity.length - 1]!.id : 0;
      if (newest !== lastActivityId) {
        lastActivityId = newest;
        if (activityGrid?.isConnected) await activityGrid.refresh();
      }
      refreshError.value = '';
    } catch (e) {
      refreshError.value = errorText(e);
    } finally {
      inFlight = null;
    }
  })();
  return inFlight;
}

/** Waits for a refresh already running, then reads the state after the change. */
export async function refreshAfterChange(): Promise<void> {
  if (inFlight) await inFlight;
  await refresh();
}

export function dialog(): VelidDialog {
  return document.getElementById('dialog') as VelidDialog;
}

export function toast(message: string): void {
  (document.getElementById('toast') as VelidToast).show(message);
}

/** Shows an unhandled failure of an action started from the page. */
export function report(e: unknown): void {
  toast(errorText(e));
}

/** Runs an action; its failure is toasted. */
export function act(action: () => Promise<unknown> | unknown): () => void {
  return () => {
    Promise.resolve()
      .then(action)
      .catch(report);
  };
}

export interface DialogSpec {
  title: string;
  content: TemplateResult;
  footer?: TemplateResult;
  closeButton?: boolean;
  show?: ShowOptions;
}

/** Fills the shared dialog and shows it on the next animation frame. */
export function openDialog(spec: DialogSpec): void {
  const d = dialog();
  d.title = spec.title;
  d.content = spec.content;
  d.footer = spec.footer ?? nothing;
  d.showCloseButton = spec.closeButton ?? false;
  requestAnimationFrame(() => d.show(spec.show));
}

/** Calls a command with fixed arguments, then joins or starts a refresh. */
export function commandAction(command: string, args: Record<string, unknown> = {}): () => void {
  return act(async () => {
    await call(command, args);
    await refresh();
  });
}

/** `copy_text` with the text, then the confirmation; a failure's text becomes the toast instead. */
export async function copyText(text: string, confirmation: string): Promise<void> {
  try {
    await call('copy_text', { text });
    toast(confirmation);
  } catch (e) {
    report(e);
  }
}

/** What a page does on being entered (the Access page loads its users, Settings its settings). */
export const onEnter: Partial<Record<PageId, () => void>> = {};

/** Shows page `p` (ignored unless it is a page id); with `focus`, its heading takes focus. */
export function navigate(p: unknown, focus: boolean): void {
  if (!isPageId(p)) return;
  const page: PageId = p === 'help' && !helpAvailable(snapshot.value) ? 'overview' : p;
  const d = dialog();
  if (d.open) d.close();
  currentPage.value = page;
  if (focus) {
    requestAnimationFrame(() => {
      requestAnimationFrame(() => (document.querySelector('#content h1') as HTMLElement | null)?.focus());
    });
  }
  onEnter[page]?.();
}
