// The Overview, Activity and Get help pages, and the Diagnostics dialog.
import { html, nothing, type TemplateResult } from 'lit-html';
import { ODataContext, type GridConfig, type VelidGrid } from '../velid/grid.js';
import { actionButton, card, mark, pageHeading, row, section } from './blocks.js';
import {
  ACTIVITY_METADATA,
  accessButton,
  accessLink,
  activityService,
  formatTime,
  helpAvailable,
  liveLink,
  statusPill,
  viewersText,
  type Snapshot,
} from './logic.js';
import {
  act,
  call,
  commandAction,
  copyText,
  dialog,
  errorText,
  logReference,
  logSending,
  navigate,
  openDialog,
  permissions,
  refresh,
  setActivityGrid,
  snapshot,
  toast,
} from './state.js';

function summaryCard(s: Snapshot): TemplateResult {
  const status = s.status;
  const pill = statusPill(s, permissions.value);
  const access = accessButton(s);
  const link = accessLink(s);
  const showText = status && (status.error || status.sessions === null || status.sessions === undefined);
  return card(
    html`<div class="summary">
      ${mark('overview', 'large')}
      <div class="summary-text">
        <h2>${s.access.name ?? 'Tavric host'}</h2>
        <p class="platform">macOS</p>
      </div>
      <p class="status-pill" id="status-pill" role="status" data-tone=${pill.tone}>${pill.text}</p>
    </div>
    ${showText ? html`<p class="status-detail">${status!.text}</p>` : nothing}
    <div class="summary-actions">
      ${link
        ? actionButton({
            label: 'Copy access link',
            icon: 'link',
            tone: 'primary',
            onClick: act(() => copyText(link, 'Access link copied')),
          })
        : nothing}
      ${actionButton({
        id: 'toggle-access',
        label: access.label,
        icon: status?.running ? 'pause' : 'play',
        disabled: access.disabled,
        onClick: commandAction('host_ui_set_access', { on: !status?.running }),
      })}
    </div>`,
    'Host status',
  );
}

function setupSection(): TemplateResult {
  const p = permissions.value;
  if (!p || (p.screen && p.accessibility)) return html``;
  const rows = [
    p.screen
      ? row({ mark: mark('check'), title: 'Screen Recording', detail: 'Granted' })
      : row({
          mark: mark('screen'),
          title: 'Screen Recording',
          detail: 'Required to show this computer to a viewer.',
          actions: [
            actionButton({ label: 'Open System Settings', onClick: commandAction('open_privacy', { which: 'screen' }) }),
            actionButton({ label: 'Restart to apply', onClick: commandAction('restart') }),
          ],
        }),
  ];
  if (!p.accessibility) {
    rows.push(
      row({
        mark: mark('info'),
        title: 'Accessibility',
        detail: 'Allow remote input when you grant control.',
        actions: [
          actionButton({ label: 'Allow keyboard and mouse', onClick: commandAction('request_accessibility') }),
          actionButton({
            label: 'Open Accessibility settings',
            onClick: commandAction('open_privacy', { which: 'accessibility' }),
          }),
        ],
      }),
    );
  }
  return section('Set up remote access', card(rows));
}

function identitySection(s: Snapshot): TemplateResult {
  const status = s.status;
  const key = status?.host_public_key ?? null;
  const owner = status?.linked_owner_email ?? (key ? 'No account linked' : 'Unavailable');
  return section(
    'Device identity',
    card([
      row({ mark: mark('person'), title: 'Linked owner', detail: owner }),
      row({
        mark: mark('key'),
        title: 'Host public key',
        detail: key ? html`<code>${key}</code>` : 'Unavailable',
        actions: key
          ? [actionButton({ label: 'Copy public key', icon: 'copy', onClick: act(() => copyText(key, 'Host public key copied')) })]
          : [],
      }),
    ]),
  );
}

function sessionsSection(s: Snapshot): TemplateResult {
  const status = s.status;
  const streams = status?.streams ?? [];
  const sessions = status?.sessions;
  const known = typeof sessions === 'number';
  const stop = streams.length
    ? actionButton({ label: 'Stop extra screens', icon: 'shared', onClick: commandAction('host_ui_stop_extra') })
    : undefined;
  return section(
    'Active sessions',
    card([
      row({
        mark: mark('person'),
        title: known ? viewersText(sessions) : 'Session status unavailable',
        ...(known && sessions > 0 ? { detail: streams.length ? 'Main screen and extra screens' : 'Main screen' } : {}),
        actions:
          known && sessions > 0
            ? [actionButton({ label: 'Send a file', icon: 'file', onClick: commandAction('host_ui_send_file') })]
            : [],
      }),
      ...streams.map((label) => html`<div class="row stream-row">${mark('screen')}<span>${label}</span></div>`),
    ]),
    stop,
  );
}

export function overviewPage(s: Snapshot): TemplateResult {
  return html`${pageHeading('This computer')} ${summaryCard(s)} ${setupSection()} ${identitySection(s)}
  ${sessionsSection(s)}
  ${helpAvailable(s)
    ? card(
        row({
          mark: mark('help'),
          title: html`<h2>Get help</h2>`,
          detail: 'Check permissions and find host diagnostics.',
          actions: [actionButton({ label: 'Get help', icon: 'arrow', onClick: () => navigate('help', true) })],
        }),
      )
    : nothing}`;
}

/** The Activity grid's data context: the latest snapshot's entries, read at query time. */
export const activityContext = new ODataContext(
  ACTIVITY_METADATA,
  activityService(() => snapshot.value?.activity ?? []),
);

const ACTIVITY_GRID: GridConfig = {
  view: { columns: [{ field: 'time', width: 166 }, { field: 'title' }, { field: 'detail' }], sort: [{ field: 'time', descending: true }], filters: [], frozenColumns: 0 },
  presentation: { titles: { time: 'Time', title: 'Event', detail: 'Detail' } },
  policy: { filterable: false, groupable: false, editable: false, movable: false, selectable: false },
  chrome: { toolbar: false, headerMenu: false, filterRow: false },
  renderers: { time: (v) => formatTime(v) },
  emptyText: 'No activity yet.',
};

let grid: VelidGrid | null = null;

function activityGrid(): VelidGrid {
  if (!grid) {
    grid = document.createElement('velid-grid') as VelidGrid;
    grid.label = 'Host activity';
    grid.entitySet = 'Activity';
    grid.context = activityContext;
    grid.config = ACTIVITY_GRID;
    setActivityGrid(grid);
  }
  return grid;
}

export function activityPage(): TemplateResult {
  return html`${pageHeading('Activity', 'Recent events observed while Tavric Desktop is running.')}
    <div class="card activity-card">${activityGrid()}</div>`;
}

export function helpPage(): TemplateResult {
  return html`${pageHeading('Get help')}
  ${card(
    row({
      mark: mark('screen', 'large'),
      title: html`<h2>Check remote access</h2>`,
      detail: 'Check permission to share your screen and see whether the host is accepting connections.',
      actions: [actionButton({ label: 'See host status', icon: 'arrow', onClick: () => navigate('overview', true) })],
    }),
  )}
  ${card(
    row({
      mark: mark('terminal', 'large'),
      title: html`<h2>Troubleshoot this computer</h2>`,
      detail: 'Find the installed version or open the local log folder.',
      actions: [
        actionButton({ label: 'Diagnostics', icon: 'terminal', onClick: openDiagnostics }),
        actionButton({ label: 'Open logs', onClick: commandAction('host_ui_open_logs') }),
      ],
    }),
  )}`;
}

let diagnosticsOpen = false;
let diagnosticsFacts: { version: string; host: string; lan: string | null; status: string } | null = null;
let replyEmail = '';
let sendStatus = '';

function diagnosticsContent(): TemplateResult {
  const f = diagnosticsFacts!;
  const line = logSending.value ? 'Sending logs\u2026' : sendStatus;
  return html`<dl class="facts">
      <dt>Version</dt>
      <dd>${f.version}</dd>
      <dt>Host</dt>
      <dd>${f.host}</dd>
      <dt>LAN address</dt>
      <dd>${f.lan ? html`<code>${f.lan}</code>` : 'Unavailable'}</dd>
      <dt>Status</dt>
      <dd>${f.status}</dd>
    </dl>
    <p>Send recent diagnostic events, system details and this host\u2019s public key, when available, to Tavric Support.</p>
    <velid-field
      .label=${'Reply email (optional)'}
      .labelled=${true}
      .keyboard=${'email'}
      .value=${replyEmail}
      @input=${(e: Event) => (replyEmail = (e.target as HTMLInputElement).value)}
    ></velid-field>
    <p>Enter an email if you\u2019d like support to be able to contact you.</p>
    <div class="send-status">
      <p role="status" id="log-status">${line}</p>
      ${logReference.value && !logSending.value
        ? actionButton({
            label: 'Copy reference',
            icon: 'copy',
            onClick: act(() => copyText(logReference.value!, 'Log reference copied')),
          })
        : nothing}
    </div>`;
}

function redrawDiagnostics(): void {
  if (diagnosticsOpen) dialog().content = diagnosticsContent();
}

async function sendLogs(): Promise<void> {
  if (logSending.value) return;
  logSending.value = true;
  redrawDiagnostics();
  try {
    const reference = await call<string>('host_ui_send_logs', { replyEmail });
    logReference.value = reference;
    sendStatus = 'Log reference ' + reference;
    toast('Logs sent. Reference ' + reference);
  } catch (e) {
    sendStatus = errorText(e);
    toast(sendStatus);
  } finally {
    logSending.value = false;
    redrawDiagnostics();
  }
}

async function copyDiagnostics(): Promise<void> {
  let text: string;
  try {
    text = await call<string>('host_ui_diagnostics');
  } catch (e) {
    toast(errorText(e));
    return;
  }
  await copyText(text, 'Diagnostics copied');
}

export function openDiagnostics(): void {
  const s = snapshot.value;
  diagnosticsFacts = {
    version: s?.version ?? '',
    host: s?.access.name ?? 'Unregistered',
    lan: liveLink(s?.access.routes?.lan),
    status: s?.status?.text ?? 'Starting Tavric',
  };
  replyEmail = '';
  sendStatus = logReference.value ? 'Log reference ' + logReference.value : '';
  diagnosticsOpen = true;
  dialog().addEventListener('close', () => (diagnosticsOpen = false), { once: true });
  openDialog({
    title: 'Diagnostics',
    closeButton: true,
    content: diagnosticsContent(),
    footer: html`${actionButton({ label: 'Open logs', icon: 'terminal', onClick: commandAction('host_ui_open_logs') })}
    ${actionButton({ label: 'Copy diagnostics', icon: 'copy', onClick: act(copyDiagnostics) })}
    ${actionButton({ label: 'Send logs', tone: 'primary', onClick: act(sendLogs) })}`,
  });
}

export { refresh };
