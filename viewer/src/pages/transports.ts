// The page's three transports and the one that chooses among them.

import { isResumeToken, newResumeToken } from '../net/api.js';
import { ChosenSession, plan, TRANSPORT_LABEL, TransportChoice, type BrowserOffer, type TransportId } from '../session/choose.js';
import { RtcSession } from '../session/webrtc.js';
import { WtSession } from '../session/wt.js';
import { nativeVideo } from './native.js';
import type { RemoteSignInPort } from './remote-signin.js';
import { fetchFn, type Transport } from './viewer-page.js';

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

function forgetResume(): void {
  try {
    sessionStorage.removeItem(RESUME_KEY);
  } catch {
    // storage may be off
  }
}

// The resume token lives in sessionStorage, so a reload or a network drop resumes the same session.
export const webTransport: Transport = {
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
  signedOut: forgetResume,
};

/** The edge's page: WebTransport to the host's "rwt", each connection with a capability and its proof. */
export function remoteWebTransport(remote: RemoteSignInPort): Transport {
  return {
    unsupported: webTransport.unsupported,
    session(config, decodeCaps, canvas, hooks) {
      return new WtSession(
        {
          hostname: '',
          port: '',
          certHash: '',
          resumeToken: resumeToken(),
          decodeCaps,
          fetch: fetchFn,
          entry: () => remote.entry(),
        },
        canvas,
        hooks,
      );
    },
    signedOut: () => {
      forgetResume();
      remote.signedOut();
    },
  };
}

export const dataChannels: Transport = {
  unsupported() {
    const w = window as { RTCPeerConnection?: unknown; VideoDecoder?: unknown };
    if (typeof w.RTCPeerConnection === 'function' && typeof w.VideoDecoder === 'function') return null;
    return 'This browser cannot show the remote screen: it lacks WebRTC or WebCodecs. Use a current version of Chrome, Edge or Firefox.';
  },
  session(_config, decodeCaps, canvas, hooks) {
    return new RtcSession({ decodeCaps, fetch: fetchFn }, canvas, hooks);
  },
};

const MAKERS: Record<TransportId, Transport> = { wt: webTransport, native: nativeVideo, dc: dataChannels };

export interface ChoiceView {
  transport: TransportId | null;
  passed: { id: TransportId; reason: string }[];
  text: string;
}

declare global {
  interface Window {
    /** The page's transport and the ones it passed over, for tests and the curious. */
    TavricChoice?: ChoiceView;
  }
}

function publish(choice: TransportChoice): void {
  const view: ChoiceView = { transport: choice.current, passed: choice.passed.map((p) => ({ ...p })), text: choice.describe() };
  window.TavricChoice = view;
  document.body.dataset.transport = choice.current ?? '';
}

/** The one viewer page's transport: chosen for the route ("root" is "/") and the address's query. */
export function choosingTransport(route: 'root' | 'webrtc'): Transport {
  const chosen = plan(route, location.search);
  const w = window as { WebTransport?: unknown; RTCPeerConnection?: unknown; VideoDecoder?: unknown };
  const offer = (certHash: boolean): BrowserOffer => ({
    webTransport: typeof w.WebTransport === 'function',
    peerConnection: typeof w.RTCPeerConnection === 'function',
    videoDecoder: typeof w.VideoDecoder === 'function',
    certHash,
  });
  return {
    unsupported() {
      // Asked before the configuration reaches the session: the browser's side only.
      const choice = new TransportChoice(chosen.order, offer(true));
      if (choice.current !== null) return null;
      const why = choice.passed.map((p) => `${TRANSPORT_LABEL[p.id]}: ${p.reason}`).join('; ');
      return `This browser cannot show the remote screen (${why}). Use a current version of Chrome, Edge or Firefox.`;
    },
    session(pageConfig, decodeCaps, canvas, hooks) {
      const choice = new TransportChoice(chosen.order, offer(!!pageConfig?.certHash));
      publish(choice);
      if (chosen.note) setTimeout(() => hooks.problem(chosen.note), 0);
      return new ChosenSession(choice, { config: pageConfig, decodeCaps, canvas, makers: MAKERS, moved: (_d, c) => publish(c) }, hooks);
    },
    signedOut: forgetResume,
  };
}
