// The Screens panel's list of what the Mac can show: the host's
// "CaptureSources" set read over "wd", 32 sources a page in the host's order
// (displays, then windows, each by number). `SourcePages` keeps which page is
// shown and which read is awaited; a reply to any other read is ignored, so a
// late answer never replaces a newer page.

import { isObject, isUint, parseJson, type JsonValue } from '../wire/json.js';

export const SOURCES_PAGE = 32;

/** One display or window the host offers. */
export interface SourceRow {
  kind: 'display' | 'window';
  id: number;
  label: string;
  /** A window's title (its application is the label); empty for a display. */
  subtitle: string;
  width: number;
  height: number;
}

export type SourcesResult =
  | { ok: true; skip: number; rows: SourceRow[]; more: boolean }
  | { ok: false; text: string };

/** The read of one page (label, title, kind and size of each source). */
export function sourcesTarget(skip: number): string {
  return `/CaptureSources?$select=kind,id,label,subtitle,width,height&$orderby=kind,id&$skip=${skip}&$top=${SOURCES_PAGE}`;
}

function dimension(v: JsonValue | undefined): number | null {
  return isUint(v, 64) && Number(v) <= 0xffffffff ? Number(v) : null;
}

function sourceRow(v: JsonValue): SourceRow | null {
  if (!isObject(v)) return null;
  const { kind, id, label, subtitle, width, height } = v;
  if (kind !== 'display' && kind !== 'window') return null;
  if (!isUint(id, 64) || Number(id) > 0xffffffff || typeof label !== 'string') return null;
  if (subtitle !== undefined && typeof subtitle !== 'string') return null;
  const w = dimension(width);
  const h = dimension(height);
  if (w === null || h === null) return null;
  return { kind, id: Number(id), label, subtitle: subtitle ?? '', width: w, height: h };
}

/** The host's answer as a person reads it, or the page's rows. */
export function readSourcesReply(status: number, body: string, skip: number): SourcesResult {
  if (status === 429) return { ok: false, text: 'The host is still listing screens. Try again in a moment.' };
  if (status === 403) return { ok: false, text: 'Only the viewer in control can list the screens.' };
  const parsed = parseJson(body);
  if (status !== 200) {
    const err = parsed.ok && isObject(parsed.value) ? parsed.value.error : undefined;
    const message = typeof err === 'string' ? err : isObject(err) && typeof err.message === 'string' ? err.message : '';
    return { ok: false, text: `The host could not list the screens (${message || `status ${status}`}).` };
  }
  const value = parsed.ok && isObject(parsed.value) ? parsed.value.value : undefined;
  if (!Array.isArray(value) || value.length > SOURCES_PAGE) {
    return { ok: false, text: 'The host sent a list of screens this page cannot read.' };
  }
  const rows: SourceRow[] = [];
  for (const item of value) {
    const row = sourceRow(item);
    if (!row) return { ok: false, text: 'The host sent a list of screens this page cannot read.' };
    rows.push(row);
  }
  return { ok: true, skip, rows, more: rows.length === SOURCES_PAGE };
}

/** How a source reads in the list: its label (or kind and number) and title, kind and size. */
export function sourceText(row: SourceRow): string {
  const label = row.label || `${row.kind} ${row.id}`;
  const name = row.subtitle ? `${label} — ${row.subtitle}` : label;
  const size = row.width > 0 && row.height > 0 ? `, ${row.width} × ${row.height}` : '';
  return `${name} (${row.kind} ${row.id}${size})`;
}

export class SourcePages {
  private nextId = 1;
  private awaited: { id: number; skip: number } | null = null;
  /** The first row of the page shown (or asked for). */
  skip = 0;

  /** The read of page `skip` to send; the one awaited from now on. */
  ask(skip: number): { id: number; target: string } {
    const id = this.nextId;
    this.nextId = this.nextId >= 0xffffffff ? 1 : this.nextId + 1;
    this.awaited = { id, skip: Math.max(0, skip) };
    return { id, target: sourcesTarget(this.awaited.skip) };
  }

  /** The awaited read's answer; null for an answer to any other read. */
  reply(r: { id: number; status: number; body: string }): SourcesResult | null {
    if (!this.awaited || r.id !== this.awaited.id) return null;
    const { skip } = this.awaited;
    this.awaited = null;
    const result = readSourcesReply(r.status, r.body, skip);
    if (result.ok) this.skip = skip;
    return result;
  }

  /** Whether a read is on its way. */
  get waiting(): boolean {
    return this.awaited !== null;
  }

  /** The session ended: no answer is awaited any more. */
  reset(): void {
    this.awaited = null;
    this.skip = 0;
  }
}
