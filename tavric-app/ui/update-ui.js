// The update window's page: the offered release, its notes and the three
// choices; after "Install update", the download's progress in one line.
// It talks to the updater through "update_info", "update_ready",
// "update_decision" and the event "update-progress" only.
(function () {
  'use strict';

  // The progress line for `downloaded` of `total` bytes (0: length unknown).
  function progressText(downloaded, total) {
    if (!(total > 0)) return 'Downloading\u2026 ' + (downloaded / 1048576).toFixed(1) + ' MB';
    // In whole numbers, halves upward: 995 of 1,000 is 100.
    const percent = Math.min(100, Math.floor((200 * downloaded + total) / (2 * total)));
    if (percent >= 100) return 'Installing\u2026';
    return 'Downloading\u2026 ' + percent + '%';
  }

  if (typeof module !== 'undefined' && module.exports) module.exports = { progressText };
  const api = typeof window !== 'undefined' ? window.__TAVRIC__ : undefined;
  if (!api) return;

  const state = { prompt: null, sent: null, progress: 'Preparing download\u2026' };
  const root = document.getElementById('update-content');

  function el(tag, attrs, children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'text') node.textContent = v;
      else if (k === 'onclick') node.addEventListener('click', v);
      else if (v === true) node.setAttribute(k, '');
      else if (v !== false && v !== undefined) node.setAttribute(k, v);
    }
    for (const c of children || []) node.appendChild(c);
    return node;
  }

  function icon(name) {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('class', 'mark mark-large');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
    use.setAttribute('href', '#icon-' + name);
    svg.appendChild(use);
    return svg;
  }

  function button(label, choice, primary) {
    return el('button', {
      type: 'button',
      class: primary ? 'action-button primary' : 'action-button',
      disabled: state.sent !== null,
      'data-choice': choice,
      text: label,
      onclick: () => decide(choice),
    });
  }

  function render() {
    root.setAttribute('aria-busy', state.prompt ? 'false' : 'true');
    root.replaceChildren();
    const p = state.prompt;
    if (!p) {
      root.appendChild(el('p', { role: 'status', text: 'Loading update\u2026' }));
      return;
    }
    const heading = el('div', { class: 'page-heading' }, [
      el('h1', { tabindex: '-1', text: 'Update available' }),
      el('p', { class: 'subtitle', text: 'Tavric Desktop ' + p.version + ' \u00b7 Installed version ' + p.current }),
    ]);
    const notes = el('pre', {
      id: 'notes',
      class: 'card update-notes',
      tabindex: '0',
      text: p.notes ? p.notes : 'No release notes were published for this update.',
    });
    const children = [
      el('div', { class: 'helper-line' }, [icon('update'), heading]),
      el('section', {}, [el('div', { class: 'section-head' }, [el('h2', { text: 'Release notes' })]), notes]),
    ];
    if (state.sent === 'install') {
      children.push(el('p', { role: 'status', class: 'update-progress', text: state.progress }));
    } else {
      children.push(
        el('div', { class: 'dialog-footer' }, [
          button('Skip this version', 'skip', false),
          button('Remind me later', 'later', false),
          button('Install update', 'install', true),
        ]),
      );
    }
    root.appendChild(el('div', { class: 'page' }, children));
  }

  function decide(choice) {
    if (!state.prompt || state.sent !== null) return;
    state.sent = choice;
    render();
    api.invoke('update_decision', { attempt: state.prompt.attempt, choice }).catch(() => {});
  }

  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') decide('later');
  });

  // Only the release notes can be selected, by mouse or keyboard.
  const inNotes = (node) => {
    const notes = document.getElementById('notes');
    return !!(notes && node && notes.contains(node.nodeType === 1 ? node : node.parentNode));
  };
  const mouse = { down: false, inside: false };
  document.addEventListener(
    'mousedown',
    (event) => {
      mouse.down = true;
      mouse.inside = inNotes(event.target);
      if (!mouse.inside) {
        const selection = window.getSelection();
        if (selection) selection.removeAllRanges();
      }
    },
    true,
  );
  document.addEventListener('mouseup', () => (mouse.down = false), true);
  document.addEventListener(
    'selectstart',
    (event) => {
      const allowed = mouse.down ? mouse.inside : inNotes(document.activeElement);
      if (!allowed) event.preventDefault();
    },
    true,
  );
  document.addEventListener('contextmenu', (event) => {
    const selection = window.getSelection();
    const ok =
      inNotes(event.target) &&
      selection &&
      !selection.isCollapsed &&
      selection.toString() !== '' &&
      inNotes(selection.anchorNode) &&
      inNotes(selection.focusNode);
    if (!ok) event.preventDefault();
  });

  async function start() {
    render();
    let prompt = null;
    try {
      prompt = await api.invoke('update_info', {});
    } catch (_) {
      return;
    }
    if (!prompt) return;
    state.prompt = prompt;
    render();
    try {
      const subscribed = api.listen('update-progress', (event) => {
        const p = (event && event.payload) || {};
        state.progress = progressText(Number(p.downloaded) || 0, Number(p.total) || 0);
        if (state.sent === 'install') render();
      });
      if (subscribed && typeof subscribed.catch === 'function')
        subscribed.catch((error) => console.error('Could not subscribe to update progress', error));
    } catch (error) {
      console.error('Could not subscribe to update progress', error);
    }
    const h1 = root.querySelector('h1');
    if (h1) h1.focus();
    api.invoke('update_ready', { attempt: prompt.attempt }).catch(() => {});
  }

  start();
})();
