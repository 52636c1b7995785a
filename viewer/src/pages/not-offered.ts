// The pages whose viewers this build does not offer yet say so plainly, and
// point to the WebTransport viewer.

import { byId, setPageState } from '../ui/dom.js';
import { registerPage, type PageEntry } from './registry.js';

export function registerNotOffered(name: PageEntry['name'], what: string): void {
  registerPage({
    name,
    start() {
      setPageState('not-offered');
      const note = byId('not-offered-text');
      note.textContent = `This build does not offer the ${what}. Use the WebTransport viewer to see and use this computer.`;
    },
  });
}
