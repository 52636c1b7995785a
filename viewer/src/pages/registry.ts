// How the page scripts meet: the page's own viewer script registers itself,
// and the boot script, last on every page, starts it with the configuration.

import type { PageConfig } from '../config.js';

export interface PageEntry {
  name: 'wt' | 'webrtc' | 'native' | 'xr';
  start(config: PageConfig | null): void | Promise<void>;
}

declare global {
  interface Window {
    TavricPage?: PageEntry;
  }
}

export function registerPage(entry: PageEntry): void {
  window.TavricPage = entry;
}
