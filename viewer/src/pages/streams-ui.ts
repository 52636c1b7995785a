// The page's "Screens" panel and the tiles of the streams opened beside the
// primary picture. The panel lists the host's streams (its "workspace") and
// opens another of the Mac's displays or windows by its number; each opened
// stream is painted in a tile of its own over the stage's corner, with a
// button that closes it; the form can also show another source on an open
// tile's stream instead. The panel is offered once the host latched the
// multistream wire (it serves workspaces).

import type { StreamSource, WorkspaceRow } from '../control/codec.js';
import type { StreamSet } from '../session/streams.js';
import { byId } from '../ui/dom.js';

/** The host's reason codes, as a person reads them. */
const REASONS: Record<string, string> = {
  already_open: 'That screen is already open.',
  busy: 'The host is still busy with the last change. Try again in a moment.',
  capture_failed: 'The host could not show that screen. Check its number.',
  not_authorized: 'Only the viewer in control can open and close screens.',
  no_multistream_wire: 'This host shows one screen at a time.',
  no_such_stream: 'That screen is no longer open.',
  over_budget: 'The host cannot show another screen now.',
  over_cap: 'This page shows no more screens.',
  primary_not_removable: 'The main picture cannot be closed.',
  primary_not_swappable: 'The main picture cannot be changed here.',
  rate_limited: 'Too many changes at once. Try again in a moment.',
  secure_desktop: 'The Mac is showing a secure screen.',
  session_gone: 'The session has ended.',
  stopped_by_host: 'The host is stopping.',
  teardown_failed: 'The host could not close that screen.',
};

export function refusalText(reason: string): string {
  return REASONS[reason] ?? `The host refused (${reason || 'no reason given'}).`;
}

function stateText(row: WorkspaceRow): string {
  if (row.state === 'paused') return row.reason ? `paused (${row.reason})` : 'paused';
  return row.state;
}

export class StreamsUi {
  private readonly tiles = new Map<number, { box: HTMLElement; canvas: HTMLCanvasElement; caption: HTMLElement }>();
  private rows: WorkspaceRow[] = [];
  private streams: () => StreamSet | undefined = () => undefined;

  wire(streams: () => StreamSet | undefined): void {
    this.streams = streams;
    byId('btn-streams').addEventListener('click', () => window.TavricUI?.togglePanel(byId('streams-panel'), byId('btn-streams')));
    byId<HTMLFormElement>('streams-add').addEventListener('submit', (e) => {
      e.preventDefault();
      this.openFromForm();
    });
  }

  /** A canvas for a stream the page opened. */
  canvas(sid: number): HTMLCanvasElement | null {
    const held = this.tiles.get(sid);
    if (held) return held.canvas;
    const box = document.createElement('figure');
    box.className = 'stage-tile';
    box.dataset.sid = String(sid);
    const canvas = document.createElement('canvas');
    canvas.setAttribute('aria-label', `Screen ${sid}`);
    const caption = document.createElement('figcaption');
    const close = document.createElement('button');
    close.className = 'tv-button';
    close.textContent = 'Close';
    close.title = 'Close this screen';
    close.addEventListener('click', () => this.streams()?.remove(sid));
    const label = document.createElement('span');
    caption.append(label, close);
    box.append(canvas, caption);
    byId('tiles').append(box);
    this.tiles.set(sid, { box, canvas, caption: label });
    this.caption(sid);
    this.targets();
    return canvas;
  }

  closed(sid: number): void {
    this.tiles.get(sid)?.box.remove();
    this.tiles.delete(sid);
    this.targets();
  }

  /** Where the form opens a source: a new tile, or instead of what an open tile shows. */
  private targets(): void {
    const into = byId<HTMLSelectElement>('add-into');
    const chosen = into.value;
    const fresh = document.createElement('option');
    fresh.value = 'new';
    fresh.textContent = 'beside the main picture';
    const options = [fresh];
    for (const sid of this.tiles.keys()) {
      const o = document.createElement('option');
      o.value = String(sid);
      o.textContent = `instead of Screen ${sid}`;
      options.push(o);
    }
    into.replaceChildren(...options);
    into.value = options.some((o) => o.value === chosen) ? chosen : 'new';
  }

  workspace(rows: WorkspaceRow[]): void {
    this.rows = rows;
    const note = byId('streams-message');
    if (note.dataset.kind === 'info') note.textContent = '';
    for (const sid of this.tiles.keys()) this.caption(sid);
    const list = byId('streams-list');
    list.replaceChildren(
      ...rows.map((row) => {
        const item = document.createElement('li');
        item.dataset.sid = String(row.sid);
        item.dataset.gen = String(row.gen);
        item.dataset.state = row.state;
        const name = row.label || `${row.kind} ${row.id}`;
        item.textContent = `${row.sid === 0 ? 'Main picture' : `Screen ${row.sid}`}: ${name} (${row.kind} ${row.id}) · ${stateText(row)}`;
        return item;
      }),
    );
  }

  refused(reason: string): void {
    this.message(refusalText(reason), 'error');
  }

  /** The session ended: every tile goes. */
  reset(): void {
    for (const sid of [...this.tiles.keys()]) this.closed(sid);
    this.workspace([]);
  }

  private caption(sid: number): void {
    const tile = this.tiles.get(sid);
    if (!tile) return;
    const row = this.rows.find((r) => r.sid === sid);
    tile.caption.textContent = row ? row.label || `${row.kind} ${row.id}` : `Screen ${sid}`;
  }

  private openFromForm(): void {
    const kind = byId<HTMLSelectElement>('add-kind').value;
    const id = Number(byId<HTMLInputElement>('add-id').value);
    if ((kind !== 'display' && kind !== 'window') || !Number.isInteger(id) || id < 0 || id > 0xffffffff) {
      this.message('Enter the number of a display or window of the Mac.', 'error');
      return;
    }
    const source: StreamSource = { kind, id };
    const streams = this.streams();
    if (!streams) {
      this.message('No session is open.', 'error');
      return;
    }
    const into = byId<HTMLSelectElement>('add-into').value;
    if (into !== 'new') {
      streams.swap(Number(into), source);
      this.message('Changing…', 'info');
      return;
    }
    if (!streams.add(source)) {
      this.message(refusalText('over_cap'), 'error');
      return;
    }
    this.message('Opening…', 'info');
  }

  private message(text: string, kind: 'info' | 'error'): void {
    const el = byId('streams-message');
    el.textContent = text;
    el.dataset.kind = kind;
  }
}
