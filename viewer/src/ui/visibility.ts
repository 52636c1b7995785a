// Tells the host whether the page can be seen: once when the control channel
// opens, then once per change. A hidden controller's control passes on to a
// viewer that can still see the picture.
//
//   const report = new VisibilityReport(document, (m) => session.sendInput(m));
//   report.opened();   // on every new control channel
//   report.dispose();  // stops listening

import { visible, type Outgoing } from '../control/codec.js';

/** The part of `document` the report reads. */
export interface VisibilitySource {
  readonly hidden: boolean;
  addEventListener(type: 'visibilitychange', listener: () => void): void;
  removeEventListener(type: 'visibilitychange', listener: () => void): void;
}

export class VisibilityReport {
  /** What the host was last told on this channel; null before the first report. */
  private told: boolean | null = null;
  private readonly onChange = (): void => this.report();

  constructor(
    private readonly doc: VisibilitySource,
    private readonly send: (m: Outgoing) => void,
  ) {
    doc.addEventListener('visibilitychange', this.onChange);
  }

  /** A new control channel: the host hears the page's state now, whatever it heard before. */
  opened(): void {
    this.told = null;
    this.report();
  }

  dispose(): void {
    this.doc.removeEventListener('visibilitychange', this.onChange);
  }

  private report(): void {
    const on = !this.doc.hidden;
    if (this.told === on) return;
    this.told = on;
    this.send(visible(on));
  }
}
