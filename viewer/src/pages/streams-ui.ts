// The page's "Screens" panel and the tiles of the streams opened beside the
// primary picture. The panel lists the host's streams (its "workspace") and
// opens another of the Mac's displays or windows by its number; each opened
// stream is painted in a tile of its own over the stage's corner, with a
// button that closes it; the form can also show another source on an open
// tile's stream instead. The panel is offered once the host latched the
// multistream wire (it serves workspaces). Below the host's streams it lists
// what the Mac can show (read over "wd", 32 at a time): a click on a source
// opens it, as the form would.

import type { StreamSource, WorkspaceRow } from '../control/codec.js';
import type { StreamSet } from '../session/streams.js';
import { byId } from '../ui/dom.js';
import { SOURCES_PAGE, SourcePages, sourceText, type SourceRow } from './sources.js';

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
  private readonly pages = new SourcePages();
  private sourceNav: { prev: HTMLButtonElement; next: HTMLButtonElement } | null = null;

  wire(streams: () => StreamSet | undefined): void {
    this.streams = streams;
    this.buildSources();
    byId('btn-streams').addEventListener('click', () => {
      window.TavricUI?.togglePanel(byId('streams-panel'), byId('btn-streams'));
      if (!byId('streams-panel').hidden) this.listSources(this.pages.skip);
    });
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

  /** The host's answer to a read of its sources. */
  sourcesReply(reply: { id: number; status: number; body: string }): void {
    const result = this.pages.reply(reply);
    if (!result) return;
    if (!result.ok) {
      this.message(result.text, 'error');
      this.navigation(false, false);
      return;
    }
    const list = byId('sources-list');
    list.replaceChildren(
      ...result.rows.map((row) => {
        const item = document.createElement('li');
        const open = document.createElement('button');
        open.type = 'button';
        open.className = 'tv-button source-open';
        open.dataset.kind = row.kind;
        open.dataset.id = String(row.id);
        open.textContent = sourceText(row);
        open.title = `Open ${row.label || `${row.kind} ${row.id}`}`;
        open.addEventListener('click', () => this.open(row));
        item.append(open);
        return item;
      }),
    );
    if (result.rows.length === 0) {
      const none = document.createElement('li');
      none.textContent = result.skip === 0 ? 'The Mac offers no screens now.' : 'No more screens.';
      list.append(none);
    }
    this.navigation(result.skip > 0, result.more);
  }

  refused(reason: string): void {
    this.message(refusalText(reason), 'error');
  }

  /** The session ended: every tile goes. */
  reset(): void {
    for (const sid of [...this.tiles.keys()]) this.closed(sid);
    this.workspace([]);
    this.pages.reset();
    byId('sources-list').replaceChildren();
    this.navigation(false, false);
  }

  /** The list of the Mac's sources and its page buttons, under the host's streams. */
  private buildSources(): void {
    const heading = document.createElement('h3');
    heading.textContent = 'On the Mac';
    const list = document.createElement('ul');
    list.id = 'sources-list';
    list.className = 'streams-list';
    const nav = document.createElement('div');
    nav.className = 'sources-nav';
    const button = (id: string, text: string, action: () => void) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.id = id;
      b.className = 'tv-button';
      b.textContent = text;
      b.addEventListener('click', action);
      nav.append(b);
      return b;
    };
    const prev = button('sources-prev', 'Previous', () => this.listSources(this.pages.skip - SOURCES_PAGE));
    const next = button('sources-next', 'Next', () => this.listSources(this.pages.skip + SOURCES_PAGE));
    button('sources-refresh', 'Refresh', () => this.listSources(this.pages.skip));
    this.sourceNav = { prev, next };
    this.navigation(false, false);
    byId('streams-list').after(heading, list, nav);
  }

  private listSources(skip: number): void {
    const streams = this.streams();
    if (!streams) return;
    const ask = this.pages.ask(skip);
    streams.readWebData(ask.id, ask.target);
  }

  private navigation(prev: boolean, next: boolean): void {
    if (!this.sourceNav) return;
    this.sourceNav.prev.disabled = !prev;
    this.sourceNav.next.disabled = !next;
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
    this.open({ kind, id });
  }

  /** Opens `source` where the form points: a new tile, or instead of an open tile's source. */
  private open(source: StreamSource | SourceRow): void {
    const streams = this.streams();
    if (!streams) {
      this.message('No session is open.', 'error');
      return;
    }
    const into = byId<HTMLSelectElement>('add-into').value;
    const wanted: StreamSource = { kind: source.kind, id: source.id };
    if (into !== 'new') {
      streams.swap(Number(into), wanted);
      this.message('Changing…', 'info');
      return;
    }
    if (!streams.add(wanted)) {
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
