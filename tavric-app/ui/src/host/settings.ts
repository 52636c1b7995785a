// The Settings page: start at login, prevent sleep, the viewer and streaming
// settings editor, and the version line with the update check.
import { signal } from '@preact/signals-core';
import { html, nothing, type TemplateResult } from 'lit-html';
import { actionButton, card, onOffRow, pageHeading, row, section } from './blocks.js';
import { extraPages } from './frame.js';
import { inRange, numberOf, SETTINGS_NUMBERS } from './logic.js';
import { openDiagnostics } from './pages.js';
import { act, call, commandAction, currentPage, dialog, errorText, onEnter, openDialog, refreshAfterChange, report, snapshot, toast } from './state.js';

type Settings = Record<string, unknown>;
type LoginStatus = 'enabled' | 'disabled' | 'approval_required' | 'unavailable' | null;

const settings = signal<Settings | null>(null);
const settingsError = signal('');
const encoderOptions = signal<{ value: string; label: string }[]>([]);
/** undefined: not known yet. */
const loginStatus = signal<LoginStatus | undefined>(undefined);
const loginChanging = signal(false);
const sleepChanging = signal(false);
let loginLoad: Promise<void> | null = null;

async function loadSettings(): Promise<void> {
  try {
    const [s, encoders] = await Promise.all([call<Settings>('get_settings'), call<[string, string][]>('list_encoders')]);
    settings.value = s;
    encoderOptions.value = encoders.map(([value, label]) => ({ value, label }));
    settingsError.value = '';
  } catch (e) {
    settings.value = null;
    settingsError.value = errorText(e);
  }
}

function loadLoginStatus(): Promise<void> {
  if (loginLoad) return loginLoad;
  loginLoad = (async () => {
    try {
      loginStatus.value = await call<LoginStatus>('host_ui_start_at_login');
    } catch {
      loginStatus.value = 'unavailable';
    } finally {
      loginLoad = null;
    }
  })();
  return loginLoad;
}

async function changeLogin(on: boolean): Promise<void> {
  if (loginChanging.value) return;
  loginChanging.value = true;
  try {
    await call('host_ui_set_start_at_login', { on });
  } catch (e) {
    report(e);
  }
  if (loginLoad) await loginLoad;
  await loadLoginStatus();
  loginChanging.value = false;
}

onEnter.settings = () => {
  void loadSettings();
  void loadLoginStatus();
};

/** The window gained focus: the login status may have changed in System Settings. */
export function focusSettings(): void {
  if (currentPage.value === 'settings' && !loginChanging.value) void loadLoginStatus();
}

const LOGIN_DETAIL: Record<string, string> = {
  approval_required: 'Approval needed in macOS Login Items.',
  unavailable: 'Couldn\u2019t verify login status.',
};

function loginRow(): TemplateResult {
  const status = loginStatus.value;
  if (status === null) return html``;
  if (status === 'enabled' || status === 'disabled') {
    return onOffRow('Start at login', status === 'enabled', loginChanging.value, (picked, choice) => {
      choice.value = status === 'enabled';
      void changeLogin(picked);
    }, 'start-at-login');
  }
  const actions =
    status === undefined
      ? []
      : [
          status === 'approval_required'
            ? actionButton({ label: 'Open Login Items', onClick: commandAction('host_ui_open_login_items') })
            : actionButton({ label: 'Try again', disabled: loginChanging.value, onClick: () => void changeLogin(true) }),
          actionButton({ label: 'Turn off', disabled: loginChanging.value, onClick: () => void changeLogin(false) }),
        ];
  return row({
    data: 'start-at-login',
    title: html`<strong>Start at login</strong>`,
    detail: html`<span role="status">${status === undefined ? 'Checking login status\u2026' : LOGIN_DETAIL[status] ?? LOGIN_DETAIL.unavailable}</span>`,
    actions,
  });
}

function sleepRow(): TemplateResult {
  const reported = snapshot.value?.prevent_sleep;
  if (reported === null || reported === undefined) return html``;
  return onOffRow('Prevent sleep', reported, sleepChanging.value, (picked, choice) => {
    choice.value = reported;
    sleepChanging.value = true;
    void (async () => {
      try {
        await call('host_ui_set_prevent_sleep', { on: picked });
        await refreshAfterChange();
      } catch (e) {
        report(e);
      } finally {
        sleepChanging.value = false;
      }
    })();
  }, 'prevent-sleep');
}

/** The editor of the viewer and streaming settings, on a shallow copy of the loaded ones. */
function openEditor(loaded: Settings): void {
  const copy: Settings = { ...loaded };
  const invalid = new Set<string>();
  let error = '';
  const d = dialog();
  const onOff = (label: string, field: string) =>
    onOffRow(label, copy[field] === true, false, (picked) => {
      copy[field] = picked;
    });
  const content = () => html`<p>Host settings apply after restarting Tavric Desktop.</p>
    ${onOff('Allow keyboard and mouse control', 'enable_input')} ${onOff('Notify me when viewers connect', 'notify_connections')}
    <velid-choice
      .label=${'Encoder'}
      .options=${encoderOptions.value}
      .value=${copy.encoder}
      @change=${(e: CustomEvent) => (copy.encoder = e.detail)}
    ></velid-choice>
    <div class="two-columns">
      ${SETTINGS_NUMBERS.map(
        (f) => html`<velid-number-field
          data-field=${f.field}
          .label=${f.label}
          .numericType=${'integer'}
          .min=${f.min}
          .max=${f.max}
          .step=${f.step}
          .validateOn=${'blur'}
          .value=${copy[f.field] as number}
          @value-change=${(e: CustomEvent) => {
            const n = numberOf((e.detail as { value: string | null }).value);
            if (inRange(n, f.min, f.max, f.step)) {
              invalid.delete(f.field);
              copy[f.field] = n;
            } else {
              invalid.add(f.field);
            }
          }}
        ></velid-number-field>`,
      )}
    </div>
    <p class="error-line" role="alert" ?hidden=${!error}>${error}</p>`;
  const save = (restart: boolean) =>
    act(async () => {
      if (invalid.size > 0) {
        error = 'Check the highlighted fields before saving.';
        d.content = content();
        return;
      }
      try {
        await call('save_settings', { new: copy });
      } catch (e) {
        report(e);
        return;
      }
      d.close();
      await loadSettings();
      if (!restart) return toast('Settings saved');
      try {
        await call('restart');
      } catch (e) {
        toast('Settings saved. ' + errorText(e));
      }
    });
  openDialog({
    title: 'Remote access settings',
    content: content(),
    footer: html`${actionButton({ label: 'Cancel', onClick: () => d.close() })}
    ${actionButton({ label: 'Save', tone: 'primary', onClick: save(false) })}
    ${actionButton({ label: 'Save and restart', onClick: save(true) })}`,
  });
}

function settingsPage(): TemplateResult {
  const s = snapshot.value!;
  const loaded = settings.value;
  return html`${pageHeading('Settings')} ${section('Startup and power', card([loginRow(), sleepRow()]))}
    ${section(
      'Remote access',
      html`${settingsError.value ? html`<p role="alert">${settingsError.value}</p>` : nothing}
      ${card(
        row({
          title: html`<strong>Viewer and streaming settings</strong>`,
          detail: 'Keyboard and mouse, notifications, viewer port, and encoding.',
          actions: [
            actionButton({ label: 'Edit settings', icon: 'settings', disabled: !loaded, onClick: () => loaded && openEditor(loaded) }),
          ],
        }),
      )}`,
    )}
    ${section(
      'About and maintenance',
      card(
        row({
          title: html`<strong>Tavric Desktop ${s.version}</strong>`,
          actions: [
            s.can_update
              ? actionButton({ label: 'Check for updates', icon: 'update', onClick: commandAction('host_ui_check_updates') })
              : html``,
            actionButton({ label: 'Diagnostics', icon: 'terminal', onClick: openDiagnostics }),
          ],
        }),
      ),
    )}`;
}

extraPages.settings = settingsPage;
