// Files on the viewer page: a file dropped on the picture goes to the Mac
// (into the folder of the window it was dropped on, else its Downloads), an
// image pasted goes to the Mac's clipboard, and a file the Mac shares is
// saved as a download.

import {
  BulkReader,
  chunkMessage,
  doneMessage,
  type Download,
  FILE_CHUNK,
  FILE_KIND,
  imageMessages,
  MAX_UPLOAD,
  ShareIn,
  uploadOffer,
} from '../media/files.js';
import type { UplinkPort } from '../session/shared.js';

export class FilesUi {
  private nextId = 1;
  private reader = this.newReader();
  /** One upload at a time, as the host takes them. */
  private queue: Promise<void> = Promise.resolve();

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
      const drop =
        r.width > 0 && r.height > 0 && pic.width > 0
          ? { x: ((ev.clientX - r.left) / r.width) * pic.width, y: ((ev.clientY - r.top) / r.height) * pic.height, width: pic.width, height: pic.height }
          : undefined;
      for (const f of files) this.queue = this.queue.then(() => this.upload(f, drop));
    });
    document.addEventListener('paste', (ev) => {
      const image = [...(ev.clipboardData?.files ?? [])].find((f) => f.type === 'image/png');
      if (!image) return;
      this.queue = this.queue.then(() => this.pasteImage(image));
    });
  }

  /** The host's bulk-lane bytes. */
  bulkIn(bytes: Uint8Array): void {
    this.reader.push(bytes);
  }

  /** A new connection's lane starts with a new message. */
  reset(): void {
    this.reader = this.newReader();
  }

  private newReader(): BulkReader {
    const shares = new ShareIn((d) => this.save(d));
    return new BulkReader((m) => shares.onMessage(m));
  }

  private save(d: Download): void {
    const url = URL.createObjectURL(new Blob(d.parts as BlobPart[]));
    const a = document.createElement('a');
    a.href = url;
    a.download = d.name;
    a.dataset['share'] = String(d.id);
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  }

  private async upload(file: File, drop?: { x: number; y: number; width: number; height: number }): Promise<void> {
    const lane = this.uplink();
    if (!lane) return;
    if (file.size > MAX_UPLOAD) {
      this.toast(`${file.name} is larger than 8 GiB and was not sent.`, 'error');
      return;
    }
    const id = this.nextId++;
    if (!(await lane.bulkFlow(uploadOffer(id, file.name, file.size, drop)))) return;
    for (let at = 0; at < file.size; at += FILE_CHUNK) {
      const bytes = new Uint8Array(await file.slice(at, at + FILE_CHUNK).arrayBuffer());
      if (!(await lane.bulkFlow(chunkMessage(FILE_KIND, id, bytes)))) return;
    }
    if (await lane.bulkFlow(doneMessage(FILE_KIND, id))) this.toast(`${file.name} was sent to the Mac.`, 'info');
  }

  private async pasteImage(image: File): Promise<void> {
    const lane = this.uplink();
    if (!lane) return;
    const bytes = new Uint8Array(await image.arrayBuffer());
    const id = this.nextId++;
    for (const m of imageMessages(id, bytes)) if (!(await lane.bulkFlow(m))) return;
  }
}
