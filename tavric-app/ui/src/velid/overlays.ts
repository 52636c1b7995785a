// The component set's overlays: the modal dialog and the toast host.
import { html, nothing, type TemplateResult } from 'lit-html';
import { define, reactive, spriteIcon, uniqueId, VelidElement } from './base.js';

export interface ShowOptions {
  /** Where focus goes after closing; by default the element focused when the dialog opened. */
  returnFocus?: Element | null;
  /** Picks the element to focus first; by default the first focusable element. */
  initialFocus?: (dialog: HTMLElement) => Element | null | undefined;
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])';

/** A modal dialog: Escape and a click on the backdrop close it; focus returns where it came from. */
export class VelidDialog extends VelidElement {
  declare title: string;
  declare showCloseButton: boolean;
  declare content: TemplateResult | typeof nothing;
  declare footer: TemplateResult | typeof nothing;
  readonly #titleId = uniqueId('dialog-title');
  #returnTo: Element | null = null;

  get open(): boolean {
    return this.querySelector('dialog')?.open ?? false;
  }

  show(options: ShowOptions = {}): void {
    this.renderNow();
    const dialog = this.querySelector('dialog');
    if (!dialog || dialog.open) return;
    this.#returnTo = options.returnFocus ?? document.activeElement;
    dialog.showModal();
    const first = options.initialFocus?.(dialog) ?? dialog.querySelector('.dialog-body ' + FOCUSABLE + ', .dialog-footer ' + FOCUSABLE);
    (first as HTMLElement | null)?.focus();
  }

  close(): void {
    const dialog = this.querySelector('dialog');
    if (dialog?.open) dialog.close();
  }

  #closed(): void {
    const target = this.#returnTo as HTMLElement | null;
    this.#returnTo = null;
    if (target && target.isConnected && typeof target.focus === 'function') target.focus();
    this.dispatchEvent(new Event('close'));
  }

  protected view() {
    return html`<dialog
      class="velid-dialog"
      aria-labelledby=${this.#titleId}
      @close=${() => this.#closed()}
      @click=${(e: MouseEvent) => {
        if (e.target === e.currentTarget) this.close();
      }}
    >
      <div class="dialog-frame">
        <header class="dialog-header">
          <h2 id=${this.#titleId}>${this.title}</h2>
          ${this.showCloseButton
            ? html`<button type="button" class="dialog-close" aria-label="Close" @click=${() => this.close()}>
                ${spriteIcon('close')}
              </button>`
            : nothing}
        </header>
        <div class="dialog-body">${this.content}</div>
        ${this.footer === nothing ? nothing : html`<footer class="dialog-footer">${this.footer}</footer>`}
      </div>
    </dialog>`;
  }
}
reactive(VelidDialog, { title: '', showCloseButton: false, content: nothing, footer: nothing });

export const TOAST_SHOWN_MS = 1800;
export const TOAST_AFTER_LEAVE_MS = 2000;

/** One toast at a time: a new one replaces the old; it stays while hovered or focused. */
export class VelidToast extends HTMLElement {
  #timer: ReturnType<typeof setTimeout> | null = null;
  #held = 0;

  connectedCallback(): void {
    this.setAttribute('role', 'status');
    this.setAttribute('aria-live', 'polite');
    this.hidden = true;
    this.addEventListener('pointerenter', () => this.#hold());
    this.addEventListener('focusin', () => this.#hold());
    this.addEventListener('pointerleave', () => this.#release());
    this.addEventListener('focusout', () => this.#release());
  }

  show(message: string): void {
    this.textContent = message;
    this.hidden = false;
    this.#arm(TOAST_SHOWN_MS);
  }

  #arm(ms: number): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    if (this.#held > 0) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.hidden = true;
    }, ms);
  }

  #hold(): void {
    this.#held += 1;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  #release(): void {
    this.#held = Math.max(0, this.#held - 1);
    if (!this.hidden) this.#arm(TOAST_AFTER_LEAVE_MS);
  }
}

define('velid-dialog', VelidDialog);
define('velid-toast', VelidToast);
