// First script on every page: marks which page this is and what the browser
// can do, before the styles settle, so the page never flashes the wrong view.

const script = document.currentScript as HTMLScriptElement | null;
const root = document.documentElement;
root.dataset.page = script?.dataset.page ?? 'wt';
root.dataset.webtransport = String(typeof (window as { WebTransport?: unknown }).WebTransport === 'function');
root.dataset.webcodecs = String(typeof (window as { VideoDecoder?: unknown }).VideoDecoder === 'function');
root.dataset.standalone = String(window.matchMedia?.('(display-mode: standalone)').matches ?? false);
