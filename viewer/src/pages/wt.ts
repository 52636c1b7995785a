// The WebTransport viewer page. The resume token lives in sessionStorage, so a
// reload or a network drop resumes the same session.

import { isResumeToken, newResumeToken } from '../net/api.js';
import { WtSession } from '../session/wt.js';
import { registerPage } from './registry.js';
import { fetchFn, ViewerPage, type Transport } from './viewer-page.js';

const RESUME_KEY = 'tavric-resume';

function resumeToken(): string {
  try {
    const held = sessionStorage.getItem(RESUME_KEY);
    if (held && isResumeToken(held)) return held;
    const made = newResumeToken((b) => crypto.getRandomValues(b));
    sessionStorage.setItem(RESUME_KEY, made);
    return made;
  } catch {
    return newResumeToken((b) => crypto.getRandomValues(b));
  }
}

const webTransport: Transport = {
  unsupported() {
    const w = window as { WebTransport?: unknown; VideoDecoder?: unknown };
    if (typeof w.WebTransport === 'function' && typeof w.VideoDecoder === 'function') return null;
    return 'This browser cannot show the remote screen: it lacks WebTransport or WebCodecs. Use a current version of Chrome, Edge or Firefox.';
  },
  session(config, decodeCaps, canvas, hooks) {
    return new WtSession(
      {
        hostname: location.hostname,
        port: config?.wtPort || location.port || '443',
        certHash: config?.certHash ?? '',
        resumeToken: resumeToken(),
        decodeCaps,
        fetch: fetchFn,
      },
      canvas,
      hooks,
    );
  },
  signedOut() {
    try {
      sessionStorage.removeItem(RESUME_KEY);
    } catch {
      // storage may be off
    }
  },
};

registerPage({ name: 'wt', start: (config) => new ViewerPage(config, webTransport).start() });
