// Last script on every page: reads the host's configuration block and starts
// the page's viewer. A page whose viewer script failed to load (for example
// an integrity mismatch) says so instead of staying blank.

import { readPageConfig } from './config.js';
import type {} from './pages/registry.js';

function boot(): void {
  const page = window.TavricPage;
  if (!page) {
    document.body.dataset.state = 'broken';
    const note = document.getElementById('boot-error');
    if (note) {
      note.hidden = false;
      note.textContent = 'The viewer could not load. Reload the page; if this persists, restart the host.';
    }
    return;
  }
  void page.start(readPageConfig(document));
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot, { once: true });
else boot();
