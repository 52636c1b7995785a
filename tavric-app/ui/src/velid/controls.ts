// The component set's controls: button, text field, number field, choice
// and sidebar. Each renders plain elements in its own light DOM, so the
// page's style sheet reaches them and a test reads them as a person would.
import { html, nothing } from 'lit-html';
import { define, reactive, spriteIcon, uniqueId, VelidElement } from './base.js';

export type Tone = 'primary' | 'secondary' | 'danger';

export class VelidButton extends VelidElement {
  declare label: string;
  declare labelled: boolean;
  declare size: string;
  declare tone: Tone;
  declare icon: string;
  declare disabled: boolean;

  constructor() {
    super();
    // A disabled button swallows clicks before any listener of the page sees them.
    this.addEventListener(
      'click',
      (e) => {
        if (this.disabled) {
          e.preventDefault();
          e.stopImmediatePropagation();
        }
      },
      { capture: true },
    );
  }

  override focus(options?: FocusOptions): void {
    this.querySelector('button')?.focus(options);
  }

  protected view() {
    return html`<button
      type="button"
      class=${`velid-button size-${this.size} tone-${this.tone}`}
      ?disabled=${this.disabled}
      aria-label=${this.labelled ? nothing : this.label}
      title=${this.labelled ? nothing : this.label}
    >${this.icon ? spriteIcon(this.icon) : nothing}${this.labelled ? html`<span>${this.label}</span>` : nothing}</button>`;
  }
}
reactive(VelidButton, { label: '', labelled: true, size: 'md', tone: 'secondary', icon: '', disabled: false });

export class VelidField extends VelidElement {
  declare label: string;
  declare labelled: boolean;
  declare value: string;
  declare keyboard: string;
  readonly #id = uniqueId('field');

  override focus(options?: FocusOptions): void {
    this.querySelector('input')?.focus(options);
  }

  protected view() {
    return html`<label class="velid-field" for=${this.#id}
        ><span class=${this.labelled ? 'field-label' : 'visually-hidden'}>${this.label}</span></label
      ><input
        id=${this.#id}
        type="text"
        inputmode=${this.keyboard === 'email' ? 'email' : nothing}
        autocomplete=${this.keyboard === 'email' ? 'email' : 'off'}
        spellcheck="false"
        .value=${this.value ?? ''}
      />`;
  }
}
reactive(VelidField, { label: '', labelled: true, value: '', keyboard: 'text' });

/** A number field: tells "value-change" with the entered text (null when blank) and marks its own invalid input. */
export class VelidNumberField extends VelidElement {
  declare label: string;
  declare labelled: boolean;
  declare value: number | null;
  declare numericType: 'integer' | 'decimal';
  declare min: number;
  declare max: number;
  declare step: number;
  declare validateOn: 'input' | 'blur';
  #invalid = false;
  readonly #id = uniqueId('number');

  get invalid(): boolean {
    return this.#invalid;
  }

  override focus(options?: FocusOptions): void {
    this.querySelector('input')?.focus(options);
  }

  #check(text: string): void {
    const n = Number(text);
    const whole = this.numericType !== 'integer' || Number.isInteger(n);
    this.#invalid =
      text.trim() === '' ||
      Number.isNaN(n) ||
      !whole ||
      n < this.min ||
      n > this.max ||
      (this.step > 0 && Math.abs((n - this.min) % this.step) > 1e-9);
    this.requestUpdate();
  }

  #tell(e: Event): void {
    const text = (e.target as HTMLInputElement).value;
    this.#check(text);
    this.dispatchEvent(new CustomEvent('value-change', { detail: { value: text.trim() === '' ? null : text }, bubbles: true }));
  }

  protected view() {
    const on = this.validateOn === 'blur' ? 'change' : 'input';
    return html`<label class="velid-field" for=${this.#id}
        ><span class=${this.labelled ? 'field-label' : 'visually-hidden'}>${this.label}</span></label
      ><input
        id=${this.#id}
        type="text"
        inputmode=${this.numericType === 'integer' ? 'numeric' : 'decimal'}
        aria-invalid=${this.#invalid ? 'true' : 'false'}
        .value=${this.value === null || this.value === undefined ? '' : String(this.value)}
        @input=${on === 'input' ? (e: Event) => this.#tell(e) : nothing}
        @change=${on === 'change' ? (e: Event) => this.#tell(e) : nothing}
      />`;
  }
}
reactive(VelidNumberField, {
  label: '',
  labelled: true,
  value: null,
  numericType: 'integer',
  min: -Infinity,
  max: Infinity,
  step: 1,
  validateOn: 'input',
});

export interface ChoiceOption<T = unknown> {
  value: T;
  label: string;
}

/** A segmented choice: takes the picked value itself, then tells "change" with it. */
export class VelidChoice extends VelidElement {
  declare label: string;
  declare options: ChoiceOption[];
  declare value: unknown;
  declare disabled: boolean;

  #pick(value: unknown): void {
    if (this.disabled || value === this.value) return;
    this.value = value;
    this.dispatchEvent(new CustomEvent('change', { detail: value, bubbles: true }));
  }

  protected view() {
    return html`<div class="velid-choice" role="radiogroup" aria-label=${this.label} aria-disabled=${this.disabled}>
      ${this.options.map(
        (o) =>
          html`<button
            type="button"
            role="radio"
            aria-checked=${o.value === this.value ? 'true' : 'false'}
            ?disabled=${this.disabled}
            @click=${() => this.#pick(o.value)}
          >
            ${o.label}
          </button>`,
      )}
    </div>`;
  }
}
reactive(VelidChoice, { label: '', options: [], value: null, disabled: false });

export interface SidebarItem {
  id: string;
  label: string;
  icon?: string;
}

/** The navigation rail: tells a bubbling, cancelable "navigate" with the chosen item's id. */
export class VelidSidebar extends VelidElement {
  declare label: string;
  declare items: SidebarItem[];
  declare value: string;
  declare compact: boolean;
  declare renderIcon: ((item: SidebarItem) => unknown) | null;

  protected view() {
    return html`<nav class=${this.compact ? 'velid-sidebar compact' : 'velid-sidebar'} aria-label=${this.label}>
      <ul>
        ${this.items.map(
          (item) =>
            html`<li>
              <button
                type="button"
                data-page=${item.id}
                aria-current=${item.id === this.value ? 'page' : nothing}
                aria-label=${this.compact ? item.label : nothing}
                title=${this.compact ? item.label : nothing}
                @click=${() => this.dispatchEvent(new CustomEvent('navigate', { detail: item.id, bubbles: true, cancelable: true }))}
              >
                ${this.renderIcon ? this.renderIcon(item) : nothing}
                <span class="sidebar-label">${item.label}</span>
              </button>
            </li>`,
        )}
      </ul>
    </nav>`;
  }
}
reactive(VelidSidebar, { label: '', items: [], value: '', compact: false, renderIcon: null });

define('velid-button', VelidButton);
define('velid-field', VelidField);
define('velid-number-field', VelidNumberField);
define('velid-choice', VelidChoice);
define('velid-sidebar', VelidSidebar);
