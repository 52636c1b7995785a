// The host window's page: the frame, the five pages and the refresh cycle.
import './velid/controls.js';
import './velid/overlays.js';
import './velid/grid.js';
import { buildRail, startContent, wireAppearance } from './host/frame.js';
import { helpAvailable, isPageId } from './host/logic.js';
import { currentPage, listen, call, navigate, refresh, report, snapshot } from './host/state.js';
import { periodicAccess } from './host/access.js';
import { focusSettings } from './host/settings.js';

const PERIOD_MS = 2500;

/** Suppresses the context menu but inside text inputs, text areas, code and editable content. */
function keepContextMenuForText(): void {
  document.addEventListener('contextmenu', (e) => {
    const target = e.target as Element | null;
    if (target?.closest?.('input, textarea, code, [contenteditable=""], [contenteditable="true"]')) return;
    e.preventDefault();
  });
}

function periodic(): void {
  if (document.visibilityState === 'hidden') return;
  void refresh();
  if (currentPage.value === 'access') periodicAccess();
}

async function start(): Promise<void> {
  wireAppearance();
  buildRail();
  startContent();
  listen('host-ui-page', (payload) => {
    const page = payload && typeof payload === 'object' ? (payload as { page?: unknown }).page : payload;
    void (async () => {
      if (page === 'help' && !helpAvailable(snapshot.value)) await refresh();
      navigate(page, true);
    })().catch(report);
  });
  // The first snapshot is asked for alongside the page: the window draws one round trip sooner.
  const first = refresh();
  try {
    const page = await call<unknown>('host_ui_page');
    if (page === 'help') await refresh();
    if (isPageId(page)) navigate(page, false);
  } catch (e) {
    report(e);
  }
  await first;
  setInterval(periodic, PERIOD_MS);
  document.addEventListener('visibilitychange', periodic);
  window.addEventListener('focus', focusSettings);
  keepContextMenuForText();
}

void start().catch(report);
