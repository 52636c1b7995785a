// The Access page: the two routes with their host-confirmed switches, the
// approved users, connection verification and pre-authorization.
import { signal } from '@preact/signals-core';
import { html, nothing, type TemplateResult } from 'lit-html';
import { actionButton, card, mark, pageHeading, row, section } from './blocks.js';
import { extraPages } from './frame.js';
import {
  disconnectText,
  hostUnavailable,
  inRange,
  LAUNCH_CONFIGURATION_SENTENCE,
  liveLink,
  numberOf,
  passkeyDetail,
  PASSKEY_RANGE_TEXT,
  ROUTES,
  routeStateText,
  serving,
  type RouteKey,
} from './logic.js';
import {
  act,
  call,
  copyText,
  currentPage,
  dialog,
  errorText,
  onEnter,
  openDialog,
  refresh,
  refreshAfterChange,
  report,
  snapshot,
  toast,
} from './state.js';

export interface ApprovedAccount {
  email: string;
  provider: string;
  subject: string;
  status: string;
}

interface RouteChange {
  status: string;
  disconnected?: number;
  sessions?: number;
}

const approved = signal<ApprovedAccount[] | null>(null);
const approvedError = signal('');
const changing = signal<RouteKey | null>(null);
let loading: Promise<void> | null = null;

function loadApproved(): Promise<void> {
  if (loading) return loading;
  loading = (async () => {
    try {
      approved.value = await call<ApprovedAccount[]>('list_paired');
      approvedError.value = '';
    } catch (e) {
      approvedError.value = errorText(e);
    } finally {
      loading = null;
    }
  })();
  return loading;
}

async function reloadApproved(): Promise<void> {
  if (loading) await loading;
  await loadApproved();
}

/** The periodic check joins a load that is already running. */
export function periodicAccess(): void {
  void loadApproved();
}

onEnter.access = () => void reloadApproved();

const routeOf = (key: RouteKey) => snapshot.value?.access.routes?.[key];
const titleOf = (key: RouteKey) => ROUTES.find((r) => r.key === key)!.title;
const servingLink = (key: RouteKey) => (serving(snapshot.value) ? liveLink(routeOf(key)) : null);

/** Asks before cutting viewers off; answers false at once when the page moved on or a dialog is open. */
function confirmTurnOff(key: RouteKey, sessions: number, switchEl: HTMLElement): Promise<boolean> {
  const d = dialog();
  if (currentPage.value !== 'access' || d.open) return Promise.resolve(false);
  return new Promise((resolve) => {
    let confirmed = false;
    d.title = `Turn off access \u00b7 ${titleOf(key)}?`;
    d.showCloseButton = false;
    d.content = html`<p>${disconnectText(sessions)}</p>`;
    d.footer = html`${actionButton({ label: 'Cancel', onClick: () => d.close() })}
    ${actionButton({
      label: 'Turn off access',
      tone: 'danger',
      onClick: () => {
        confirmed = true;
        d.close();
      },
    })}`;
    requestAnimationFrame(() => {
      if (currentPage.value !== 'access' || d.open) return resolve(false);
      d.addEventListener('close', () => resolve(confirmed), { once: true });
      d.show({ returnFocus: switchEl, initialFocus: (el) => el.querySelector('.dialog-footer velid-button button') });
    });
  });
}

async function changeRoute(key: RouteKey, switchEl: HTMLElement): Promise<void> {
  const route = routeOf(key);
  if (changing.value !== null || !route) return;
  changing.value = key;
  try {
    const on = !route.enabled;
    let answer = await call<RouteChange>('host_ui_set_route', { route: key, on, confirmed: false });
    if (answer.status === 'confirm_required') {
      if (!(await confirmTurnOff(key, answer.sessions ?? 0, switchEl))) return;
      answer = await call<RouteChange>('host_ui_set_route', { route: key, on, confirmed: true });
    }
    if (answer.status !== 'applied') throw new Error('The host could not apply the route change.');
    await refreshAfterChange();
  } catch (e) {
    report(e);
  } finally {
    changing.value = null;
  }
}

async function showQr(key: RouteKey, link: string): Promise<void> {
  let svg: string | null;
  try {
    svg = await call<string | null>('qr_svg', { text: link });
  } catch (e) {
    report(e);
    return;
  }
  if (servingLink(key) !== link || currentPage.value !== 'access' || changing.value !== null) return;
  openDialog({
    title: titleOf(key),
    closeButton: true,
    content: html`${svg
        ? html`<img class="qr" alt="QR code for the access link" width="176" height="176" src=${'data:image/svg+xml,' + encodeURIComponent(svg)} />`
        : nothing}
      <code>${link}</code>`,
    footer: actionButton({
      label: 'Copy link',
      icon: 'copy',
      onClick: act(async () => {
        if (servingLink(key) === link) return copyText(link, 'Link copied');
        dialog().close();
        toast('This access link is unavailable.');
      }),
    }),
  });
}

function routeRow(r: (typeof ROUTES)[number]): TemplateResult {
  const s = snapshot.value;
  const route = routeOf(r.key);
  const available = !hostUnavailable(s);
  const stateId = `route-state-${r.key}`;
  const link = servingLink(r.key);
  const busy = changing.value === r.key;
  const detail = r.detail + (available && route && !route.can_change ? LAUNCH_CONFIGURATION_SENTENCE : '');
  const toggle =
    route && available
      ? html`<button
          type="button"
          role="switch"
          class="velid-switch"
          data-route=${r.key}
          aria-label=${r.title}
          aria-describedby=${stateId}
          aria-checked=${route.enabled ? 'true' : 'false'}
          aria-disabled=${changing.value !== null ? 'true' : nothing}
          ?disabled=${!route.can_change}
          @click=${(e: Event) => void changeRoute(r.key, e.currentTarget as HTMLElement)}
        ></button>`
      : nothing;
  return row({
    data: r.key,
    mark: mark(r.glyph),
    title: html`<strong>${r.title}</strong>`,
    detail,
    state: html`<span class="route-state" id=${stateId} role="status">${routeStateText(s, r.key, busy)}</span>${toggle}`,
    below: link
      ? html`<div class="route-link">
          <code>${link}</code>
          ${actionButton({ label: 'Copy link', icon: 'copy', disabled: busy, onClick: act(() => copyText(link, 'Link copied')) })}
          ${actionButton({ label: 'Show QR code', disabled: busy, onClick: act(() => showQr(r.key, link)) })}
        </div>`
      : html``,
  });
}

function revoke(user: ApprovedAccount): void {
  const name = user.email || user.subject;
  const d = dialog();
  openDialog({
    title: 'Revoke access?',
    content: html`<p>${name} will need approval to reconnect.</p>
      <p>Any live session using this account ends when its access is checked again.</p>`,
    footer: html`${actionButton({ label: 'Cancel', onClick: () => d.close() })}
    ${actionButton({
      label: 'Revoke access',
      tone: 'danger',
      onClick: act(async () => {
        d.close();
        await call('revoke_paired', { provider: user.provider, subject: user.subject });
        await reloadApproved();
        await refresh();
        toast('Approval removed');
      }),
    })}`,
  });
}

function approvedSection(): TemplateResult {
  const list = approved.value;
  const error = approvedError.value;
  let body: TemplateResult;
  if (list && list.length) {
    body = card(
      list.map((u) =>
        row({
          mark: mark('shield'),
          title: html`<strong>${u.email || u.subject}</strong>`,
          detail: `${u.provider} \u00b7 ${u.status}`,
          actions: [actionButton({ label: 'Revoke', icon: 'close', onClick: () => revoke(u) })],
        }),
      ),
    );
  } else if (error) {
    body = html``;
  } else {
    body = html`<p class="empty" role="status">${list ? 'No users have been approved.' : 'Loading approved users\u2026'}</p>`;
  }
  return section(
    'Approved users',
    html`${error ? html`<p role="alert">Approved users could not be loaded. ${error}</p>` : nothing}${body}`,
  );
}

function changeInterval(current: number): void {
  let text: string | null = String(current);
  let error = '';
  const d = dialog();
  const content = () => html`<velid-number-field
      .label=${'Maximum age in minutes'}
      .numericType=${'integer'}
      .min=${1}
      .max=${65535}
      .step=${1}
      .value=${current}
      @value-change=${(e: CustomEvent) => (text = (e.detail as { value: string | null }).value)}
    ></velid-number-field>
    <p>Applies when a viewer starts a connection to this computer. Active sessions continue.</p>
    <p class="error-line" role="alert" ?hidden=${!error}>${error}</p>`;
  openDialog({
    title: 'Passkey verification',
    content: content(),
    footer: html`${actionButton({ label: 'Cancel', onClick: () => d.close() })}
    ${actionButton({
      label: 'Save',
      tone: 'primary',
      onClick: act(async () => {
        const minutes = numberOf(text);
        if (!inRange(minutes, 1, 65535, 1)) {
          error = PASSKEY_RANGE_TEXT;
          d.content = content();
          return;
        }
        await call('host_ui_set_passkey_minutes', { minutes });
        d.close();
        await refresh();
        toast('Passkey interval saved');
      }),
    })}`,
  });
}

async function viewFingerprint(): Promise<void> {
  const fp = await call<string | null>('get_cert_fp');
  openDialog({
    title: 'LAN certificate fingerprint',
    closeButton: true,
    content: html`<code>${fp ?? 'The host certificate is unavailable.'}</code>`,
    ...(fp
      ? { footer: actionButton({ label: 'Copy fingerprint', icon: 'copy', onClick: act(() => copyText(fp, 'Fingerprint copied')) }) }
      : {}),
  });
}

const PROVIDERS = ['Velid', 'Google', 'GitHub', 'Microsoft', 'Apple'].map((label) => ({ value: label.toLowerCase(), label }));

function preauthorize(): void {
  let provider = 'velid';
  let email = '';
  let subject = '';
  let error = '';
  const d = dialog();
  const content = () => html`<p>This account can connect without a local approval prompt. Enter the provider's stable account ID.</p>
    <velid-choice
      .label=${'Identity provider'}
      .options=${PROVIDERS}
      .value=${provider}
      @change=${(e: CustomEvent) => (provider = e.detail as string)}
    ></velid-choice>
    <velid-field
      .label=${'Email (optional)'}
      .keyboard=${'email'}
      .value=${email}
      @input=${(e: Event) => (email = (e.target as HTMLInputElement).value)}
    ></velid-field>
    <velid-field
      .label=${'Provider account ID'}
      .value=${subject}
      @input=${(e: Event) => (subject = (e.target as HTMLInputElement).value)}
    ></velid-field>
    <p class="error-line" role="alert" ?hidden=${!error}>${error}</p>`;
  const fail = (text: string) => {
    error = text;
    d.content = content();
  };
  openDialog({
    title: 'Pre-authorize a user',
    content: content(),
    footer: html`${actionButton({ label: 'Cancel', onClick: () => d.close() })}
    ${actionButton({
      label: 'Pre-authorize identity',
      tone: 'primary',
      onClick: act(async () => {
        if (subject.trim() === '') return fail('Enter the provider account ID.');
        try {
          await call('preauthorize_identity', { provider, email, subject });
        } catch (e) {
          return fail(errorText(e));
        }
        await reloadApproved();
        d.close();
        toast('User pre-authorized');
      }),
    })}`,
  });
}

function accessPage(): TemplateResult {
  const s = snapshot.value!;
  const routes = s.access.routes;
  const minutes = routes?.passkey_minutes;
  return html`${pageHeading(
      'Access',
      undefined,
      actionButton({
        label: 'Open viewer',
        icon: 'overview',
        disabled: !(serving(s) && routes?.loopback_url),
        onClick: act(async () => {
          await call('host_ui_open_viewer');
          await refresh();
        }),
      }),
    )}
    ${section('Reach this computer', card(ROUTES.map(routeRow)))} ${approvedSection()}
    ${section(
      'Connection verification',
      card([
        typeof minutes === 'number' && minutes !== 0
          ? row({
              mark: mark('key'),
              title: html`<strong>Velid passkey</strong>`,
              detail: passkeyDetail(minutes),
              actions: [actionButton({ label: 'Change interval', disabled: hostUnavailable(s), onClick: () => changeInterval(minutes) })],
            })
          : html``,
        row({
          mark: mark('shield'),
          title: html`<strong>LAN certificate</strong>`,
          detail: 'Compare the fingerprint with the certificate seen by your viewer.',
          actions: [actionButton({ label: 'View fingerprint', onClick: act(viewFingerprint) })],
        }),
      ]),
    )}
    ${section(
      'Advanced access',
      card(
        row({
          mark: mark('person'),
          title: html`<strong>Pre-authorize a user</strong>`,
          detail: 'Give a trusted account standing access before it first connects.',
          actions: [actionButton({ label: 'Pre-authorize', onClick: preauthorize })],
        }),
      ),
      undefined,
      'Advanced access',
    )}`;
}

extraPages.access = accessPage;
