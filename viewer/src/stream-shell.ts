// The stream shell: full screen for the stage, with the pointer and the
// toolbar hidden after a moment without movement. Loaded on demand by the
// viewer through the asset configuration (with its integrity hash).

export interface StreamShell {
  toggle(stage: HTMLElement): Promise<void>;
  active(): boolean;
}

declare global {
  interface Window {
    TavricStreamShell?: StreamShell;
  }
}

const IDLE_MS = 2500;
let idleTimer: ReturnType<typeof setTimeout> | undefined;

function wake(stage: HTMLElement): void {
  stage.classList.remove('tv-idle');
  clearTimeout(idleTimer);
  if (document.fullscreenElement === stage) idleTimer = setTimeout(() => stage.classList.add('tv-idle'), IDLE_MS);
}

window.TavricStreamShell = {
  async toggle(stage: HTMLElement): Promise<void> {
    if (document.fullscreenElement) {
      await document.exitFullscreen();
      return;
    }
    await stage.requestFullscreen({ navigationUI: 'hide' });
    stage.addEventListener('pointermove', () => wake(stage));
    document.addEventListener('fullscreenchange', () => wake(stage), { once: true });
    wake(stage);
  },
  active: () => document.fullscreenElement !== null,
};
