// The on-screen keyboard of a touch viewer, raised while the Mac waits for
// typed text.
//
//   const kb = new OnScreenKeyboard(canvas, keysTextarea, { touch: isTouchDevice() });
//   kb.focus(frame);          // every "textfocus" frame
//   kb.tapped(x, y);          // from the tap handler, inside the person's gesture
//
// The browser opens its keyboard only for a focused text field, so the hidden
// text area that already takes the keys is laid over the Mac's field and
// focused: what is typed there goes out as the usual "key" and "text"
// messages. When the field shows below the keyboard, the picture is lifted
// inside the visual viewport, never further than its scroll area allows.
// A viewer without touch leaves its keyboard handling as it is. The stage
// carries data-text-focus="on" while the Mac's focus takes text, and
// data-keyboard="up" while this page holds its keyboard up.

import type { FocusRect, TextFocus } from '../control/codec.js';

/** How long after a touch on the picture the Mac's new focus counts as the person's doing. */
export const TOUCH_RECENT_MS = 1500;
/** A tap this close to a text field (in display fractions) counts as on it. */
export const FIELD_MARGIN = 0.012;
/** Room kept between the field and the keyboard, in CSS pixels. */
const LIFT_MARGIN_PX = 12;

/** Whether this viewer is a touch device (a phone, a tablet, a touch screen). */
export function isTouchDevice(): boolean {
  return (navigator.maxTouchPoints ?? 0) > 0 || (window.matchMedia?.('(pointer: coarse)').matches ?? false);
}

/** The text field, widened by `margin` on every side, that holds the display point (fx, fy); or null. */
export function fieldAt(rects: readonly FocusRect[], fx: number, fy: number, margin = FIELD_MARGIN): FocusRect | null {
  for (const r of rects) {
    const [x, y, w, h] = r;
    if (fx >= x - margin && fx <= x + w + margin && fy >= y - margin && fy <= y + h + margin) return r;
  }
  return null;
}

/** A box in CSS pixels of the layout viewport. */
export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** A display rectangle in CSS pixels, over the picture drawn in `picture`. */
export function onPicture(r: FocusRect, picture: Box): Box {
  return {
    left: picture.left + r[0] * picture.width,
    top: picture.top + r[1] * picture.height,
    width: r[2] * picture.width,
    height: r[3] * picture.height,
  };
}

/**
 * How far (CSS pixels, 0 or more) to lift the picture so that `field` shows above the
 * keyboard: its bottom a margin above the visible part's bottom (`visible`, the visual
 * viewport). The lift stops where the top of the field's scroll area (the whole field,
 * when it lies in none) would leave the visible part.
 */
export function liftFor(field: Box, area: Box | null, visible: { top: number; height: number }): number {
  const bottom = visible.top + visible.height - LIFT_MARGIN_PX;
  const want = field.top + field.height - bottom;
  if (!(want > 0)) return 0;
  const keepTop = Math.min(area ? area.top : field.top, field.top);
  const most = Math.max(0, keepTop - visible.top);
  return Math.min(want, most);
}

/** The scroll area holding the centre of `field`, if any. */
export function areaOf(field: FocusRect, scroll: readonly FocusRect[]): FocusRect | null {
  return fieldAt(scroll, field[0] + field[2] / 2, field[1] + field[3] / 2, 0);
}

/** No field waits for text: what a viewer that cannot type (or no longer may) follows. */
export const NO_TEXT_FOCUS: TextFocus = Object.freeze({ active: false, rects: [], scroll: [] });

export interface OnScreenOptions {
  touch: boolean;
  /** Milliseconds on a monotonic clock. */
  now?: () => number;
}

export class OnScreenKeyboard {
  private state: TextFocus = NO_TEXT_FOCUS;
  private lastTouch = -Infinity;
  private raised = false;
  private readonly now: () => number;
  private readonly off: Array<() => void> = [];

  constructor(
    private readonly picture: HTMLElement,
    private readonly keys: HTMLTextAreaElement,
    private readonly opts: OnScreenOptions,
  ) {
    this.now = opts.now ?? (() => performance.now());
    const vv = window.visualViewport;
    if (vv && opts.touch) {
      const relift = () => this.lift();
      vv.addEventListener('resize', relift);
      vv.addEventListener('scroll', relift);
      this.off.push(() => {
        vv.removeEventListener('resize', relift);
        vv.removeEventListener('scroll', relift);
      });
    }
    // The person closed the keyboard (or focus moved on the page): stop following the field.
    const blurred = () => {
      if (this.raised) this.lower(false);
    };
    keys.addEventListener('blur', blurred);
    this.off.push(() => keys.removeEventListener('blur', blurred));
  }

  dispose(): void {
    this.lower(true);
    this.stage?.removeAttribute('data-text-focus');
    for (const f of this.off.splice(0)) f();
  }

  get isRaised(): boolean {
    return this.raised;
  }

  /** A finger touched the picture. */
  touched(): void {
    this.lastTouch = this.now();
  }

  /**
   * A tap on the picture at a client position; called inside the tap's own event, the one
   * moment a page may open the keyboard everywhere. A tap on a known text field raises it.
   */
  tapped(clientX: number, clientY: number): void {
    if (!this.opts.touch) return;
    this.touched();
    const r = this.picture.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return;
    const field = fieldAt(this.state.rects, (clientX - r.left) / r.width, (clientY - r.top) / r.height);
    if (field) this.raise(field);
  }

  /** Whether a client position lies in one of the Mac's scroll areas. */
  inScrollArea(clientX: number, clientY: number): boolean {
    const r = this.picture.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return false;
    return fieldAt(this.state.scroll, (clientX - r.left) / r.width, (clientY - r.top) / r.height, 0) !== null;
  }

  /** The Mac's text focus changed. */
  focus(f: TextFocus): void {
    const was = this.state.active;
    this.state = f;
    // The Mac's side, shown whatever this viewer does with it.
    if (f.active) this.stage?.setAttribute('data-text-focus', 'on');
    else this.stage?.removeAttribute('data-text-focus');
    if (!this.opts.touch) return;
    if (!f.active) {
      if (this.raised) this.lower(true);
      return;
    }
    const field = f.focused ?? null;
    if (this.raised) {
      if (field) this.place(field);
      this.lift();
    } else if (!was && this.now() - this.lastTouch <= TOUCH_RECENT_MS) {
      // The person's touch put the Mac's focus in a field.
      this.raise(field);
    }
  }

  private raise(field: FocusRect | null): void {
    const target = field ?? this.state.focused;
    if (target) this.place(target);
    this.raised = true;
    this.stage?.setAttribute('data-keyboard', 'up');
    this.keys.focus({ preventScroll: true });
    this.lift();
  }

  /** Lets the keyboard go: `blur` when the page takes it down itself. */
  private lower(blur: boolean): void {
    this.raised = false;
    this.stage?.removeAttribute('data-keyboard');
    this.setLift(0);
    for (const p of ['left', 'top', 'width', 'height'] as const) this.keys.style.removeProperty(p);
    if (blur && document.activeElement === this.keys) this.keys.blur();
  }

  /** Lays the hidden text area over the field, so the browser keeps that spot in view. */
  private place(field: FocusRect): void {
    const stage = this.keys.offsetParent?.getBoundingClientRect() ?? { left: 0, top: 0 };
    const box = onPicture(field, this.unlifted());
    const s = this.keys.style;
    s.left = `${box.left - stage.left}px`;
    s.top = `${box.top - stage.top}px`;
    s.width = `${Math.max(1, box.width)}px`;
    s.height = `${Math.max(1, box.height)}px`;
  }

  private lift(): void {
    if (!this.raised) return;
    const field = this.state.focused;
    const vv = window.visualViewport;
    if (!field || !vv) return this.setLift(0);
    const picture = this.unlifted();
    const area = areaOf(field, this.state.scroll);
    this.setLift(liftFor(onPicture(field, picture), area ? onPicture(area, picture) : null, { top: vv.offsetTop, height: vv.height }));
  }

  private currentLift = 0;

  private get stage(): HTMLElement | null {
    return this.picture.closest<HTMLElement>('.stage');
  }

  /** The picture's box without the lift. */
  private unlifted(): Box {
    const r = this.picture.getBoundingClientRect();
    return { left: r.left, top: r.top + this.currentLift, width: r.width, height: r.height };
  }

  private setLift(px: number): void {
    if (px === this.currentLift) return;
    this.currentLift = px;
    const t = px > 0 ? `translateY(${-px}px)` : '';
    this.picture.style.transform = t;
    this.keys.style.transform = t;
  }
}
