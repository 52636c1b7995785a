// Files on the viewer page: a file dropped on the picture goes to the Mac
// (into the folder of the window it was dropped on, else its Downloads), an
// image pasted goes to the Mac's clipboard, and a file the Mac shares is
// offered as a download the person saves.
//
// The list on the picture ("#transfers") has a row for each file either way:
// an upload shows its progress and a Cancel, a share-out its progress and
// then Save. A file that fails says why in its row; the others go on. What
// the host sends that belongs to no file is said once a connection in the
// list's note and the rest is counted there.

import {
  BulkReader,
  type DropPoint,
  imageMessages,
  MAX_BULK_MESSAGE,
  ShareIn,
} from '../media/files.js';
import { percent, rowText, type UploadRow, Uploads } from '../media/transfers.js';
import type { UplinkPort } from '../session/shared.js';

/** A file from the Mac: arriving, ready to save, or failed. */
interface ShareRow {
  key: number;
  name: string;
  size: number;
  received: number;
  state: 'arriving' | 'ready' | 'failed';
  reason: string;
  url: string;
}

/** A share row's state in words. */
export function shareText(row: Pick<ShareRow, 'state' | 'received' | 'size' | 'reason'>): string {
  if (row.state === 'ready') return '100 %, from the Mac';
  if (row.state === 'failed') return `Not saved: ${row.reason}`;
  const p = row.size > 0 ? Math.min(99, Math.floor((row.received / row.size) * 100)) : 0;
  return `${p} %, from the Mac`;
}

export class FilesUi {
  private nextImageId = 0x8000_0000;
  private nextShareKey = 1;
  private readonly uploads = new Uploads(() => this.render());
  private readonly shares: ShareRow[] = [];
  private shareIn!: ShareIn;
  private reader = this.newReader();
  private problems = 0;
  private lastProblem = '';
  private queued = false;
  /** Pasted images go one after another. */
  private images: Promise<void> = Promise.resolve();

  constructor(
    private readonly uplink: () => UplinkPort | undefined,
    private readonly picture: () => { width: number; height: number },
    private readonly toast: (text: string, kind: 'info' | 'error') => void,
  ) {}

  wire(canvas: HTMLCanvasElement): void {
    canvas.addEventListener('dragover', (ev) => {
      if (ev.dataTransfer?.types.includes('Files')) ev.preventDefault();
    });
    canvas.addEventListener('drop', (ev) => {
      const files = [...(ev.dataTransfer?.files ?? [])];
      if (files.length === 0) return;
      ev.preventDefault();
      const r = canvas.getBoundingClientRect();
      const pic = this.picture();
      const drop: DropPoint | undefined =
        r.width > 0 && r.height > 0 && pic.width > 0
          ? { x: ((ev.clientX - r.left) / r.width) * pic.width, y: ((ev.clientY - r.top) / r.height) * pic.height, width: pic.width, height: pic.height }
          : undefined;
      for (const f of files) this.uploads.add(f, drop);
    });
    document.addEventListener('paste', (ev) => {
      const image = [...(ev.clipboardData?.files ?? [])].find((f) => f.type === 'image/png');
      if (!image) return;
      this.images = this.images.then(() => this.pasteImage(image));
    });
    const list = this.list();
    list?.addEventListener('click', (ev) => {
      const button = (ev.target as HTMLElement).closest('button');
      if (!button) return;
      const key = Number(button.dataset['key']);
      if (button.dataset['act'] === 'cancel') this.uploads.cancel(key);
      else if (button.dataset['act'] === 'dismiss') this.uploads.dismiss(key);
      else if (button.dataset['act'] === 'forget') this.forgetShare(key);
    });
  }

  /** The host's bulk-lane bytes. */
  bulkIn(bytes: Uint8Array): void {
    this.reader.push(bytes);
  }

  /** A new connection: its lane starts with a new message, and waiting uploads go on it. */
  reset(): void {
    this.shareIn.end();
    this.reader = this.newReader();
    this.problems = 0;
    this.lastProblem = '';
    const port = this.uplink();
    if (port) this.uploads.online(port);
    this.render();
  }

  /** The connection went: a file sending or arriving then is lost, and says so. */
  offline(): void {
    this.uploads.offline();
    this.shareIn.end();
  }

  /** Only the viewer in control may send files. */
  setController(on: boolean): void {
    this.uploads.setController(on);
  }

  private newReader(): BulkReader {
    this.shareIn = new ShareIn((d) => this.ready(d), {
      offered: (d) => {
        this.shares.push({ key: this.nextShareKey++, name: d.name, size: d.size, received: 0, state: 'arriving', reason: '', url: '' });
        this.render();
      },
      progress: (_d, received) => {
        const row = this.shares.at(-1);
        if (row) row.received = received;
        this.render();
      },
      failed: (_d, reason) => {
        const row = this.shares.at(-1);
        if (row?.state === 'arriving') {
          row.state = 'failed';
          row.reason = reason;
          this.toast(`${row.name} from the Mac was not saved: ${reason}.`, 'error');
        }
        this.render();
      },
      problem: (text) => this.problem(text),
    });
    const shares = this.shareIn;
    return new BulkReader(
      (m) => shares.onMessage(m),
      (length) => {
        shares.end('the host sent a message the page cannot read past');
        this.problem(
          `The host sent a file message of ${length} bytes (at most ${MAX_BULK_MESSAGE} are allowed); files from the Mac stop until the page connects again.`,
        );
      },
    );
  }

  private problem(text: string): void {
    this.problems++;
    if (this.problems === 1) this.toast(text, 'error');
    this.lastProblem = text;
    this.render();
  }

  private ready(d: { name: string; size: number; parts: Uint8Array[] }): void {
    const row = this.shares.at(-1);
    if (!row || row.state !== 'arriving') return;
    row.state = 'ready';
    row.received = d.size;
    row.url = URL.createObjectURL(new Blob(d.parts as BlobPart[]));
    this.toast(`${row.name} came from the Mac: Save it from the list on the picture.`, 'info');
    this.render();
  }

  private forgetShare(key: number): void {
    const at = this.shares.findIndex((s) => s.key === key);
    if (at < 0 || this.shares[at]?.state === 'arriving') return;
    const [row] = this.shares.splice(at, 1);
    if (row?.url) URL.revokeObjectURL(row.url);
    this.render();
  }

  private list(): HTMLElement | null {
    return document.getElementById('transfers');
  }

  /** Drawn once a frame however many chunks went meanwhile. */
  private render(): void {
    if (this.queued) return;
    this.queued = true;
    const draw = () => {
      this.queued = false;
      this.draw();
    };
    if (typeof requestAnimationFrame === 'function' && document.visibilityState === 'visible') requestAnimationFrame(draw);
    else setTimeout(draw, 0);
  }

  private draw(): void {
    const list = this.list();
    if (!list) return;
    const rows = this.uploads.rows;
    list.hidden = rows.length === 0 && this.shares.length === 0 && this.problems === 0;
    const ul = list.querySelector('ul');
    if (!ul) return;
    // Rows are kept and changed in place, so a button stays put under the pointer while its file sends.
    const old = new Map([...ul.children].map((li) => [(li as HTMLElement).dataset['id'] ?? '', li as HTMLLIElement]));
    const items = [
      ...rows.map((r) => ({ id: `u${r.key}`, draw: (li?: HTMLLIElement) => uploadItem(r, li) })),
      ...this.shares.map((sh) => ({ id: `s${sh.key}`, draw: (li?: HTMLLIElement) => shareItem(sh, li) })),
    ];
    const kept = items.map(({ id, draw }) => {
      const li = draw(old.get(id));
      li.dataset['id'] = id;
      return li;
    });
    kept.forEach((li, i) => {
      if (ul.children[i] !== li) ul.insertBefore(li, ul.children[i] ?? null);
    });
    while (ul.children.length > kept.length) ul.lastElementChild?.remove();
    const note = list.querySelector<HTMLElement>('.transfers-note');
    if (note) {
      note.textContent =
        this.problems === 0 ? '' : this.problems === 1 ? this.lastProblem : `${this.lastProblem} (${this.problems} such messages on this connection)`;
    }
  }

  private async pasteImage(image: File): Promise<void> {
    const lane = this.uplink();
    if (!lane) return;
    const bytes = new Uint8Array(await image.arrayBuffer());
    const id = this.nextImageId++;
    for (const m of imageMessages(id, bytes)) if (!(await lane.bulkFlow(m))) return;
  }
}

/** A row, made or brought up to date: its buttons are made again only when its state changed. */
function item(kind: string, key: number, name: string, value: number, text: string, state: string, li?: HTMLLIElement): { li: HTMLLIElement; fresh: boolean } {
  let fresh = false;
  if (!li) {
    li = document.createElement('li');
    li.className = 'transfer';
    const label = document.createElement('span');
    label.className = 'transfer-name';
    const bar = document.createElement('progress');
    bar.max = 100;
    const words = document.createElement('span');
    words.className = 'transfer-state';
    li.append(label, bar, words);
    fresh = true;
  }
  li.dataset['kind'] = kind;
  li.dataset['key'] = String(key);
  if (li.dataset['state'] !== state) fresh = true;
  li.dataset['state'] = state;
  const [label, bar, words] = [...li.children] as [HTMLElement, HTMLProgressElement, HTMLElement];
  if (label.textContent !== name) label.textContent = name;
  bar.value = value;
  if (words.textContent !== text) words.textContent = text;
  if (fresh) while (li.children.length > 3) li.lastElementChild?.remove();
  return { li, fresh };
}

function button(act: string, key: number, text: string, title: string): HTMLButtonElement {
  const b = document.createElement('button');
  b.className = 'tv-button';
  b.dataset['act'] = act;
  b.dataset['key'] = String(key);
  b.textContent = text;
  b.title = title;
  b.setAttribute('aria-label', act === 'cancel' ? 'Cancel' : 'Take it off the list');
  return b;
}

function uploadItem(r: UploadRow, old?: HTMLLIElement): HTMLLIElement {
  const { li, fresh } = item('upload', r.key, r.name, percent(r), rowText(r), r.state, old);
  if (!fresh) return li;
  if (r.state === 'waiting' || r.state === 'sending') li.append(button('cancel', r.key, 'Cancel', `Stop sending ${r.name}`));
  else li.append(button('dismiss', r.key, '×', 'Take it off the list'));
  return li;
}

function shareItem(s: ShareRow, old?: HTMLLIElement): HTMLLIElement {
  const value = s.state === 'ready' ? 100 : s.size > 0 ? Math.floor((s.received / s.size) * 100) : 0;
  const { li, fresh } = item('share', s.key, s.name, value, shareText(s), s.state, old);
  if (!fresh) return li;
  if (s.state === 'ready') {
    const a = document.createElement('a');
    a.className = 'tv-button';
    a.href = s.url;
    a.download = s.name;
    a.textContent = 'Save';
    a.dataset['share'] = String(s.key);
    li.append(a);
  }
  if (s.state !== 'arriving') li.append(button('forget', s.key, '×', 'Take it off the list'));
  return li;
}
