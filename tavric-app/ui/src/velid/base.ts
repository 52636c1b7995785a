// The component set's base: a custom element that renders its own light DOM
// with lit-html once per microtask after any of its properties changed.
import { html, render, svg, type TemplateResult } from 'lit-html';

export abstract class VelidElement extends HTMLElement {
  #queued = false;

  connectedCallback(): void {
    this.requestUpdate();
  }

  protected requestUpdate(): void {
    if (this.#queued) return;
    this.#queued = true;
    queueMicrotask(() => {
      this.#queued = false;
      if (this.isConnected) render(this.view(), this);
    });
  }

  /** Renders now (used by elements that must be drawn before they are shown). */
  protected renderNow(): void {
    render(this.view(), this);
  }

  protected abstract view(): TemplateResult;
}

/** Declares reactive properties: setting one re-renders the element. */
export function reactive<T extends VelidElement>(cls: { prototype: T }, defaults: Record<string, unknown>): void {
  for (const [name, initial] of Object.entries(defaults)) {
    const slot = Symbol(name);
    Object.defineProperty(cls.prototype, name, {
      configurable: true,
      get(this: Record<symbol, unknown>) {
        return slot in this ? this[slot] : initial;
      },
      set(this: Record<symbol, unknown> & { requestUpdate(): void }, value: unknown) {
        if (this[slot] === value) return;
        this[slot] = value;
        this.requestUpdate();
      },
    });
  }
}

/** One icon of the page's sprite ("i-" + name), drawn in the current text colour. */
export function spriteIcon(name: string, cls = 'icon'): TemplateResult {
  return html`<svg class=${cls} aria-hidden="true" focusable="false">${svg`<use href=${'#i-' + name}></use>`}</svg>`;
}

let nextId = 0;
export function uniqueId(prefix: string): string {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

export function define(name: string, cls: CustomElementConstructor): void {
  if (!customElements.get(name)) customElements.define(name, cls);
}
