// "Choose a screen": the host's list of screens, shown before the session
// for a viewer who signed in with an ID token. 32 sources a page, in the
// host's order; Refresh asks the host for the list again; Skip starts with
// the host's primary display. The host's refusals and its "busy" are said in
// words; a list the page cannot read is said too, and Skip still works.
//
//   const chooser = new ScreenChooser(section, discovery);
//   const pick = await chooser.choice();   // a source, or null for the primary display

import type { StreamSource } from '../control/codec.js';
import { DISCOVERY_PAGE, type DiscoveryState, type ListedSource, type SourceDiscovery } from '../session/sources.js';

/** How a source reads in the list. */
export function listedText(s: ListedSource): string {
  const name = s.label || `${s.kind === 'display' ? 'Display' : 'Window'} ${s.id}`;
  return `${name} (${s.kind} ${s.id})`;
}

/** The status line for a state; empty while nothing needs saying. */
export function stateLine(s: DiscoveryState): string {
  switch (s.kind) {
    case 'connecting':
      return 'Asking the host for its screens…';
    case 'proving':
      return 'Showing the host who you are…';
    case 'listing':
      return `Listing the host's screens… (${s.count} so far)`;
    case 'busy':
    case 'denied':
    case 'failed':
      return s.text;
    case 'listed':
      return s.note || (s.sources.length === 0 ? 'The host offers no screens to choose from.' : '');
  }
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, props: Partial<HTMLElementTagNameMap[K]> = {}): HTMLElementTagNameMap[K] {
  return Object.assign(document.createElement(tag), props);
}

export class ScreenChooser {
  private readonly list: HTMLUListElement;
  private readonly status: HTMLParagraphElement;
  private readonly prev: HTMLButtonElement;
  private readonly next: HTMLButtonElement;
  private readonly pageNote: HTMLSpanElement;
  private sources: ListedSource[] = [];
  private page = 0;
  private settle: ((pick: StreamSource | null) => void) | null = null;
  private readonly picked: Promise<StreamSource | null>;

  constructor(
    private readonly root: HTMLElement,
    private readonly discovery: SourceDiscovery,
  ) {
    this.picked = new Promise((resolve) => (this.settle = resolve));
    root.replaceChildren();
    root.append(el('h1', { textContent: 'Choose a screen' }));
    this.status = el('p', { className: 'tv-message choose-status' });
    this.status.setAttribute('role', 'status');
    this.status.setAttribute('aria-live', 'polite');
    this.list = el('ul', { className: 'choose-list' });
    this.prev = el('button', { className: 'tv-button', textContent: 'Previous', type: 'button' });
    this.next = el('button', { className: 'tv-button', textContent: 'Next', type: 'button' });
    this.pageNote = el('span', { className: 'choose-page' });
    const refresh = el('button', { className: 'tv-button', textContent: 'Refresh', type: 'button' });
    const skip = el('button', { className: 'tv-button tv-primary', textContent: 'Skip', type: 'button' });
    skip.title = "Start with the host's main display";
    refresh.dataset.action = 'refresh';
    skip.dataset.action = 'skip';
    this.prev.dataset.action = 'prev';
    this.next.dataset.action = 'next';
    const nav = el('div', { className: 'choose-nav' });
    nav.append(this.prev, this.pageNote, this.next, refresh, skip);
    root.append(this.status, this.list, nav);
    this.prev.addEventListener('click', () => this.turn(-1));
    this.next.addEventListener('click', () => this.turn(1));
    refresh.addEventListener('click', () => discovery.refresh());
    skip.addEventListener('click', () => this.finish(null));
    this.render(discovery.state);
  }

  /** The person's choice: a source, or null (Skip) for the primary display. */
  choice(): Promise<StreamSource | null> {
    return this.picked;
  }

  /** A new state of the list. */
  update(s: DiscoveryState): void {
    this.render(s);
  }

  private render(s: DiscoveryState): void {
    this.status.textContent = stateLine(s);
    this.status.dataset.kind = s.kind === 'denied' || s.kind === 'failed' || (s.kind === 'listed' && s.note) ? 'error' : 'info';
    this.root.dataset.state = s.kind;
    if (s.kind === 'listed') {
      this.sources = s.sources;
      this.page = Math.min(this.page, Math.max(0, Math.ceil(this.sources.length / DISCOVERY_PAGE) - 1));
    } else if (s.kind === 'denied') {
      // Nothing of a list stands once the host refused.
      this.sources = [];
      this.page = 0;
    }
    this.drawPage();
  }

  private turn(by: number): void {
    const pages = Math.ceil(this.sources.length / DISCOVERY_PAGE);
    this.page = Math.max(0, Math.min(pages - 1, this.page + by));
    this.drawPage();
  }

  private drawPage(): void {
    const pages = Math.ceil(this.sources.length / DISCOVERY_PAGE);
    const shown = this.sources.slice(this.page * DISCOVERY_PAGE, (this.page + 1) * DISCOVERY_PAGE);
    this.list.replaceChildren(
      ...shown.map((s) => {
        const button = el('button', { className: 'tv-button choose-source', textContent: listedText(s), type: 'button' });
        button.dataset.kind = s.kind;
        button.dataset.id = String(s.id);
        button.addEventListener('click', () => this.finish({ kind: s.kind, id: s.id }));
        const item = el('li');
        item.append(button);
        return item;
      }),
    );
    this.prev.disabled = this.page === 0;
    this.next.disabled = this.page >= pages - 1;
    this.pageNote.textContent = pages > 1 ? `${this.page + 1} of ${pages}` : '';
  }

  private finish(pick: StreamSource | null): void {
    this.discovery.stop();
    this.settle?.(pick);
    this.settle = null;
  }
}
