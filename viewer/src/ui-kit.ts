// The UI component script: small pieces every page uses (toasts, the
// confirm-free busy state of buttons, the side panel). Kept apart from the
// viewers so the three pages share one cached copy.

export interface TavricUI {
  toast(text: string, kind?: 'info' | 'error'): void;
  busy(button: HTMLButtonElement, label: string | null): void;
  togglePanel(panel: HTMLElement, button: HTMLElement): void;
}

declare global {
  interface Window {
    TavricUI?: TavricUI;
  }
}

const TOAST_MS = 5000;

function toast(text: string, kind: 'info' | 'error' = 'info'): void {
  let host = document.getElementById('toasts');
  if (!host) {
    host = document.createElement('div');
    host.id = 'toasts';
    host.className = 'tv-toasts';
    host.setAttribute('aria-live', 'polite');
    document.body.append(host);
  }
  const el = document.createElement('div');
  el.className = `tv-toast tv-toast-${kind}`;
  el.textContent = text;
  host.append(el);
  setTimeout(() => el.remove(), TOAST_MS);
}

const labels = new WeakMap<HTMLButtonElement, string>();

function busy(button: HTMLButtonElement, label: string | null): void {
  if (label !== null) {
    if (!labels.has(button)) labels.set(button, button.textContent ?? '');
    button.textContent = label;
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
  } else {
    button.textContent = labels.get(button) ?? button.textContent;
    labels.delete(button);
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }
}

function togglePanel(panel: HTMLElement, button: HTMLElement): void {
  panel.hidden = !panel.hidden;
  button.setAttribute('aria-expanded', String(!panel.hidden));
}

window.TavricUI = { toast, busy, togglePanel };
