// The person's gamepads, polled and sent to the host, and the host's rumble
// played on them.
//
//   const pads = new GamepadPoller({ send });
//   pads.setController(true);        // announces the pads and starts polling
//   pads.rumble({ i: 0, lo: 65535, hi: 0 });
//
// Browsers report gamepads only when asked (navigator.getGamepads), so the
// poller reads them every POLL_MS while a pad is connected and the viewer
// holds control. A pad takes the lowest free slot 0 to 3 ("gpad_arrive"), its
// state goes out as "gpad" whenever it changes, and "gpad_depart" frees the
// slot. Only pads in the W3C standard mapping are sent: the host reads buttons
// and axes by that layout. When the viewer loses control or the page is
// hidden, every announced pad is reported at rest first, so nothing stays
// pressed on the Mac.

import type { Outgoing } from '../control/codec.js';

export const MAX_SLOTS = 4;
export const POLL_MS = 16;
// Triggers are buttons 6 and 7; they travel as "lt" and "rt", not as bits.
const LEFT_TRIGGER = 6;
const RIGHT_TRIGGER = 7;
const LAST_BUTTON = 16;
// The host's rumble requests carry no length: each plays until the next one, but
// no longer than this, so a lost stop does not leave the pad shaking.
export const RUMBLE_MAX_MS = 1000;

/** The parts of the browser's Gamepad the poller reads (a fake in the tests). */
export interface PadLike {
  readonly index: number;
  readonly id: string;
  readonly connected: boolean;
  readonly mapping: string;
  readonly buttons: ReadonlyArray<{ readonly pressed: boolean; readonly value: number }>;
  readonly axes: ReadonlyArray<number>;
  readonly vibrationActuator?: {
    playEffect(type: 'dual-rumble', params: { duration: number; strongMagnitude: number; weakMagnitude: number }): Promise<unknown>;
    reset?(): Promise<unknown>;
  } | null;
}

export interface PadState {
  b: number;
  lt: number;
  rt: number;
  lx: number;
  ly: number;
  rx: number;
  ry: number;
}

const AT_REST: PadState = { b: 0, lt: 0, rt: 0, lx: 0, ly: 0, rx: 0, ry: 0 };

export interface GamepadHost {
  send(msg: Outgoing): void;
  /** The browser's pads; navigator.getGamepads unless a test gives its own. */
  getGamepads?(): ReadonlyArray<PadLike | null>;
}

/** A -1…1 axis on the host's scale, -32767…32767. */
function axis(v: number | undefined): number {
  if (v === undefined || !Number.isFinite(v)) return 0;
  return Math.round(Math.max(-1, Math.min(1, v)) * 32767);
}

/** A 0…1 trigger on the host's scale, 0…255. */
function trigger(b: { value: number } | undefined): number {
  if (!b || !Number.isFinite(b.value)) return 0;
  return Math.round(Math.max(0, Math.min(1, b.value)) * 255);
}

/** A standard-mapping pad's state as the host's "gpad" members read it. */
export function padState(pad: PadLike): PadState {
  let b = 0;
  for (let n = 0; n <= LAST_BUTTON && n < pad.buttons.length; n++) {
    if (n === LEFT_TRIGGER || n === RIGHT_TRIGGER) continue;
    if (pad.buttons[n]!.pressed) b |= 1 << n;
  }
  return {
    b,
    lt: trigger(pad.buttons[LEFT_TRIGGER]),
    rt: trigger(pad.buttons[RIGHT_TRIGGER]),
    lx: axis(pad.axes[0]),
    ly: axis(pad.axes[1]),
    rx: axis(pad.axes[2]),
    ry: axis(pad.axes[3]),
  };
}

function sameState(a: PadState, b: PadState): boolean {
  return a.b === b.b && a.lt === b.lt && a.rt === b.rt && a.lx === b.lx && a.ly === b.ly && a.rx === b.rx && a.ry === b.ry;
}

interface Slot {
  /** The browser's pad index and id: a pad unplugged and another plugged in may share an index. */
  index: number;
  id: string;
  state: PadState;
  pad: PadLike;
}

export class GamepadPoller {
  private controller = false;
  private readonly slots: Array<Slot | null> = new Array<Slot | null>(MAX_SLOTS).fill(null);
  private timer: ReturnType<typeof setInterval> | undefined;
  private readonly off: Array<() => void> = [];

  constructor(private readonly host: GamepadHost) {
    if (typeof window !== 'undefined') {
      const on = (target: EventTarget, type: string, f: () => void) => {
        target.addEventListener(type, f);
        this.off.push(() => target.removeEventListener(type, f));
      };
      // Chromium hands out pads only after one is used; its event is the cue to start polling.
      on(window, 'gamepadconnected', () => this.wake());
      on(window, 'gamepaddisconnected', () => this.poll());
      // A hidden page reads no pads: what they hold is let go until it shows again.
      on(window, 'pagehide', () => this.pause());
      on(document, 'visibilitychange', () => {
        if (document.visibilityState === 'hidden') this.pause();
        else this.wake();
      });
    }
  }

  /** Only the controller's pads reach the host; losing control reports them at rest and forgets them. */
  setController(on: boolean): void {
    if (on === this.controller) return;
    if (!on) {
      this.rest();
      this.slots.fill(null);
      this.stop();
    }
    this.controller = on;
    if (on) this.wake();
  }

  /** One pass over the browser's pads: arrivals, changed states, departures. */
  poll(): void {
    if (!this.controller) return;
    const pads = this.pads();
    const seen = new Set<number>();
    for (const pad of pads) {
      if (!pad || !pad.connected || pad.mapping !== 'standard') continue;
      let slot = this.slots.findIndex((s) => s !== null && s.index === pad.index && s.id === pad.id);
      if (slot < 0) {
        slot = this.slots.indexOf(null);
        if (slot < 0) continue; // every slot taken: this pad is not sent
        this.slots[slot] = { index: pad.index, id: pad.id, state: AT_REST, pad };
        this.host.send({ t: 'gpad_arrive', i: slot, rumble: typeof pad.vibrationActuator?.playEffect === 'function' });
      }
      seen.add(slot);
      const s = this.slots[slot]!;
      s.pad = pad;
      const state = padState(pad);
      if (!sameState(state, s.state)) {
        s.state = state;
        this.host.send({ t: 'gpad', i: slot, ...state });
      }
    }
    for (let i = 0; i < MAX_SLOTS; i++) {
      if (this.slots[i] && !seen.has(i)) {
        this.slots[i] = null;
        this.host.send({ t: 'gpad_depart', i });
      }
    }
    if (seen.size === 0) this.stop();
  }

  /** A "rumble" request from the host, played on the pad in that slot where the browser can. */
  rumble(r: { i: number; lo: number; hi: number }): void {
    const actuator = this.slots[r.i]?.pad.vibrationActuator;
    if (!actuator || typeof actuator.playEffect !== 'function') return;
    // The low-frequency motor is the strong one.
    const strong = Math.max(0, Math.min(1, r.lo / 65535));
    const weak = Math.max(0, Math.min(1, r.hi / 65535));
    const played =
      strong === 0 && weak === 0 && typeof actuator.reset === 'function'
        ? actuator.reset()
        : actuator.playEffect('dual-rumble', { duration: RUMBLE_MAX_MS, strongMagnitude: strong, weakMagnitude: weak });
    void played.catch(() => undefined); // a pad that went away meanwhile
  }

  dispose(): void {
    this.setController(false);
    for (const f of this.off.splice(0)) f();
  }

  /** Every announced pad that is not at rest is reported at rest (the page is hidden or control goes). */
  private rest(): void {
    if (!this.controller) return;
    for (let i = 0; i < MAX_SLOTS; i++) {
      const s = this.slots[i];
      if (s && !sameState(s.state, AT_REST)) {
        s.state = AT_REST;
        this.host.send({ t: 'gpad', i, ...AT_REST });
      }
    }
  }

  private pause(): void {
    this.rest();
    this.stop();
  }

  private pads(): ReadonlyArray<PadLike | null> {
    try {
      if (this.host.getGamepads) return this.host.getGamepads();
      if (typeof navigator !== 'undefined' && typeof navigator.getGamepads === 'function') {
        return navigator.getGamepads() as unknown as ReadonlyArray<PadLike | null>;
      }
    } catch {
      // a page without the right to read gamepads (permissions policy)
    }
    return [];
  }

  private wake(): void {
    if (!this.controller || this.timer !== undefined) return;
    if (typeof document !== 'undefined' && document.visibilityState === 'hidden') return;
    this.poll();
    if (this.slots.some((s) => s !== null)) this.timer = setInterval(() => this.poll(), POLL_MS);
  }

  private stop(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }
}
