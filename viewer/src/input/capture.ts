// The person's mouse, keyboard, touch and clipboard, turned into the control
// messages the host injects on the Mac.
//
//   const capture = new InputCapture(canvas, keysTextarea, { send, frame });
//   capture.setController(true);   // only the controller's input is sent
//
// Pointer positions go out in the source frame's pixels ("pmove"); while the
// pointer is locked, motion goes out as "prel". Keys go out as evdev numbers
// ("key") with the modifiers only ever as "mods"; a character the host has no
// key for, and every input-method composition, goes out as "text". Keyboard
// events come through a hidden text area so that input methods, on-screen
// keyboards and paste work as on any text field.
//
// Whatever is held down when the page loses focus, is hidden, or loses the
// controller role is released at once: a key left down on the Mac would
// repeat or hold a modifier for whoever sits there.
//
// A person signs in and types at once, before the host has answered with a
// role: the keys take the keyboard from the start, and what is typed then is
// held, in order, and sent when this page becomes the controller (dropped if
// it only watches). The host applies nothing from a page without the role, so
// sending it earlier would lose it.

import {
  clipboard,
  key,
  mods,
  pointerAxis,
  pointerButton,
  pointerMove,
  pointerMoveRel,
  text,
  type FramePoint,
  type Outgoing,
} from '../control/codec.js';
import { cursorKeyword } from './cursor.js';
import { EVDEV, hostKey, MODIFIER_MASK, modsOf } from './keymap.js';

export const BTN_LEFT = 272;
export const BTN_RIGHT = 273;
export const BTN_MIDDLE = 274;

const BUTTONS: Readonly<Record<number, number>> = { 0: BTN_LEFT, 1: BTN_MIDDLE, 2: BTN_RIGHT };

// Touch: a finger that moves less than this is still a tap; held this long it is a right click.
const TAP_SLOP_PX = 10;
const LONG_PRESS_MS = 500;
// Wheel events in lines or pages, in pixels.
const LINE_PX = 16;
// Keyboard input held before the first role: far more than a person types while a session starts,
// in messages and in text bytes. Past either bound the whole early burst is dropped, not half of it.
const EARLY_MAX_MESSAGES = 1024;
const EARLY_MAX_BYTES = 64 * 1024;

export interface CaptureHost {
  send(msg: Outgoing): void;
  /** The source frame's size in pixels; null before the first picture (nothing is sent then). */
  frame(): { w: number; h: number } | null;
  /** A finger touched the picture. */
  touched?(): void;
  /** A tap on the picture, reported inside its event (where a page may still open the keyboard). */
  tapped?(clientX: number, clientY: number): void;
  /** Whether a one-finger drag starting here scrolls (a scroll area of the Mac's front window). */
  scrollsAt?(clientX: number, clientY: number): boolean;
  /** A touch viewer: the keys are never focused unasked (that raises the on-screen keyboard). */
  readonly touch?: boolean;
}

interface Touch {
  x: number;
  y: number;
  startX: number;
  startY: number;
}

export class InputCapture {
  private controller = false;
  /** Keyboard input typed before the host answered with a role; null once it has. */
  private early: Outgoing[] | null = [];
  private earlyBytes = 0;
  /** Early bursts dropped whole because they outgrew their bounds. */
  private earlyDropped = 0;
  /** The picture is on screen. */
  private shown = false;
  private readonly heldKeys = new Set<number>();
  private readonly heldButtons = new Set<number>();
  private sentMods = 0;
  private typedPasteOn = false;
  /** The clipboard text both sides last agreed on: never sent back to where it came from. */
  private knownClipboard: string | null = null;
  /** A Ctrl/Cmd+V whose key press waits for the browser's paste event. */
  private pasteKey: 'waiting' | 'sent' | null = null;
  private lockArmed = false;
  private readonly touches = new Map<number, Touch>();
  private touchGesture: 'none' | 'tap' | 'drag' | 'pan' | 'swipe' | 'done' = 'none';
  private longPress: ReturnType<typeof setTimeout> | undefined;
  private readonly off: Array<() => void> = [];
  /** Scroll not yet sent: the host scrolls whole pixels, so fractions wait for the next event. */
  private readonly scrollLeft: [number, number] = [0, 0];
  /**
   * Chromium holds "pointermove" back to its next animation frame, up to a frame late; where
   * "pointerrawupdate" exists it comes as the pointer moves, so mouse and pen moves are sent from
   * it and "pointermove" carries touch only.
   */
  private readonly rawMoves = 'onpointerrawupdate' in window;

  constructor(
    private readonly surface: HTMLElement,
    private readonly keys: HTMLTextAreaElement,
    private readonly host: CaptureHost,
  ) {
    surface.style.touchAction = 'none';
    this.on(surface, 'pointerdown', (e) => this.pointerDown(e as PointerEvent));
    this.on(surface, 'pointermove', (e) => this.pointerMove(e as PointerEvent, false));
    if (this.rawMoves) this.on(surface, 'pointerrawupdate', (e) => this.pointerMove(e as PointerEvent, true));
    this.on(surface, 'pointerup', (e) => this.pointerUp(e as PointerEvent));
    this.on(surface, 'pointercancel', (e) => this.pointerUp(e as PointerEvent, true));
    // No browser focus change or menu for clicks meant for the Mac.
    this.on(surface, 'mousedown', (e) => e.preventDefault());
    this.on(surface, 'contextmenu', (e) => e.preventDefault());
    this.on(surface, 'wheel', (e) => this.wheel(e as WheelEvent));
    this.on(keys, 'keydown', (e) => this.keyDown(e as KeyboardEvent));
    this.on(keys, 'keyup', (e) => this.keyUp(e as KeyboardEvent));
    this.on(keys, 'compositionend', (e) => this.composed(e as CompositionEvent));
    this.on(keys, 'input', (e) => this.input(e as InputEvent));
    this.on(keys, 'paste', (e) => this.paste(e as ClipboardEvent));
    // Key releases that happen while the text area lacks focus never reach it.
    this.on(keys, 'blur', () => this.releaseKeys());
    this.on(window, 'blur', () => this.releaseAll());
    this.on(window, 'focus', () => void this.offerClipboard());
    this.on(window, 'pagehide', () => this.releaseAll());
    this.on(document, 'visibilitychange', () => {
      if (document.visibilityState === 'hidden') this.releaseAll();
    });
    this.on(document, 'pointerlockchange', () => {
      if (document.pointerLockElement !== surface) this.releaseButtons();
    });
    this.on(document, 'fullscreenchange', () => void this.keyboardLock());
    this.takeKeys();
  }

  dispose(): void {
    this.releaseAll();
    for (const f of this.off.splice(0)) f();
  }

  /**
   * Only the controller's input is sent; losing the role lets go of everything held. The first role
   * settles what was typed before it: sent in order to a controller, forgotten by a watcher.
   */
  setController(on: boolean): void {
    const early = this.early;
    this.early = null;
    this.earlyBytes = 0;
    if (early && !on) this.forgetKeys();
    if (!on) this.releaseAll();
    this.controller = on;
    if (on) for (const m of early ?? []) this.host.send(m);
    this.takeKeys();
  }

  /** Whether the picture is on screen: once it is and this page has control, keys go to the Mac. */
  showing(on: boolean): void {
    this.shown = on;
    this.takeKeys();
  }

  /**
   * Focuses the keys' text area, so the first key typed after sign-in reaches the Mac without a
   * click on the picture first. A shown field of this page the person is typing in keeps its focus.
   */
  private takeKeys(): void {
    if (this.host.touch) return;
    if (!(this.controller && this.shown) && this.early === null) return;
    const active = document.activeElement;
    const typing =
      active instanceof HTMLInputElement ||
      active instanceof HTMLTextAreaElement ||
      active instanceof HTMLSelectElement ||
      (active instanceof HTMLElement && active.isContentEditable);
    // A field that was hidden (the sign-in's password) no longer takes keys.
    if (typing && active !== this.keys && active.getClientRects().length > 0) return;
    this.keys.focus({ preventScroll: true });
  }

  get isController(): boolean {
    return this.controller;
  }

  /** How many early bursts were dropped whole for outgrowing their bounds. */
  get droppedEarly(): number {
    return this.earlyDropped;
  }

  /** Keys go out (or are held, before the first role) for the controller and for a page still waiting for its role. */
  private get keyboardOpen(): boolean {
    return this.controller || this.early !== null;
  }

  /** A keyboard message: sent, or held while the page waits for its first role. */
  private emit(m: Outgoing): void {
    if (this.controller || this.early === null) {
      this.host.send(m);
      return;
    }
    const bytes = 16 + ('text' in m && typeof m.text === 'string' ? m.text.length * 3 : 0);
    if (this.early.length >= EARLY_MAX_MESSAGES || this.earlyBytes + bytes > EARLY_MAX_BYTES) {
      // Half a burst would type something else; nothing of it was sent, so nothing is released.
      this.early = null;
      this.earlyBytes = 0;
      this.earlyDropped += 1;
      this.forgetKeys();
      return;
    }
    this.early.push(m);
    this.earlyBytes += bytes;
  }

  /** Forgets the keys and modifiers held locally whose presses never left the page. */
  private forgetKeys(): void {
    this.heldKeys.clear();
    this.sentMods = 0;
    this.pasteKey = null;
  }

  /** The Mac's pointer shape, drawn locally. */
  hostCursor(shape: number): void {
    this.surface.style.cursor = cursorKeyword(shape);
  }

  /** The Mac's clipboard text: written to the local clipboard and never sent back. */
  hostClipboard(t: string): void {
    this.knownClipboard = t;
    navigator.clipboard?.writeText(t).catch(() => undefined);
  }

  /** The host cannot paste (a console session): pasting types the text instead. */
  typedPaste(): void {
    this.typedPasteOn = true;
  }

  /** The next click on the picture locks the pointer (Esc unlocks it). */
  armPointerLock(): void {
    this.lockArmed = true;
  }

  private get locked(): boolean {
    return document.pointerLockElement === this.surface;
  }

  /** Lets go of every key, button and modifier the host holds for this page. */
  releaseAll(): void {
    this.releaseKeys();
    this.releaseButtons();
  }

  private releaseKeys(): void {
    for (const c of this.heldKeys) this.emit(key(c, false));
    this.heldKeys.clear();
    this.pasteKey = null;
    if (this.sentMods !== 0) {
      this.sentMods = 0;
      this.emit(mods(0));
    }
  }

  private releaseButtons(): void {
    for (const b of this.heldButtons) this.host.send(pointerButton(b, false));
    this.heldButtons.clear();
    clearTimeout(this.longPress);
    this.touches.clear();
    this.touchGesture = 'none';
  }

  private on(target: EventTarget, type: string, f: (e: Event) => void): void {
    const opts = { passive: false };
    target.addEventListener(type, f, opts);
    this.off.push(() => target.removeEventListener(type, f));
  }

  /** A client position as source-frame pixels, clamped to the picture. */
  private at(clientX: number, clientY: number): FramePoint | null {
    const f = this.host.frame();
    if (!f || f.w <= 0 || f.h <= 0) return null;
    const r = this.surface.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return null;
    const fx = Math.min(1, Math.max(0, (clientX - r.left) / r.width));
    const fy = Math.min(1, Math.max(0, (clientY - r.top) / r.height));
    return { x: fx * f.w, y: fy * f.h, w: f.w, h: f.h };
  }

  private moveTo(clientX: number, clientY: number): boolean {
    const p = this.at(clientX, clientY);
    if (!p) return false;
    this.host.send(pointerMove(p));
    return true;
  }

  private button(b: number, down: boolean): void {
    if (down === this.heldButtons.has(b)) return;
    if (down) this.heldButtons.add(b);
    else this.heldButtons.delete(b);
    this.host.send(pointerButton(b, down));
  }

  // --- Pointer -----------------------------------------------------------------------------------

  private pointerDown(e: PointerEvent): void {
    if (!this.controller) return;
    e.preventDefault();
    // A touch leaves focus alone: on a phone, focusing the text area raises the on-screen keyboard.
    if (e.pointerType === 'touch') return this.touchDown(e);
    this.keys.focus({ preventScroll: true });
    if (this.lockArmed && !this.locked) {
      // This click asks for the lock; it is not a click on the Mac.
      this.lockArmed = false;
      void this.requestLock();
      return;
    }
    const b = BUTTONS[e.button];
    if (b === undefined) return;
    if (!this.locked && !this.moveTo(e.clientX, e.clientY)) return;
    try {
      this.surface.setPointerCapture(e.pointerId);
    } catch {
      // a pointer the browser no longer tracks
    }
    this.button(b, true);
  }

  private pointerMove(e: PointerEvent, raw: boolean): void {
    if (!this.controller) return;
    if (e.pointerType === 'touch') return raw ? undefined : this.touchMove(e);
    if (raw !== this.rawMoves) return;
    if (this.locked) {
      if (e.movementX !== 0 || e.movementY !== 0) this.host.send(pointerMoveRel(e.movementX, e.movementY));
      return;
    }
    this.moveTo(e.clientX, e.clientY);
  }

  private pointerUp(e: PointerEvent, cancelled = false): void {
    if (!this.controller) return;
    if (e.pointerType === 'touch') return this.touchUp(e, cancelled);
    const b = BUTTONS[e.button];
    if (b !== undefined) this.button(b, false);
  }

  private wheel(e: WheelEvent): void {
    if (!this.controller) return;
    e.preventDefault();
    const p = this.at(e.clientX, e.clientY);
    if (!p) return;
    const r = this.surface.getBoundingClientRect();
    const unit = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? r.height : 1;
    // Browser pixels to source-frame pixels.
    const sx = p.w / r.width;
    const sy = p.h / r.height;
    this.scroll(0, e.deltaY * unit * sy, p);
    this.scroll(1, e.deltaX * unit * sx, p);
  }

  /**
   * Sends whole pixels of scroll and keeps the fraction: the host rounds each message, so a
   * trackpad's many small deltas would otherwise never scroll at all.
   */
  private scroll(axis: 0 | 1, v: number, at: FramePoint): void {
    if (!Number.isFinite(v) || v === 0) return;
    // A turn of direction starts afresh rather than first paying back the old fraction.
    if (Math.sign(v) !== Math.sign(this.scrollLeft[axis])) this.scrollLeft[axis] = 0;
    const total = this.scrollLeft[axis] + v;
    const whole = Math.trunc(total);
    this.scrollLeft[axis] = total - whole;
    if (whole !== 0) this.host.send(pointerAxis(axis, whole, at));
  }

  private async requestLock(): Promise<void> {
    const s = this.surface as HTMLElement & { requestPointerLock(o?: { unadjustedMovement?: boolean }): Promise<void> | void };
    try {
      // Raw motion, without the local acceleration, where the browser offers it.
      await s.requestPointerLock({ unadjustedMovement: true });
    } catch {
      try {
        await s.requestPointerLock();
      } catch {
        // refused (no gesture, or not offered): the pointer stays free
      }
    }
  }

  // --- Touch: one finger is the pointer, two fingers scroll, a long press is a right click ---------

  private touchDown(e: PointerEvent): void {
    this.touches.set(e.pointerId, { x: e.clientX, y: e.clientY, startX: e.clientX, startY: e.clientY });
    this.host.touched?.();
    clearTimeout(this.longPress);
    if (this.touches.size === 1) {
      this.touchGesture = 'tap';
      const { clientX, clientY } = e;
      this.longPress = setTimeout(() => {
        if (this.touchGesture !== 'tap' || !this.moveTo(clientX, clientY)) return;
        this.touchGesture = 'done';
        this.button(BTN_RIGHT, true);
        this.button(BTN_RIGHT, false);
      }, LONG_PRESS_MS);
    } else if (this.touches.size === 2 && this.touchGesture !== 'drag') {
      this.touchGesture = 'pan';
    }
  }

  private touchMove(e: PointerEvent): void {
    const t = this.touches.get(e.pointerId);
    if (!t) return;
    const dx = e.clientX - t.x;
    const dy = e.clientY - t.y;
    t.x = e.clientX;
    t.y = e.clientY;
    if (this.touchGesture === 'tap' && Math.hypot(t.x - t.startX, t.y - t.startY) > TAP_SLOP_PX) {
      clearTimeout(this.longPress);
      if (this.host.scrollsAt?.(t.startX, t.startY)) {
        // In a scroll area a finger moves the content, as on any touch screen, from where it began.
        this.touchGesture = 'swipe';
        this.swipe(t.x - t.startX, t.y - t.startY, t);
        return;
      }
      if (!this.moveTo(t.startX, t.startY)) return;
      this.touchGesture = 'drag';
      this.button(BTN_LEFT, true);
    }
    if (this.touchGesture === 'swipe') {
      this.swipe(dx, dy, t);
    } else if (this.touchGesture === 'drag') {
      this.moveTo(t.x, t.y);
    } else if (this.touchGesture === 'pan') {
      // Each finger moves the content by half its motion: the pair's centre. Fingers going up scroll down.
      const p = this.at(t.x, t.y);
      if (!p) return;
      const r = this.surface.getBoundingClientRect();
      this.scroll(0, (-dy / 2) * (p.h / r.height), p);
      this.scroll(1, (-dx / 2) * (p.w / r.width), p);
    }
  }

  /** One finger's motion in a scroll area: the content follows it, scrolled where the finger began. */
  private swipe(dx: number, dy: number, t: Touch): void {
    const p = this.at(t.startX, t.startY);
    if (!p) return;
    const r = this.surface.getBoundingClientRect();
    this.scroll(0, -dy * (p.h / r.height), p);
    this.scroll(1, -dx * (p.w / r.width), p);
  }

  private touchUp(e: PointerEvent, cancelled: boolean): void {
    const t = this.touches.get(e.pointerId);
    if (!t) return;
    this.touches.delete(e.pointerId);
    if (this.touches.size > 0) return;
    clearTimeout(this.longPress);
    if (this.touchGesture === 'tap' && !cancelled && this.moveTo(t.startX, t.startY)) {
      this.button(BTN_LEFT, true);
      this.button(BTN_LEFT, false);
      this.host.tapped?.(t.startX, t.startY);
    } else if (this.touchGesture === 'drag') {
      this.button(BTN_LEFT, false);
    }
    this.touchGesture = 'none';
  }

  // --- Keyboard ---------------------------------------------------------------------------------

  private syncMods(e: KeyboardEvent): void {
    const m = modsOf(e);
    if (m === this.sentMods) return;
    this.sentMods = m;
    this.emit(mods(m));
  }

  private keyDown(e: KeyboardEvent): void {
    if (!this.keyboardOpen) return;
    // An input method is composing: its result comes as one text.
    if (e.isComposing || e.keyCode === 229) return;
    if (e.code === 'Escape' && this.locked) {
      // Esc leaves the lock, as browsers do on their own (but not under Keyboard Lock); the Mac never sees it.
      e.preventDefault();
      document.exitPointerLock();
      return;
    }
    this.syncMods(e);
    if (e.code in MODIFIER_MASK) {
      e.preventDefault();
      return;
    }
    if (e.code === 'KeyV' && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey) {
      // Let the browser paste, so the paste event hands over the local clipboard first.
      this.pasteKey = 'waiting';
      return;
    }
    const c = hostKey(e.code);
    if (c !== null) {
      e.preventDefault();
      this.heldKeys.add(c);
      this.emit(key(c, true));
      return;
    }
    if ([...e.key].length === 1 && !e.ctrlKey && !e.metaKey) {
      // A key the Mac's table lacks (the keypad, a layout's extra key): its character.
      e.preventDefault();
      this.emit(text(e.key));
    }
  }

  private keyUp(e: KeyboardEvent): void {
    if (!this.keyboardOpen) return;
    if (e.code === 'KeyV' && this.pasteKey !== null) {
      const v = EVDEV.KeyV!;
      // No paste event came (an empty or unreadable clipboard): the shortcut still reaches the Mac.
      if (this.pasteKey === 'waiting') this.emit(key(v, true));
      this.heldKeys.delete(v);
      this.emit(key(v, false));
      this.pasteKey = null;
      this.syncMods(e);
      return;
    }
    const c = hostKey(e.code);
    if (c !== null && this.heldKeys.delete(c)) {
      e.preventDefault();
      this.emit(key(c, false));
    }
    this.syncMods(e);
  }

  private composed(e: CompositionEvent): void {
    if (this.keyboardOpen && e.data) this.emit(text(e.data));
    this.keys.value = '';
  }

  /** Text that came without a key the page handled: an on-screen keyboard, or dictation. */
  private input(e: InputEvent): void {
    if (e.isComposing) return;
    this.keys.value = '';
    if (!this.keyboardOpen) return;
    if (e.inputType === 'insertText' && e.data) {
      this.emit(text(e.data));
    } else if (e.inputType === 'deleteContentBackward') {
      const bs = EVDEV.Backspace!;
      this.emit(key(bs, true));
      this.emit(key(bs, false));
    }
  }

  private paste(e: ClipboardEvent): void {
    if (!this.keyboardOpen) return;
    e.preventDefault();
    const t = e.clipboardData?.getData('text/plain') ?? '';
    if (this.typedPasteOn) {
      if (t) {
        // Typed under the held Ctrl or Cmd, the text would become shortcuts.
        const held = this.sentMods;
        if (held !== 0) this.emit(mods(0));
        this.emit(text(t));
        if (held !== 0) this.emit(mods(held));
      }
      // The text is typed: the shortcut itself must not reach the Mac.
      if (this.pasteKey === 'waiting') this.pasteKey = null;
      return;
    }
    this.sendClipboard(t);
    if (this.pasteKey === 'waiting') {
      const v = EVDEV.KeyV!;
      this.pasteKey = 'sent';
      this.heldKeys.add(v);
      this.emit(key(v, true));
    }
  }

  private sendClipboard(t: string): void {
    if (!t || t === this.knownClipboard) return;
    this.knownClipboard = t;
    this.emit(clipboard(t));
  }

  /** Back on the page: the local clipboard may hold something new for the Mac. */
  private async offerClipboard(): Promise<void> {
    if (!this.controller || this.typedPasteOn || !navigator.clipboard?.readText) return;
    try {
      this.sendClipboard(await navigator.clipboard.readText());
    } catch {
      // reading needs the person's permission; paste still works without it
    }
  }

  // --- Full screen: the browser's own shortcuts reach the Mac where it allows ---------------------

  private async keyboardLock(): Promise<void> {
    const kb = (navigator as Navigator & { keyboard?: { lock(codes?: string[]): Promise<void>; unlock(): void } }).keyboard;
    if (!kb) return;
    try {
      if (document.fullscreenElement) await kb.lock();
      else kb.unlock();
    } catch {
      // not offered here: keys the browser keeps for itself stay with it
    }
  }
}
