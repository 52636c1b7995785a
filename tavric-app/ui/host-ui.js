// The host window's page: the host's status as its Overview pill names it
// ("Access paused" while the owner has paused remote access), the button
// that pauses or resumes access, and the status line. It re-reads the
// host's snapshot every 2.5 s while the window is visible, and turns to the
// section the program asks for ("host-ui-page").
(function () {
  'use strict';

  // The pill's text and tone for a snapshot (null before the first one) and
  // the permissions (null until known).
  function statusPill(snapshot, permissions) {
    const status = snapshot ? snapshot.status : null;
    const setup = Boolean(permissions) && permissions.screen === false;
    const tone = (status && status.error) || setup ? 'warning' : status && status.running ? 'good' : 'quiet';
    if (status && (status.error || status.sessions === null || status.sessions === undefined)) {
      return { text: 'Host unavailable', tone };
    }
    if (!status) return { text: 'Starting Tavric', tone };
    if (setup) return { text: 'Setup required', tone };
    if (!status.running) return { text: 'Access paused', tone };
    if (status.sessions > 0) return { text: 'Sharing now', tone };
    return { text: 'Ready to connect', tone };
  }

  // The access button: its label, and whether it can be used now.
  function accessButton(snapshot) {
    const status = snapshot ? snapshot.status : null;
    const usable = Boolean(status) && status.sessions !== null && status.sessions !== undefined && !status.error;
    return { label: status && status.running ? 'Pause access' : 'Resume access', disabled: !usable };
  }

  if (typeof module !== 'undefined' && module.exports) module.exports = { statusPill, accessButton };
  const api = typeof window !== 'undefined' ? window.__TAVRIC__ : undefined;
  if (!api) return;

  const PERIOD_MS = 2500;
  const state = { snapshot: null, permissions: null, error: '', inFlight: null };
  const page = document.getElementById('page');

  function render() {
    page.setAttribute('aria-busy', state.snapshot || state.error ? 'false' : 'true');
    const pill = statusPill(state.snapshot, state.permissions);
    const button = accessButton(state.snapshot);
    const status = state.snapshot ? state.snapshot.status : null;
    const pillEl = document.getElementById('status-pill');
    pillEl.textContent = pill.text;
    pillEl.dataset.tone = pill.tone;
    const toggle = document.getElementById('toggle-access');
    toggle.textContent = button.label;
    toggle.disabled = button.disabled;
    document.getElementById('status-text').textContent = status ? status.text : '';
    const error = document.getElementById('refresh-error');
    error.textContent = state.error ? 'Host status could not be refreshed. ' + state.error : '';
    error.hidden = !state.error;
  }

  function refresh() {
    if (state.inFlight) return state.inFlight;
    state.inFlight = Promise.all([api.invoke('host_ui_snapshot', {}), api.invoke('permissions', {})])
      .then(([snapshot, permissions]) => {
        state.snapshot = snapshot;
        state.permissions = permissions;
        state.error = '';
      })
      .catch((e) => {
        state.error = String(e);
      })
      .finally(() => {
        state.inFlight = null;
        render();
      });
    return state.inFlight;
  }

  document.getElementById('toggle-access').addEventListener('click', () => {
    const status = state.snapshot ? state.snapshot.status : null;
    if (!status) return;
    api
      .invoke('host_ui_set_access', { on: !status.running })
      .then(refresh)
      .catch((e) => {
        state.error = String(e);
        render();
      });
  });
  api.listen('host-ui-page', (event) => {
    if (event && event.page) page.dataset.section = String(event.page);
  });
  render();
  void refresh();
  setInterval(() => {
    if (document.visibilityState !== 'hidden') void refresh();
  }, PERIOD_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'hidden') void refresh();
  });
})();
