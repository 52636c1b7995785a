// The building blocks every host window page is made of.
import { html, nothing, type TemplateResult } from 'lit-html';
import { spriteIcon } from '../velid/base.js';
import type { Tone } from '../velid/controls.js';

export interface ActionSpec {
  label: string;
  onClick: () => void;
  tone?: Tone;
  icon?: string;
  disabled?: boolean;
  id?: string;
}

export function actionButton(a: ActionSpec): TemplateResult {
  return html`<velid-button
    id=${a.id ?? nothing}
    .label=${a.label}
    .labelled=${true}
    .size=${'sm'}
    .tone=${a.tone ?? 'secondary'}
    .icon=${a.icon ?? ''}
    .disabled=${a.disabled ?? false}
    @click=${a.onClick}
  ></velid-button>`;
}

export function mark(icon: string, size: 'small' | 'large' = 'small'): TemplateResult {
  return html`<span class=${`mark mark-${size}`} aria-hidden="true">${spriteIcon(icon)}</span>`;
}

export function pageHeading(title: string, subtitle?: string, action?: TemplateResult): TemplateResult {
  return html`<header class="page-heading">
    <div>
      <h1 tabindex="-1">${title}</h1>
      ${subtitle ? html`<p class="subtitle">${subtitle}</p>` : nothing}
    </div>
    ${action ?? nothing}
  </header>`;
}

export interface RowSpec {
  mark?: TemplateResult;
  title: TemplateResult | string;
  detail?: TemplateResult | string;
  state?: TemplateResult;
  actions?: TemplateResult[];
  below?: TemplateResult;
  data?: string;
}

export function row(r: RowSpec): TemplateResult {
  return html`<div class="row" data-row=${r.data ?? nothing}>
    <div class="row-main">
      ${r.mark ?? nothing}
      <div class="row-text">
        <div class="row-title">${r.title}</div>
        ${r.detail === undefined ? nothing : html`<div class="row-detail">${r.detail}</div>`}
      </div>
      ${r.state ?? nothing}
      ${r.actions?.length ? html`<div class="row-actions">${r.actions}</div>` : nothing}
    </div>
    ${r.below ?? nothing}
  </div>`;
}

export function section(heading: string, body: TemplateResult, extra?: TemplateResult, label?: string): TemplateResult {
  const id = 'section-' + heading.toLowerCase().replace(/[^a-z]+/g, '-');
  return html`<section class="page-section" aria-labelledby=${label ? nothing : id} aria-label=${label ?? nothing}>
    <div class="section-heading"><h2 id=${id}>${heading}</h2>${extra ?? nothing}</div>
    ${body}
  </section>`;
}

export function card(body: TemplateResult | TemplateResult[], label?: string): TemplateResult {
  return html`<div class="card" role=${label ? 'group' : nothing} aria-label=${label ?? nothing}>${body}</div>`;
}

/** The Settings page's On/Off row: the label in bold and a choice of the same label. */
export function onOffRow(
  label: string,
  value: boolean,
  disabled: boolean,
  onPick: (picked: boolean, choice: HTMLElement & { value: unknown }) => void,
  data?: string,
): TemplateResult {
  return row({
    data: data ?? '',
    title: html`<strong>${label}</strong>`,
    actions: [
      html`<velid-choice
        .label=${label}
        .options=${[
          { value: true, label: 'On' },
          { value: false, label: 'Off' },
        ]}
        .value=${value}
        .disabled=${disabled}
        @change=${(e: CustomEvent) => onPick(e.detail as boolean, e.currentTarget as HTMLElement & { value: unknown })}
      ></velid-choice>`,
    ],
  });
}
